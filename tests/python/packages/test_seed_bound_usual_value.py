"""The bound's rule for linear models: a feature is thin (its coefficient fixed at 0) where fewer
than SEED_SUPPORT seeds differ from the other users' usual value, whatever the share of seed rows
among the training rows (balanced rows are about half seeds)."""
import importlib.util
from pathlib import Path

import numpy as np
import pytest

SOURCE = (Path(__file__).resolve().parents[3] / "assets" / "packages" / "kx_media_dcr" / "media_insights" / "base"
          / "kx_media_dcr" / "seed_bound.py")


@pytest.fixture(scope="module")
def seed_bound():
    spec = importlib.util.spec_from_file_location("seed_bound_under_test", SOURCE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("seeds,others,seed_flags,other_flags,thin", [
    # Every seed holds the flag, no other user does; the seed rows outnumber the others.
    (17, 16, 17, 0, False),
    (30, 10, 30, 0, False),
    # The target alone among the seeds holds a flag no other user holds, or lacks one all hold.
    (30, 30, 1, 0, True),
    (30, 30, 29, 30, True),
    # Nine seeds hold it: one fewer than the support.
    (30, 30, 9, 0, True),
    (30, 30, 10, 0, False),
])
@pytest.mark.parametrize("sparse", [False, True])
def test_a_flag_is_thin_by_the_seeds_that_differ_from_the_other_users(seed_bound, seeds, others, seed_flags,
                                                                      other_flags, thin, sparse):
    flag = np.r_[np.arange(seeds) < seed_flags, np.arange(others) < other_flags].astype(float)
    rows = np.c_[flag, np.ones(seeds + others)]
    labels = np.r_[np.ones(seeds), np.zeros(others)]
    if sparse:
        from scipy import sparse as sp
        rows = sp.csr_matrix(rows)
    got = seed_bound.thin_features(rows[:seeds], rows, seed_bound.SEED_SUPPORT, labels)
    assert bool(got[0]) is thin


@pytest.mark.parametrize("sparse", [False, True])
def test_the_linear_bound_takes_the_weighed_squares_of_every_block_of_rows(seed_bound, sparse):
    """The sums of squares are taken SQUARED_ROWS rows at a time and come out as those of the
    whole batch at once, the short last block included."""
    rng = np.random.default_rng(5)
    count = 2 * seed_bound.SQUARED_ROWS + 37
    rows = rng.normal(size=(count, 3)) * (rng.random((count, 3)) < 0.5)
    weights = rng.gamma(4.0, 0.25, size=rows.shape[0])
    expected = (rows ** 2).T @ weights
    if sparse:
        from scipy import sparse as sp
        rows = sp.csr_matrix(rows)
    assert np.allclose(seed_bound._weighed_squares(rows, weights), expected, rtol=1e-12, atol=0)

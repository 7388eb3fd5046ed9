"""The bound's rule for linear models: a feature is thin (its coefficient fixed at 0) where fewer
than SEED_SUPPORT seeds differ from the other users' usual value, whatever the share of seed rows
among the training rows (balanced rows are about half seeds), counted with the keyed noise of
the feature's position and the users that differ from that value (seeds or not)."""
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import seed_bound_source  # noqa: E402

SECRET = bytes.fromhex("7e57" * 16)


@pytest.fixture(scope="module")
def seed_bound():
    return seed_bound_source.load()


def _noise_of(privacy, request, position: int, users) -> float:
    """The feature's draw as the rule states it, from the privacy module's own keyed Laplace."""
    key = privacy.RequestKey(request, "feature", position, privacy.group_digest(users, SECRET))
    return privacy.laplace(SECRET, "seed_support", key, 2.0)


@pytest.mark.parametrize("seeds,others,seed_flags,other_flags,differing", [
    # Every seed holds the flag, no other user does; the seed rows outnumber the others.
    (17, 16, 17, 0, 17),
    (30, 10, 30, 0, 30),
    # The target alone among the seeds holds a flag no other user holds, or lacks one all hold.
    (30, 30, 1, 0, 1),
    (30, 30, 29, 30, 1),
    # Nine seeds hold it: one fewer than the support.
    (30, 30, 9, 0, 9),
    (30, 30, 10, 0, 10),
])
@pytest.mark.parametrize("sparse", [False, True])
def test_a_flag_is_thin_by_the_noisy_count_of_seeds_that_differ_from_the_other_users(
        seed_bound, seeds, others, seed_flags, other_flags, differing, sparse):
    privacy = seed_bound_source.load("privacy")
    flag = np.r_[np.arange(seeds) < seed_flags, np.arange(others) < other_flags].astype(float)
    rows = np.c_[flag, np.ones(seeds + others)]
    labels = np.r_[np.ones(seeds), np.zeros(others)]
    ids = np.array([f"u{i}" for i in range(seeds + others)], dtype=object)
    usual = 1.0 if other_flags == others else 0.0
    if sparse:
        from scipy import sparse as sp
        rows = sp.csr_matrix(rows)
    for request in (b"one upload", b"another upload"):
        noise = seed_bound.SupportNoise(SECRET, request)
        got = seed_bound.thin_features(rows[:seeds], rows, seed_bound.SEED_SUPPORT, labels, noise=noise, user_ids=ids)
        # The users (seeds or not) whose flag is not the usual value key the draw.
        drawn = _noise_of(privacy, request, 0, ids[flag != usual])
        assert bool(got[0]) is (differing + drawn < seed_bound.SEED_SUPPORT), (request, drawn)
        # The constant feature: every user holds its usual value, a count of nobody drawn too.
        assert bool(got[1]) is (0 + _noise_of(privacy, request, 1, []) < seed_bound.SEED_SUPPORT)


def test_a_resampled_user_counts_once_and_no_noise_fails_closed(seed_bound):
    """Rows a balancing repeats are one user in the digest; without a noise, nothing is bounded."""
    privacy = seed_bound_source.load("privacy")
    rows = np.c_[np.r_[np.ones(12), np.zeros(20)], np.ones(32)]
    labels = np.r_[np.ones(12), np.zeros(20)]
    ids = np.array([f"u{i % 16}" if i < 12 else f"o{i}" for i in range(32)], dtype=object)
    noise = seed_bound.SupportNoise(SECRET, b"upload")
    seed_bound.thin_features(rows[:12], rows, labels=labels, noise=noise, user_ids=ids)
    digest = privacy.group_digest([f"u{i}" for i in range(12)], SECRET)
    assert (("feature", 0, (digest.total, 12)) in noise._drawn), sorted(noise._drawn)
    with pytest.raises(Exception, match="secret is missing"):
        seed_bound.SupportNoise(None, b"upload")
    with pytest.raises(ValueError, match="noise"):
        seed_bound_source.load("neighbour_regions").SeedNeighbours().fit(rows, labels)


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

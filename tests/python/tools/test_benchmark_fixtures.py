"""The fixtures the benchmarks of the types bound's cost build: the quality grid's seeds kept at a
share (the others among the other users), and the ordinary upload of ids in one to five types."""
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "benchmarks" / "packages"))
import model_quality_grid as grid  # noqa: E402
import types_bound_cost  # noqa: E402


def test_a_share_of_the_seeds_is_kept_and_no_other_user_becomes_one():
    labels = np.r_[np.ones(4_000, dtype=np.int8), np.zeros(6_000, dtype=np.int8)]
    ids = np.array([f"u{i}" for i in range(len(labels))], dtype=object)
    kept = grid.kept_seed_labels(labels, ids, 0.6, "fixture")
    assert kept.dtype == labels.dtype and not kept[labels == 0].any()
    assert 0.57 < kept[labels == 1].mean() < 0.63
    # Keyed: the same key keeps the same seeds, another key others.
    assert (grid.kept_seed_labels(labels, ids, 0.6, "fixture") == kept).all()
    assert (grid.kept_seed_labels(labels, ids, 0.6, "other") != kept).any()
    assert (grid.kept_seed_labels(labels, ids, 1.0, "fixture") == labels).all()


def test_the_ordinary_upload_holds_each_id_in_one_to_most_distinct_types():
    ids, types = types_bound_cost.upload(20, 2_000, 5, np.random.default_rng(0))
    pairs = set(zip(ids, types))
    assert len(pairs) == len(ids)
    per_id = np.unique(ids, return_counts=True)[1]
    assert per_id.min() == 1 and per_id.max() == 5 and len(per_id) == 2_000
    assert len(set(types)) == 20

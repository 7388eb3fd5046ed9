"""Scoring every publisher user stays n log n when the features repeat: one-hot segments and
demographics give a few distinct rows, and a nearest-neighbour query among many equidistant
training rows visits all of them (quadratic in the users). Each distinct row is scored once."""
import sys

import numpy as np
import pytest

from mi_package_rooms import ARCHIVES, ARCHIVE_OF, imported_package


class CountingModel:
    """Wraps a fitted model and counts the rows it is asked to score."""

    def __init__(self, model):
        self.model, self.rows = model, 0

    def predict_proba(self, x):
        self.rows += len(x)
        return self.model.predict_proba(x)


@pytest.mark.parametrize("version", ["v0", "v3"])
def test_repeated_feature_rows_are_scored_once(tmp_path, version):
    rng = np.random.default_rng(3)
    users = 20_000
    x = np.zeros((users, 9))
    x[np.arange(users), rng.integers(0, 4, users)] = 1
    x[np.arange(users), 4 + rng.integers(0, 3, users)] = 1
    x[np.arange(users), 7 + rng.integers(0, 2, users)] = 1
    labels = (rng.random(users) < 0.3 + 0.4 * x[:, 0]).astype(int)
    continuous = rng.normal(size=(500, 3))
    with imported_package(ARCHIVES / ARCHIVE_OF[version], tmp_path / "package") as kx:
        make_model = sys.modules["kx_media_dcr.score_users"].make_model
        support = sys.modules["kx_media_dcr.seed_bound"].SupportNoise(b"\x03" * 32, b"cost")
        ids = np.array([f"u{i}" for i in range(users)], dtype=object)
        for kind in kx.ModelType:
            # The nearest-neighbour scorer learns its noisy counts from the users' ids.
            knn = kind == kx.ModelType.KNN
            fitting = {"seedneighbours__user_ids": ids, "seedneighbours__noise": support} if knn else {}
            model = make_model(kind, users).fit(x, labels, **fitting)
            counting = CountingModel(model)
            scores = kx.helper.predict_scores(counting, x)
            assert counting.rows == len(np.unique(x, axis=0)) <= 24, kind
            np.testing.assert_allclose(scores, model.predict_proba(x)[:, 1], rtol=0, atol=1e-12)
        # Rows that never repeat are scored as they are.
        model = make_model(kx.ModelType.LOGIT, 500).fit(continuous, labels[:500])
        counting = CountingModel(model)
        assert list(kx.helper.predict_scores(counting, continuous)) == list(model.predict_proba(continuous)[:, 1])
        assert counting.rows == 500


@pytest.mark.parametrize("version", ["v0", "v3"])
def test_scored_rows_take_their_embedding_values_in_one_block(tmp_path, version):
    """The held-out rows carry their embedding values for the evaluations as one block of the
    frame: set one column at a time, each insertion copied the list of columns, work that grew
    with the square of the values a user holds (4,096 values: 14 times the work of 1,024). The
    rows are the same either way."""
    import pandas as pd

    rng = np.random.default_rng(5)
    users, width = 50, 300
    names = [f"e{i}" for i in range(width)]
    frame = pd.DataFrame(rng.normal(size=(users, width)), columns=names)
    frame.insert(0, "user_id", [f"u{i}" for i in range(users)])
    frame["at_0"] = rng.integers(0, 2, users)
    frame["seg_1"] = rng.integers(0, 2, users)
    scores = rng.random(users)
    with imported_package(ARCHIVES / ARCHIVE_OF[version], tmp_path / "package"):
        score_users = sys.modules["kx_media_dcr.score_users"]
        part = score_users._scored_part(frame, scores, "at_0", ["seg_1", *names])
        plain = score_users._scored_part(frame, scores, "at_0", ["seg_1"])
    assert list(part.columns) == ["user_id", "score", "in_overlap", *names]
    assert part._mgr.nblocks <= 4
    np.testing.assert_array_equal(part[names].to_numpy(), frame[names].to_numpy())
    assert part["user_id"].tolist() == frame["user_id"].tolist() and part["score"].tolist() == scores.tolist()
    assert part["in_overlap"].tolist() == frame["at_0"].tolist()
    assert list(plain.columns) == ["user_id", "score", "in_overlap"]

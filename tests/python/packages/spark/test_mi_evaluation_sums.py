"""The Spark media insights evaluation (v5 archive) measures the distances to the embedding from
sums the scoring pass adds up where the rows are: each ranking of held-out users cut into the
segments its distances read, each segment's embeddings added in the order of the ranking; a
ranking whose quality is hidden is never summed; and a linear or nearest-neighbour model, once
it has learned, has the scope's other batches read for their keys alone."""
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from media_rooms import training_table
from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package

V5 = ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"
SCOPES = ("app", "web")
WIDTH = 3


@pytest.fixture
def kx(tmp_path):
    with imported_package(V5, tmp_path / "kx_v5") as package:
        yield package


def modules():
    return sys.modules["kx_media_dcr.score_users"], sys.modules["kx_media_dcr.batch_scoring"]


def scored_frame(n: int, seed_share: float = 0.45, seed: int = 5) -> pd.DataFrame:
    """n users in each of two scopes (every tenth not matchable), label "at_0", embeddings e0..e2
    that tell the seed users apart, each scope's own."""
    rng = np.random.default_rng(seed)
    label = (rng.random(n) < seed_share).astype(int)
    return pd.concat([pd.DataFrame({"user_id": [f"u{i:05d}" for i in range(n)], "scope": scope,
                                    "matchable": [int(i % 10 != 0) for i in range(n)], "at_0": label,
                                    **{f"e{j}": rng.normal(size=n) + (j + 1) * label / 2 for j in range(WIDTH)}})
                      for scope in SCOPES], ignore_index=True)


def written(path, frame: pd.DataFrame, group_rows: int, shuffled: bool = False):
    """`frame` as one Parquet file of row groups of `group_rows` rows; with `shuffled`, the rows of
    each row group in another order (each row group holds the same rows)."""
    if shuffled:
        rng = np.random.default_rng(1)
        order = np.concatenate([start + rng.permutation(min(group_rows, len(frame) - start))
                                for start in range(0, len(frame), group_rows)])
        frame = frame.iloc[order]
    pq.write_table(pa.Table.from_pandas(frame.drop(columns=["at_0"]), preserve_index=False), path,
                   row_group_size=group_rows)
    return [str(path)]


def ranking_entries(batch_scoring, distance, frame: pd.DataFrame, scores: np.ndarray, ties: np.ndarray):
    """The SumsEntry of each scope of one ranking of `frame`'s rows, as score_users makes them."""
    bounds = distance.bounds(len(frame))
    places = np.empty(len(frame), dtype=np.int64)
    places[sys.modules["kx_media_dcr.privacy"].ranked_order(scores, ties)] = np.arange(len(frame))
    return [batch_scoring.SumsEntry(0, scope, pa.array(frame["user_id"][mine], type=pa.string()), places[mine.to_numpy()],
                                    bounds[:-1])
            for scope in SCOPES for mine in [frame["scope"] == scope] if mine.any()], bounds


# (row group rows, rows shuffled within each row group, values a slice holds, bytes a job takes)
LAYOUTS = [(5000, False, None, None), (5000, True, None, None), (5000, False, 2 * WIDTH, None),
           (97, False, None, None), (97, True, 5 * WIDTH, 1)]


@pytest.mark.parametrize("rows", [1, 2, 100, 101, 1234])
def test_the_distances_from_segment_sums_are_those_of_the_ranked_embeddings(kx, tmp_path, monkeypatch, rows):
    """Held-out rows of both scopes, ranked by scores with many ties, summed per segment over
    tables of other layouts: each segment counts its places, the distances are those of the
    embeddings themselves (up to the order of addition), and a row group's sums do not depend
    on the order of its rows nor on how its rows are sliced or its units cut into jobs."""
    score_users, batch_scoring = modules()
    model_quality = sys.modules["kx_media_dcr.model_quality"]
    distance = model_quality.ModelEvaluationDistanceToEmbedding()
    frame = scored_frame(1500)
    rng = np.random.default_rng(rows)
    # The ranked rows: a sample of the matchable rows of both scopes, in no order of the table's.
    ranked = frame[frame["matchable"] == 1].sample(rows, random_state=rows)
    scores, ties = rng.integers(0, 7, rows) / 7, rng.permutation(rows).astype(np.uint64)
    embeddings = ranked[[f"e{j}" for j in range(WIDTH)]].to_numpy()
    expected = distance.evaluate(ranked["at_0"].to_numpy(), scores, embeddings, ties)
    entries, bounds = ranking_entries(batch_scoring, distance, ranked, scores, ties)
    sums = {}
    for number, (group_rows, shuffled, values, job_bytes) in enumerate(LAYOUTS):
        monkeypatch.setattr(batch_scoring, "SCORE_VALUES", values or 1 << 22)
        monkeypatch.setattr(batch_scoring, "SUMS_JOB_BYTES", job_bytes or 128 << 20)
        files = written(tmp_path / f"layout{number}.parquet", frame, group_rows, shuffled)
        [(totals, counts)] = batch_scoring.embedding_sums(None, files, entries, [f"e{j}" for j in range(WIDTH)], 1)
        assert counts.tolist() == np.diff(bounds).tolist()
        found = distance.evaluate(None, scores, model_quality.RankingSums(rows, bounds, totals), ties)
        for field in ("rolling_full", "rolling_hundred"):
            assert len(found[field]) == len(expected[field]) == 100
            np.testing.assert_allclose(found[field], expected[field], rtol=1e-9, atol=1e-12)
        sums.setdefault(group_rows, []).append(totals)
    for group_rows, found in sums.items():
        for totals in found[1:]:
            assert np.array_equal(totals, found[0]), f"the sums of row groups of {group_rows} rows moved with their layout"


def spied_evaluations(score_users, monkeypatch):
    """Every ranking `_evaluate` measures: its rows, label, scores, embeddings given, ties and result."""
    calls, evaluate = [], score_users._evaluate

    def spy(ranking, noise, x):
        result = evaluate(ranking, noise, x)
        calls.append((ranking.rows.copy(), ranking.label, ranking.rows["score"].to_numpy().copy(), x,
                      np.asarray(ranking.ties).copy(), dict(result)))
        return result

    monkeypatch.setattr(sys.modules["kx_media_dcr.type_evaluation"], "_evaluate", spy)
    return calls


def evaluated(kx, tmp_path, frame: pd.DataFrame, kind: str, group_rows: int = 700):
    score_users, _ = modules()
    path = tmp_path / "training.parquet"
    written(path, frame, group_rows)
    config = kx.ModelEvaluationConfig.from_json({"preScopeMerge": ["ROC_CURVE", "DISTANCE_TO_EMBEDDING"],
                                                 "postScopeMerge": ["ROC_CURVE", "DISTANCE_TO_EMBEDDING"]})
    noise = kx.privacy.FigureNoise(secret=bytes.fromhex(SANDBOX_RESULT_HASH))
    upload_key = kx.privacy.RequestKey(bytes.fromhex("5eed" * 16), "shoes")
    return score_users.score_audience_type(training_table(score_users, path, frame), list(SCOPES), "at_0",
                                           [f"e{j}" for j in range(WIDTH)], score_users.ModelType(kind), config,
                                           noise, upload_key, audience=False)


def test_every_ranking_sums_the_embeddings_of_its_own_users(kx, tmp_path, monkeypatch):
    """Each scope's ranking and the merged one: every held-out user's embedding is taken from the
    row whose score ranks them (after the merge, the scope of their best score), and the
    published distances are those of those embeddings."""
    score_users, _ = modules()
    calls = spied_evaluations(score_users, monkeypatch)
    frame = scored_frame(3000)
    assert evaluated(kx, tmp_path, frame, "LOGIT") is not None
    distance = sys.modules["kx_media_dcr.model_quality"].ModelEvaluationDistanceToEmbedding()
    rows = frame.set_index(["user_id", "scope"])
    by_scope = {}
    assert len(calls) == len(SCOPES) + 1
    for test, label, scores, x, ties, result in calls:
        assert isinstance(x, sys.modules["kx_media_dcr.model_quality"].RankingSums)
        pairs = pd.MultiIndex.from_arrays([test["user_id"], test["scope"]])
        if label != "in_overlap":
            by_scope.update(zip(pairs, scores))
        else:
            # The merged score of each user is the score of the scope its embedding is read in,
            # written at the step its order reads.
            published_scores = sys.modules["kx_media_dcr.privacy"].published_scores
            assert published_scores([by_scope[pair] for pair in pairs]).tolist() == scores.tolist()
            assert test["scope"].nunique() == len(SCOPES)
        embeddings = rows.loc[pairs, [f"e{j}" for j in range(WIDTH)]].to_numpy()
        expected = distance.evaluate(None, scores, embeddings, ties)
        published = result["distance_to_embedding"]["data"]
        for field in ("rolling_full", "rolling_hundred"):
            np.testing.assert_allclose(published[field], expected[field], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("seed_share, summed", [(0.45, True), (0.06, False)])
def test_a_hidden_ranking_is_never_summed(kx, tmp_path, monkeypatch, seed_share, summed):
    """The embeddings are summed for the rankings whose quality is published, and only those:
    where too few held-out seed users hide every ranking, no pass over the embeddings is made."""
    score_users, _ = modules()
    calls = spied_evaluations(score_users, monkeypatch)
    passes, embedding_sums = [], score_users.embedding_sums

    def counted(ss, files, entries, features, rankings):
        passes.append(sorted({entry.ranking for entry in entries}))
        return embedding_sums(ss, files, entries, features, rankings)

    monkeypatch.setattr(sys.modules["kx_media_dcr.user_rankings"], "embedding_sums", counted)
    assert evaluated(kx, tmp_path, scored_frame(3000, seed_share), "LOGIT") is not None
    shown = [result["distance_to_embedding"]["data"] is not None for *_, result in calls]
    assert len(calls) == len(SCOPES) + 1 and all(shown) == summed and any(shown) == summed
    assert passes == ([list(range(len(calls)))] if summed else [])


@pytest.mark.parametrize("kind, feature_batches", [("LOGIT", 1), ("KNN", 1), ("XGB", 5)])
def test_a_learned_model_has_the_other_batches_read_for_keys_alone(kx, tmp_path, monkeypatch, kind, feature_batches):
    """A scope of five batches: a linear or nearest-neighbour model learns from the first, and
    the four others are read for their keys; the held-out users are those of every batch, each
    once, in the table's order."""
    score_users, _ = modules()
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "BATCH_ROWS", 400)
    frame = scored_frame(2200)
    path = tmp_path / "training.parquet"
    written(path, frame, 300)
    matrices, scope_matrices = [], score_users.scope_matrices

    def counted(*args):
        for users, x in scope_matrices(*args):
            matrices.append(len(x))
            yield users, x

    monkeypatch.setattr(sys.modules["kx_media_dcr.training_table"], "scope_matrices", counted)
    draws = score_users.TrainingDraws(bytes(32), None, score_users.ModelType(kind))
    folds = bytes(range(16))
    model, evaluator, test = score_users.train_scope(training_table(score_users, path, frame), "app", "at_0",
                                                     [f"e{j}" for j in range(WIDTH)], score_users.ModelType(kind),
                                                     draws, True, True, folds)
    assert model is not None and evaluator is not None
    scope = frame[(frame["scope"] == "app") & (frame["matchable"] == 1)]
    assert len(scope) == 1980  # five batches of 400 rows, the last of 380
    assert matrices == [400] * (feature_batches - 1) + [400 if feature_batches < 5 else 380]
    held = scope[score_users.privacy.held_out_rows(scope["user_id"].to_numpy(dtype=object),
                                                       scope["at_0"].to_numpy() == 1, folds,
                                                       score_users.privacy.others_fold_key(draws.secret), 5)]
    assert test["user_id"].tolist() == held["user_id"].tolist()
    assert test["at_0"].tolist() == held["at_0"].tolist()

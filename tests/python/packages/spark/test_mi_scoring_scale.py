"""What the Spark media insights scoring (v5 archive) does at scale: the evaluation run trains
only the evaluation models and scores only the held-out users; scoring in slices on several
cores gives the scores of one call; boosted models hold a bounded number of trees; and the
nearest-neighbour model learns from the same bounded sample as in the SQLite package (v3
archive), its published size the distinct users in it."""
import json
import sys

import numpy as np
import pandas as pd
import pyarrow.dataset as ds
import pytest

from media_rooms import recorded_data, training_table, write_training
from sandbox import ARCHIVES, SANDBOX_RESULT_HASH, imported_package

V5 = ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"
V3 = ARCHIVES / "media_insights" / "kx_media_dcr_v3.tar.gz"
SCOPES = ("app", "web")
KINDS = ["XGB", "LOGIT", "KNN"]


@pytest.fixture
def kx(tmp_path):
    with imported_package(V5, tmp_path / "kx_v5") as package:
        yield package


def training_data(folder, n: int = 2000, seed_share: float = 0.3, scopes=SCOPES):
    """Two scopes (`scopes`) of n users (every tenth not matchable) and two audience types,
    written as the training-data node writes them; returns the folder and the frame."""
    rng = np.random.default_rng(3)
    ids = [f"u{i:05d}" for i in range(n)]
    labels = {f"at_{t}": (rng.random(n) < seed_share).astype(int) for t in range(2)}
    frames = [pd.DataFrame({"user_id": ids, "scope": scope, "matchable": [int(i % 10 != 0) for i in range(n)],
                            **labels, "e0": rng.normal(size=n) + 2 * labels["at_0"],
                            "e1": rng.normal(size=n) + labels["at_1"]}) for scope in scopes]
    frame = pd.concat(frames, ignore_index=True)
    write_training(folder, frame, feature_columns=["e0", "e1"], scopes=list(scopes), total_num_users_across_scopes=n,
                   audience_type_columns=[{"full_name": f"type{t}", "one_hot_column": f"at_{t}", "number": t,
                                           "upload": {"total": str(t + 1), "members": int(labels[f"at_{t}"].sum())}}
                                          for t in range(2)])
    return folder, frame


def run_scoring(kx, monkeypatch, training, out, store: bool, kinds):
    """score_users over the training data, counting the models made and the rows they score."""
    score_users, batch_scoring = sys.modules["kx_media_dcr.score_users"], sys.modules["kx_media_dcr.batch_scoring"]
    seen = {"models": 0, "rows": 0}
    made, scored = score_users.BatchModel.__init__, batch_scoring.slice_scores

    def counting_init(self, *args, **kwargs):
        seen["models"] += 1
        made(self, *args, **kwargs)

    def counting_score(kind, model, x):
        seen["rows"] += len(x)
        return scored(kind, model, x)

    monkeypatch.setattr(score_users.BatchModel, "__init__", counting_init)
    # Every row is scored unit by unit, in the driver without a Spark session.
    monkeypatch.setattr(batch_scoring, "slice_scores", counting_score)
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    out.mkdir()
    evaluation = kx.ModelEvaluationConfig.from_json({"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]})
    score_users.score_users(output_dir=str(out), training_data_dir_path=str(training),
                            model_evaluation_config=evaluation, store_scored_users=store,
                            model_types=[score_users.ModelType(k) for k in kinds])
    monkeypatch.undo()
    return seen, json.loads((out / "scored_users.json").read_text())["scored_users"], score_users


def test_the_evaluation_run_scores_only_held_out_users(kx, tmp_path, monkeypatch):
    # Enough users that a fifth held out holds well over 150 seed users and 150 others, so the
    # quality is shown.
    training, frame = training_data(tmp_path / "training", n=4000)
    seen, entries, score_users = run_scoring(kx, monkeypatch, training, tmp_path / "evaluation", False, KINDS)
    # The held-out users of each type are drawn by a hash keyed with a draw from the task's
    # secret (bound to the publisher's data) and the type's request key, as scoring drew them:
    # the types hold out different users, each the same for every kind.
    overlap = sys.modules["kx_media_dcr.overlap"]
    matchable = (frame["matchable"] == 1).to_numpy()
    secret = kx.privacy.bind_data(bytes.fromhex(SANDBOX_RESULT_HASH), recorded_data(kx))
    held = [score_users.held_out(frame["user_id"], frame["at_" + name[len("type"):]].to_numpy() == 1, secret,
                                 overlap.type_key(overlap.upload_from_entry(entry["upload"]), name))
            & matchable for name, entry in {e["audience_type"]: e for e in entries}.items()]
    assert len(held) == 2 and (held[0] != held[1]).any()
    # One evaluation model per kind, type and scope, and nothing else; each scores its scope's
    # held-out matchable users once, for the evaluations before and after the merge alike.
    assert seen["models"] == len(KINDS) * 2 * len(SCOPES)
    assert seen["rows"] == len(KINDS) * sum(int(mask.sum()) for mask in held)
    assert [e["path"] for e in entries] == [None] * len(KINDS) * 2
    # The audience-scoring run scores every row with the audience models, and publishes the
    # same model quality as the evaluation run for the model kind they share.
    seen_all, scored, _ = run_scoring(kx, monkeypatch, training, tmp_path / "audience", True, ["XGB"])
    assert seen_all["rows"] == 2 * len(frame) + sum(int(mask.sum()) for mask in held)
    quality = {(e["model_name"], e["audience_type"]): e["model_quality"] for e in entries}
    for entry in scored:
        assert entry["model_quality"] == quality["XGB", entry["audience_type"]]
        assert entry["model_quality"]["post_merge"]["roc_curve"]["data"]["auc"] > 0.6
    assert quality["KNN", "type0"]["sample_size"]["app"] > 150


@pytest.mark.parametrize("scopes", [("web",), SCOPES])
def test_the_first_batch_of_a_scope_is_read_once_for_every_model_that_learns_from_it(kx, tmp_path, monkeypatch,
                                                                                     scopes):
    """The types of an evaluation, and its linear and nearest-neighbour kinds, learn from the
    first batch of a scope read once (one read of each type of matrix in a room of one scope,
    where each model read its own: two types and three kinds, six), read-only, and publish
    what models that each read their own batch publish: with two scopes, each scope's own rows."""
    training, _ = training_data(tmp_path / "training", n=3000, scopes=scopes)
    table_module = sys.modules["kx_media_dcr.training_table"]
    read = table_module.scope_matrices
    runs = {}
    for shared in (True, False):
        batches = []

        def counting(*args, **kwargs):
            for batch in read(*args, **kwargs):
                batches.append((args[1], np.dtype(args[3]).str))
                yield batch

        monkeypatch.setattr(table_module, "scope_matrices", counting)
        if not shared:
            # Every model reads its own first batch, as before the batch was shared.
            monkeypatch.setattr(table_module.TrainingTable, "shared_first",
                                lambda self, scope, features, dtype, readers=1: next(
                                    iter(table_module.scope_matrices(self.dataset, scope, features, dtype, readers)),
                                    None))
        else:
            first = table_module.TrainingTable.shared_first

            def read_only(self, *args, **kwargs):
                found = first(self, *args, **kwargs)
                assert found is None or not found[1].flags.writeable
                return found

            monkeypatch.setattr(table_module.TrainingTable, "shared_first", read_only)
        runs[shared] = run_scoring(kx, monkeypatch, training, tmp_path / f"evaluation-{shared}", False, KINDS)[1], \
            batches
    assert runs[True][0] == runs[False][0]
    assert len(runs[False][1]) == len(KINDS) * 2 * len(scopes)
    if len(scopes) == 1:
        # One read of the float32 matrix the boosted trees learn from, one of the doubles.
        assert sorted(set(runs[True][1])) == sorted(runs[True][1]) and len(runs[True][1]) == 2


def test_the_types_and_kinds_are_scored_in_passes_of_bounded_rows(kx, tmp_path, monkeypatch):
    """Every type and kind learns first, then their rows are scored in as few passes over the
    table as hold at most PASS_ROWS scored rows each (a type that scores more alone): one pass
    for the evaluation's six models here, one a type and kind with a bound of one row, and the
    same lists and figures either way."""
    training, _ = training_data(tmp_path / "training", n=3000)
    runs = {}
    for bound in (None, 1):
        score_users = sys.modules["kx_media_dcr.score_users"]
        passes, scores = [], score_users.spark_scores
        monkeypatch.setattr(sys.modules["kx_media_dcr.type_scoring"], "spark_scores",
                            lambda *args: (passes.append(len(args[2])), scores(*args))[1])
        if bound is not None:
            monkeypatch.setattr(sys.modules["kx_media_dcr.type_scoring"], "PASS_ROWS", bound)
        out = tmp_path / f"evaluation-{bound}"
        runs[bound] = run_scoring(kx, monkeypatch, training, out, False, KINDS)[1], passes
    # Two types, three kinds, two scopes: an evaluation model a scope scores its held-out users.
    assert runs[None][1] == [len(KINDS) * 2 * len(SCOPES)]
    assert runs[1][1] == [len(SCOPES)] * (len(KINDS) * 2)
    assert runs[None][0] == runs[1][0]


def test_the_executors_score_the_rows_as_the_driver_does(kx, spark, tmp_path, monkeypatch):
    """With a Spark session the scoring trains in the driver and has the executors score the
    rows and sum the held-out users' embeddings, one task per row group of the table: every list
    and figure it writes is the driver's own scoring's, byte for byte, for every model kind, and
    the driver scores no row and sums no embedding itself."""
    score_users = sys.modules["kx_media_dcr.score_users"]
    training, frame = training_data(tmp_path / "training", n=3000)
    # The table in several files of several row groups, as Spark writes it.
    table = pd.read_parquet(training / "training_data.parquet")
    (training / "training_data.parquet").unlink()
    (training / "training_data.parquet").mkdir()
    for number, (start, stop) in enumerate([(0, 2500), (2500, len(table))]):
        table.iloc[start:stop].to_parquet(training / "training_data.parquet" / f"part-{number}.parquet", index=False,
                                          row_group_size=700)
    monkeypatch.setenv("RESULT_HASH_HASH", SANDBOX_RESULT_HASH)
    # A task scores its row group in slices (and builds each slice's matrix in blocks) that
    # end neither where a row group nor where another slice does.
    batch_scoring = sys.modules["kx_media_dcr.batch_scoring"]
    monkeypatch.setattr(batch_scoring, "SCORE_VALUES", 2 * 250)
    monkeypatch.setattr(sys.modules["kx_media_dcr.stored_embeddings"], "BLOCK_VALUES", 2 * 90)
    evaluation = kx.ModelEvaluationConfig.from_json({"preScopeMerge": ["ROC_CURVE", "DISTANCE_TO_EMBEDDING"],
                                                     "postScopeMerge": ["ROC_CURVE", "DISTANCE_TO_EMBEDDING"]})
    written = {}
    for name, session in (("driver", None), ("executors", spark)):
        if session is not None:
            monkeypatch.setattr(score_users.BatchModel, "score", lambda self, x: pytest.fail("scored in the driver"))
            monkeypatch.setattr(batch_scoring, "driver_units", lambda *args: pytest.fail("run in the driver"))
        out = tmp_path / name
        out.mkdir()
        score_users.score_users(output_dir=str(out), training_data_dir_path=str(training), ss=session,
                                model_evaluation_config=evaluation, store_scored_users=True,
                                model_types=[score_users.ModelType(k) for k in KINDS])
        written[name] = {path.name: path.read_bytes() for path in out.iterdir() if path.name != "timer_report.csv"}
    assert written["executors"] == written["driver"]
    # Each kind's held-out users were scored and published (a test set written).
    held = {name.split("_")[1] for name in written["driver"] if name.startswith("test-set_")}
    assert held == {kind.lower() for kind in KINDS}
    # And each kind's distances to the embedding were measured, where its quality is published.
    published = [entry for entry in json.loads(written["driver"]["scored_users.json"])["scored_users"]
                 if entry["model_quality"]]
    assert {entry["model_name"] for entry in published} == set(KINDS)
    for entry in published:
        distance = entry["model_quality"]["post_merge"]["distance_to_embedding"]["data"]
        assert len(distance["rolling_full"]) == 100 and "not_computed" not in distance


@pytest.mark.parametrize("block", [1, 3, 7, 64, 10_000])
def test_the_feature_matrix_is_the_columns_row_by_row(kx, monkeypatch, block):
    """The features as one row-major matrix, built a block of rows at a time: every value in
    its row and column whatever the block, a missing value NaN, the type the model reads."""
    import pyarrow as pa

    batch_scoring = sys.modules["kx_media_dcr.batch_scoring"]
    monkeypatch.setattr(sys.modules["kx_media_dcr.stored_embeddings"], "BLOCK_VALUES", block)
    rng = np.random.default_rng(4)
    values = rng.normal(size=(23, 3))
    columns = [pa.array(values[:, 0]), pa.array(list(values[:11, 1]) + [None] + list(values[12:, 1])),
               pa.chunked_array([values[:5, 2], values[5:, 2]])]
    table = pa.table({"e0": columns[0], "e1": columns[1], "e2": columns[2], "user_id": [f"u{i}" for i in range(23)]})
    expected = values.copy()
    expected[11, 1] = np.nan
    for dtype in (np.float64, np.float32):
        x = batch_scoring.feature_matrix(table, ["e2", "e0", "e1"], dtype)
        assert x.dtype == dtype and x.flags["C_CONTIGUOUS"] and x.shape == (23, 3)
        np.testing.assert_array_equal(x, expected[:, [2, 0, 1]].astype(dtype))
    assert batch_scoring.feature_matrix(table, [], np.float32).shape == (23, 0)


@pytest.mark.parametrize("stored", ["list", "columns", "integer columns"])
def test_entries_of_the_same_rows_score_from_one_read_each_as_it_scores_alone(kx, tmp_path, monkeypatch, stored):
    """The entries of a row group that score the same rows (a scope's types' audience models, a
    type's kinds' held-out users) read each slice once, one matrix of each type their kinds
    read (the float32 one cast from the doubles where both are read), and every entry gets the
    scores, rows and users it gets scored alone: a scope whose rows are consecutive and one
    whose rows are not, slices cut inside each, held-out users among both scopes' rows; values
    stored as integers read into each type apart."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    import xgboost as xgb
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    batch_scoring = sys.modules["kx_media_dcr.batch_scoring"]
    rng = np.random.default_rng(8)
    n, width = 240, 5
    features = [f"e{i}" for i in range(width)]
    # Values a hair apart from their float32 rounding, where a wrong cast shows.
    values = rng.normal(size=(n, width)) * (1 + 1e-9)
    if stored == "integer columns":
        values = rng.integers(-(1 << 40), 1 << 40, size=(n, width))
    # The first 80 rows are scope "a"; the rest alternate "b" and "c": three scopes of as many
    # rows, one of them consecutive.
    scopes = ["a"] * 80 + ["b" if i % 2 else "c" for i in range(n - 80)]
    ids = [f"u{i:03d}" for i in range(n)]
    columns = {"user_id": ids, "scope": scopes, "matchable": [int(i % 7 != 3) for i in range(n)]}
    if stored == "list":
        columns["embedding"] = pa.array(list(values), type=pa.list_(pa.float64()))
    else:
        columns.update({name: values[:, i] for i, name in enumerate(features)})
    path = tmp_path / "part-0.parquet"
    pq.write_table(pa.table(columns), path, row_group_size=n)
    labels = (values[:, 0] / np.abs(values[:, 0]).max() + rng.normal(size=n) > 0.5).astype(int)
    boosted = [xgb.train({"max_depth": depth, "objective": "binary:logistic", "nthread": 1},
                         xgb.DMatrix(values.astype(np.float32), label=labels), 5) for depth in (2, 4)]
    linear = make_pipeline(StandardScaler(), LogisticRegression()).fit(values, labels)
    held = pa.array(ids[::3], type=pa.string())
    entries = [batch_scoring.ScoringEntry("XGB", boosted[0], "a"), batch_scoring.ScoringEntry("XGB", boosted[1], "a"),
               batch_scoring.ScoringEntry("LOGIT", linear, "b"), batch_scoring.ScoringEntry("XGB", boosted[0], "b"),
               batch_scoring.ScoringEntry("XGB", boosted[1], "b", held),
               batch_scoring.ScoringEntry("LOGIT", linear, "b", held),
               batch_scoring.ScoringEntry("XGB", boosted[0], "a", held),
               batch_scoring.ScoringEntry("XGB", boosted[1], "c")]
    # Slices of 16 rows: every scope's rows are cut several times.
    monkeypatch.setattr(batch_scoring, "SCORE_VALUES", 16 * width)
    reads = []
    matrix = batch_scoring.feature_matrix
    monkeypatch.setattr(batch_scoring, "feature_matrix", lambda table, names, dtype: (
        reads.append((table.num_rows, np.dtype(dtype))), matrix(table, names, dtype))[1])

    def scored(chosen):
        batches = list(batch_scoring.score_unit(chosen, features, 0, str(path), 0))
        return batch_scoring.ordered_scores(pa.Table.from_batches(batches, schema=batch_scoring.SCORES), len(chosen))

    together = scored(entries)
    shared = list(reads)
    for entry, found in zip(entries, together):
        alone = scored([entry])[0]
        assert found.column("user_id").to_pylist() == alone.column("user_id").to_pylist()
        assert found.column("score").to_numpy().tobytes() == alone.column("score").to_numpy().tobytes()
        # Each the model's own scores of the entry's rows, from their values.
        taken = [i for i in range(n) if scopes[i] == entry.scope
                 and (entry.users is None or (columns["matchable"][i] and ids[i] in set(held.to_pylist())))]
        assert found.column("user_id").to_pylist() == [ids[i] for i in taken]
        x = values[taken].astype(batch_scoring.matrix_dtype(entry.kind))
        np.testing.assert_array_equal(found.column("score").to_numpy(),
                                      np.asarray(batch_scoring.slice_scores(entry.kind, entry.model, x), np.float64))
    rows = {"a": scopes.count("a"), "b": scopes.count("b")}
    assert rows["a"] == rows["b"] == scopes.count("c")
    assert [len(found) for found in together[:4]] == [rows["a"], rows["a"], rows["b"], rows["b"]]
    # Scope "a" read once for its two boosted models; "b" once as doubles for its linear and
    # boosted models, "c" once; the held-out users of "b" once as doubles, those of "a" once.
    slices = [-(-rows["a"] // 16), -(-rows["b"] // 16)]
    held_b = len(together[4])
    assert held_b == len(together[5]) and 0 < held_b < rows["b"]
    # Stored integers: the two types of "b" and of its held-out users read apart.
    apart = slices[1] + -(-held_b // 16) if stored == "integer columns" else 0
    assert len(shared) == slices[0] + 2 * slices[1] + -(-held_b // 16) + -(-len(together[6]) // 16) + apart
    assert {dtype for rows_read, dtype in shared} == {np.dtype(np.float32), np.dtype(np.float64)}


def test_a_score_does_not_depend_on_the_rows_scored_with_it(kx, monkeypatch):
    """Slices scored side by side, or a batch cut elsewhere, give every row the score of one
    call to the last bit: tied users stay tied, whatever the batching."""
    score_users = sys.modules["kx_media_dcr.score_users"]
    monkeypatch.setattr(sys.modules["kx_media_dcr.thread_pools"], "MIN_SLICE_ROWS", 100)
    rng = np.random.default_rng(1)
    # One-hot rows: few distinct vectors, each repeated many times.
    x = rng.integers(0, 2, size=(2003, 9)).astype(float)
    y = (x[:, 0] + rng.random(2003) > 1).astype(int)
    for kind in KINDS:
        model = score_users.BatchModel(score_users.ModelType(kind), support_noise())
        model.fit_batch(x, y)
        slices = []
        whole = score_users.parallel_scores(lambda rows: (slices.append(len(rows)), model._score_slice(rows))[1], x,
                                            workers=4)
        assert sorted(slices) == [500, 501, 501, 501]
        alone = model._score_slice(x)
        np.testing.assert_array_equal(whole, alone)
        for start in (1, 3, 7, 1000):
            np.testing.assert_array_equal(model._score_slice(x[start:]), alone[start:])


def test_boosted_models_hold_a_bounded_number_of_trees(kx, tmp_path, monkeypatch):
    """Each batch adds fewer rounds as the scope grows past the budget, so the trees a user is
    scored with (and the trees each batch is scored with while training) stay bounded."""
    score_users = sys.modules["kx_media_dcr.score_users"]
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "BATCH_ROWS", 500)
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_training"], "ROUND_BUDGET_ROWS", 1000)
    _, frame = training_data(tmp_path / "training", n=4000, seed_share=0.4)
    dataset = training_table(score_users, tmp_path / "training" / "training_data.parquet", frame)
    draws = score_users.TrainingDraws(bytes.fromhex(SANDBOX_RESULT_HASH), None, score_users.ModelType.XGB)
    model, _, _ = score_users.train_scope(dataset, "app", "at_0", ["e0", "e1"], score_users.ModelType.XGB, draws,
                                          False)
    trees = model.model.num_boosted_rounds()
    # 3,600 matchable rows in batches of 500: 8 batches of 12 rounds, not 8 of 50.
    assert trees == 8 * int(score_users.ROUNDS_PER_BATCH * 1000 / 3600)


@pytest.mark.parametrize("rows", [200_000, 200_001, 10**6, 2 * 10**7])
def test_a_large_scope_learns_at_most_twice_the_trees_of_one_batch(kx, rows):
    """Past one batch of matchable rows, the batches add so few rounds that the model holds at
    most twice the trees of a scope of one batch (a scope of 10^6 users learned 250 where one of
    10^5 learned 50)."""
    import math

    import pyarrow as pa

    score_users = sys.modules["kx_media_dcr.score_users"]
    dataset = ds.dataset(pa.table({"scope": pa.array(["all"] * rows), "matchable": np.ones(rows, dtype=np.int32)}))
    trees = math.ceil(rows / score_users.BATCH_ROWS) * score_users.rounds_per_batch(dataset, "all")
    assert score_users.ROUNDS_PER_BATCH <= trees <= 2 * score_users.ROUNDS_PER_BATCH


@pytest.mark.parametrize("gather", [97, 16_384])
def test_a_boosted_model_learns_from_its_rows_a_slice_at_a_time_the_trees_of_the_plain_matrix(kx, monkeypatch,
                                                                                              gather):
    """A boosted model's balanced rows (the seed's repeated) are gathered out of the batch's
    matrix GATHER_ROWS at a time as the library quantises them, never whole, and the library
    holds a byte a value (its plain matrix held two float32 copies of them beside the gathered
    rows: 6.5 GB of a model's training at 200,000 rows of 1,024 values). Batch after batch, the
    second continuing at the margins of the first, bounded, the model is to the byte the one
    the library's continued training on its plain matrix of the rows gathered whole gives."""
    import xgboost as xgb

    score_users, seed_bound = sys.modules["kx_media_dcr.score_users"], sys.modules["kx_media_dcr.seed_bound"]
    monkeypatch.setattr(sys.modules["kx_media_dcr.batch_model"], "GATHER_ROWS", gather)
    rng = np.random.default_rng(2)
    rows = 1500
    keys = pd.DataFrame({"user_id": [f"u{i}" for i in range(rows)], "at_0": (rng.random(rows) < 0.3).astype(int),
                         score_users.ROW: np.arange(rows)})
    matrix = rng.normal(size=(rows, 4)).astype(np.float32)
    matrix[rng.random(matrix.shape) < 0.1] = np.nan
    matrix[:, 2] = np.round(matrix[:, 2])
    handed, made = [], score_users._boosting_data

    def recording_data(take, count, y, weights, margins=None, threads=1):
        def slices(start, stop):
            handed.append(stop - start)
            return take(start, stop)
        return made(slices, count, y, weights, margins, threads)

    monkeypatch.setattr(sys.modules["kx_media_dcr.batch_model"], "_boosting_data", recording_data)
    params = {"objective": "binary:logistic", "eta": 0.3, "max_depth": seed_bound.BOOSTED_DEPTH, "seed": 4,
              "min_child_weight": seed_bound.LEAST_CHILD_WEIGHT, "nthread": 1, "verbosity": 0}
    model, reference = score_users.BatchModel(score_users.ModelType.XGB, support_noise()), None
    for number in range(3):
        batch = keys.iloc[number * 500:(number + 1) * 500]
        balanced = score_users.balance(batch[batch["at_0"] == 1], batch[batch["at_0"] == 0],
                                       np.random.default_rng(number))
        together = pd.concat(balanced)
        handed.clear()
        model.fit_balanced(balanced, "at_0", ["e0", "e1", "e2", "e3"], np.random.default_rng(7), matrix=matrix,
                           weighing=np.random.default_rng(8 + number), seed=4)
        # The library reads the rows in passes of its own (its sketch, then its bins).
        assert max(handed) <= gather and sum(handed) % len(together) == 0 and handed
        plain = xgb.DMatrix(matrix[together[score_users.ROW].to_numpy()], label=together["at_0"].to_numpy(),
                            weight=sys.modules["kx_media_dcr.privacy"].row_weights(np.random.default_rng(8 + number),
                                                                                   len(together)))
        before = 0 if reference is None else reference.num_boosted_rounds()
        reference = xgb.train(params, plain, num_boost_round=score_users.ROUNDS_PER_BATCH, xgb_model=reference)
        seeds = matrix[balanced[0].drop_duplicates("user_id")[score_users.ROW].to_numpy()]
        seed_bound.bound_booster(reference, seeds, plain, first_tree=before, noise=support_noise(),
                                 user_ids=together["user_id"].to_numpy())
        assert model.model.save_raw("ubj") == reference.save_raw("ubj"), number
    np.testing.assert_array_equal(model.score(matrix), reference.predict(xgb.DMatrix(matrix)))


def test_a_boosted_model_is_the_same_whatever_the_threads_it_learns_on(kx, monkeypatch):
    """A model learned on 2 to 6 threads (its batches quantised on all of them, its rounds on the
    package's four at most) is the model one thread gives, to the last bit, batch after batch,
    over columns of ties, missing values and a constant, the rows weighed: so the package may
    choose the threads and a model is the same on any machine."""
    import xgboost as xgb

    score_users = sys.modules["kx_media_dcr.score_users"]
    most = score_users.BOOSTING_THREADS
    assert most == 4
    rng = np.random.default_rng(5)
    rows = 3000
    normal = rng.normal(size=(rows, 12))
    normal[rng.random(normal.shape) < 0.1] = np.nan
    x = np.hstack([rng.integers(0, 4, size=(rows, 12)), normal, np.full((rows, 1), 2.0)]).astype(np.float32)
    y = (np.nan_to_num(x[:, 12]) + x[:, 0] / 2 + rng.normal(size=rows) > 1).astype(int)
    weights = rng.exponential(size=rows)
    calls, train = [], xgb.train

    def watched_train(params, data, num_boost_round=10, xgb_model=None, **kwargs):
        calls.append((params["nthread"], num_boost_round, xgb_model is not None))
        return train(params, data, num_boost_round=num_boost_round, xgb_model=xgb_model, **kwargs)

    monkeypatch.setattr(xgb, "train", watched_train)

    def trained(threads, batch_rows=rows // 2):
        calls.clear()
        model = score_users.BatchModel(score_users.ModelType.XGB, support_noise())
        model.threads = threads
        for start in range(0, rows, batch_rows):
            part = slice(start, start + batch_rows)
            model.fit_batch(x[part], y[part], rounds=10, seed=3, weights=weights[part])
        return model, list(calls)

    alone, alone_calls = trained(1)
    # Each batch's trees learn afresh at the margins of the trees before (joined to them).
    assert alone_calls == [(1, 10, False), (1, 10, False)]
    for threads in (2, 3, 4, 6):
        model, model_calls = trained(threads)
        assert model_calls == [(min(threads, most), 10, False)] * 2
        assert model.model.save_raw("ubj") == alone.model.save_raw("ubj")
        np.testing.assert_array_equal(model.score(x), alone.score(x))


@pytest.mark.parametrize("memory,overlapping", [(1 << 40, True), (1 << 10, False)])
def test_the_two_models_of_a_batch_learn_one_after_the_other_when_memory_is_short(kx, tmp_path, monkeypatch,
                                                                                   memory, overlapping):
    """The audience and evaluation models of a batch learn side by side only while what both hold
    fits in the memory share; past it one after the other, the models the same either way."""
    import threading
    import time

    score_users = sys.modules["kx_media_dcr.score_users"]
    _, frame = training_data(tmp_path / "training", n=4000)
    dataset = training_table(score_users, tmp_path / "training" / "training_data.parquet", frame)
    draws = score_users.TrainingDraws(bytes.fromhex(SANDBOX_RESULT_HASH), None, score_users.ModelType.XGB)
    folds = score_users.fold_key(bytes.fromhex(SANDBOX_RESULT_HASH), None)

    def trained():
        model, evaluator, _ = score_users.train_scope(dataset, "app", "at_0", ["e0", "e1"],
                                                      score_users.ModelType.XGB, draws, True, folds=folds)
        return [m.score(frame[["e0", "e1"]].to_numpy(dtype=np.float32)) for m in (model, evaluator)]

    plain = trained()
    fit, lock, state = score_users.BatchModel.fit_balanced, threading.Lock(), {"now": 0, "most": 0}

    def watched_fit(self, *args, **kwargs):
        with lock:
            state["now"] += 1
            state["most"] = max(state["most"], state["now"])
        time.sleep(0.2)  # long enough for a fit beside it to start
        try:
            return fit(self, *args, **kwargs)
        finally:
            with lock:
                state["now"] -= 1

    monkeypatch.setattr(score_users.BatchModel, "fit_balanced", watched_fit)
    monkeypatch.setattr(sys.modules["kx_media_dcr.memory_shares"], "container_memory", lambda: memory)
    assert score_users.fits_side_by_side(score_users.ModelType.XGB, [1000, 1000], 2) == overlapping
    watched = trained()
    assert state["most"] == (2 if overlapping else 1)
    # The models learning at once share the task's cores to quantise their rows.
    for stage in ("scope_training", "thread_pools"):
        monkeypatch.setattr(sys.modules[f"kx_media_dcr.{stage}"], "cpu_count", lambda: 4)
    threads = []
    monkeypatch.setattr(score_users.BatchModel, "fit_balanced",
                        lambda self, *args, **kwargs: (threads.append(self.threads), fit(self, *args, **kwargs))[1])
    trained()
    assert threads and set(threads) == {2 if overlapping else 4}
    for before, after in zip(plain, watched):
        np.testing.assert_array_equal(before, after)


@pytest.mark.parametrize("kind,models,batch_rows,cores,want", [
    ("XGB", 2, 200_000, 8, 4),   # every core busy, each type training two models
    ("XGB", 1, 200_000, 8, 8),
    ("XGB", 1, 200_000, 1, 1),   # no more than the cores
    ("XGB", 1, 7_000, 8, 1),     # two types' batches would hold more rows than one batch
    ("XGB", 1, 11_000, 8, 3),
    ("LOGIT", 1, 200_000, 8, 1),  # the doubles and the libraries' copies: one type at a time
    ("KNN", 1, 200_000, 8, 1),
])
def test_the_types_learning_at_once_hold_no_more_rows_than_one_batch(kx, tmp_path, monkeypatch, kind, models,
                                                                     batch_rows, cores, want):
    """How many audience types learn side by side is bounded by the cores and by the rows of
    one batch (each scope of the fixture holds 3,600 matchable rows), so the driver's memory
    stops growing with the users past one batch."""
    score_users = sys.modules["kx_media_dcr.score_users"]
    _, frame = training_data(tmp_path / "training", n=4000)
    table = training_table(score_users, tmp_path / "training" / "training_data.parquet", frame)
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_training"], "BATCH_ROWS", batch_rows)
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_training"], "cpu_count", lambda: cores)
    monkeypatch.setattr(sys.modules["kx_media_dcr.memory_shares"], "container_memory", lambda: 1 << 40)
    assert score_users.parallel_types(table, list(SCOPES), ["e0", "e1"], models, score_users.ModelType(kind)) == want


def test_a_model_learns_the_same_whatever_files_hold_the_training_data(kx, tmp_path, monkeypatch):
    """Spark writes the training table in as many files (and row groups) as its partitions, and
    sizes those by every input it reads, the other audience types' overlap included: a type's
    batches are cut by count in the table's order, so its scores and quality are the same from
    one file as from several of odd sizes (batches used to end where a file did)."""
    score_users = sys.modules["kx_media_dcr.score_users"]
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "BATCH_ROWS", 700)
    _, frame = training_data(tmp_path / "training", n=3000)
    frame = frame.sort_values(["scope", "user_id"], kind="stable").reset_index(drop=True)
    one, parts = tmp_path / "one", tmp_path / "parts"
    one.mkdir()
    parts.mkdir()
    frame.to_parquet(one / "part-0.parquet", index=False)
    for number, (start, stop) in enumerate([(0, 1300), (1300, 3700), (3700, len(frame))]):
        frame.iloc[start:stop].to_parquet(parts / f"part-{number}.parquet", index=False, row_group_size=333)
    noise = sys.modules["kx_media_dcr.privacy"].FigureNoise(secret=bytes.fromhex(SANDBOX_RESULT_HASH))
    evaluation = kx.ModelEvaluationConfig.from_json({"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]})
    results = [score_users.score_audience_type(training_table(score_users, folder, frame), list(SCOPES), "at_0",
                                               ["e0", "e1"], score_users.ModelType.XGB, evaluation, noise)
               for folder in (one, parts)]
    pd.testing.assert_frame_equal(results[0][0], results[1][0])
    assert results[0][1] == results[1][1] and results[0][1]["post_merge"]["roc_curve"]["data"] is not None
    batches = [len(batch) for batch in score_users.scope_batches(ds.dataset(str(parts), format="parquet"), "web",
                                                                   ["user_id"], False)]
    assert batches == [700, 700, 700, 700, 200]


# The files of `parquet_parts`: 1,000 rows of a user id and 64 doubles each.
FILE_ROWS, FILE_VALUES = 1000, 64
FILE_BYTES = FILE_ROWS * FILE_VALUES * 8
FILE_COLUMNS = ["user_id"] + [f"e{i}" for i in range(FILE_VALUES)]


def parquet_parts(folder, files: int, rng):
    """A training table of `files` files of FILE_ROWS matchable rows of scope "web"; the dataset
    and the files' frames."""
    folder.mkdir()
    frames = []
    for number in range(files):
        frame = pd.DataFrame({"user_id": [f"u{number:02d}{i:04d}" for i in range(FILE_ROWS)], "scope": "web",
                              "matchable": 1, **{name: rng.normal(size=FILE_ROWS) for name in FILE_COLUMNS[1:]}})
        frame.to_parquet(folder / f"part-{number:02d}.parquet", index=False)
        frames.append(frame)
    return ds.dataset(str(folder), format="parquet"), frames


def test_a_slow_reader_of_the_batches_has_no_more_than_a_file_read_ahead(kx, tmp_path, monkeypatch):
    """A model learns from each batch before it asks for the next; the batches are read one
    file at a time, so what waits in memory behind it is bounded by a file (a scan of the
    whole dataset read this table ahead whole, and 1.5 GB more of a table of 10^6 users of
    1,024 values)."""
    import time

    import pyarrow as pa

    score_users = sys.modules["kx_media_dcr.score_users"]
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "BATCH_ROWS", 1000)
    dataset, frames = parquet_parts(tmp_path / "parts", 30, np.random.default_rng(5))
    held = pa.total_allocated_bytes()
    batches = score_users.scope_tables(dataset, "web", FILE_COLUMNS, True)
    first = next(batches)
    time.sleep(0.5)
    assert pa.total_allocated_bytes() - held < 4 * FILE_BYTES
    read = pa.concat_tables([first, *batches]).to_pandas()
    pd.testing.assert_frame_equal(read, pd.concat(frames, ignore_index=True)[FILE_COLUMNS])


def test_a_batch_its_reader_let_go_is_freed_before_the_next_is_asked_for(kx, tmp_path, monkeypatch):
    """A model learns from the matrix of a batch, not from the batch: once its reader has made
    the matrix and let the batch go, nothing but the rows read past it stays in Arrow's memory,
    for a batch cut inside a file as for the last one."""
    import pyarrow as pa

    score_users, batch_scoring = sys.modules["kx_media_dcr.score_users"], sys.modules["kx_media_dcr.batch_scoring"]
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "BATCH_ROWS", 4500)
    dataset, frames = parquet_parts(tmp_path / "parts", 13, np.random.default_rng(6))
    held = pa.total_allocated_bytes()
    users, matrices, waiting = [], [], []
    # 13,000 rows: two batches of 4,500, each ending inside a file, and a last one of 4,000. What
    # waits is the file a batch ended in and its reader's buffers, not the batch's 4 or more files.
    for batch in score_users.scope_tables(dataset, "web", FILE_COLUMNS, True):
        users += batch.column("user_id").to_pylist()
        matrices.append(batch_scoring.feature_matrix(batch, FILE_COLUMNS[1:]))
        del batch
        waiting.append(pa.total_allocated_bytes() - held)
    assert [len(matrix) for matrix in matrices] == [4500, 4500, 4000]
    assert max(waiting) < 3 * FILE_BYTES, waiting
    whole = pd.concat(frames, ignore_index=True)
    assert users == whole["user_id"].tolist()
    np.testing.assert_array_equal(np.vstack(matrices), whole[FILE_COLUMNS[1:]].to_numpy())


@pytest.mark.parametrize("readers", [1, 3])
@pytest.mark.parametrize("stored", ["columns", "list"])
def test_a_batch_matrix_is_filled_a_piece_at_a_time_the_matrix_of_the_whole_batch(kx, tmp_path, monkeypatch, stored,
                                                                                  readers):
    """The training reads a batch's features a piece at a time into its matrix: the same users
    and matrices as the whole batch's table gives, for pieces cut inside batches and files,
    either way of storing the values and on one reader or several side by side (a file two
    batches share read for each), while Arrow holds no more than the package sizes its readers
    by (READ_COPIES of the largest row group a reader), never a batch's stored doubles on one
    reader (twice a float32 matrix: at 10^6 users of 1,024 values the read of one batch held
    4 GB beside its 0.8 GB matrix) nor the table's on several. The batches here hold 8.5
    files, so that budget is well under a batch's stored values and the table's: what a
    reader holds beside it (the file it reads, a piece of it decoded ahead and the piece it
    converts) moves with the machine's load, up to 0.8 of it on 15 cores kept busy twice
    over, where a bound of three files failed."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    score_users, batch_scoring = sys.modules["kx_media_dcr.score_users"], sys.modules["kx_media_dcr.batch_scoring"]
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "BATCH_ROWS", 8500)
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "PIECE_VALUES", 300 * FILE_VALUES)
    dataset, frames = parquet_parts(tmp_path / "parts", 20, np.random.default_rng(7))
    features = FILE_COLUMNS[1:]
    if stored == "list":
        lists = tmp_path / "lists"
        lists.mkdir()
        embedding = sys.modules["kx_media_dcr.stored_embeddings"].EMBEDDING
        for number, frame in enumerate(frames):
            values = frame[features].to_numpy()
            table = pa.table({"user_id": frame["user_id"], "scope": frame["scope"], "matchable": frame["matchable"],
                              embedding: pa.FixedSizeListArray.from_arrays(values.ravel(), FILE_VALUES).cast(
                                  pa.list_(pa.float64()))})
            pq.write_table(table, lists / f"part-{number:02d}.parquet", row_group_size=700)
        dataset = ds.dataset(str(lists), format="parquet")
    whole = pd.concat(frames, ignore_index=True)
    # What Arrow holds as each piece is converted: the piece and the file being read.
    waiting, feature_matrix = [], score_users.feature_matrix
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "feature_matrix", lambda *args: (
        waiting.append(pa.total_allocated_bytes() - held), feature_matrix(*args))[1])
    for dtype in (np.float32, np.float64):
        held = pa.total_allocated_bytes()
        users, sizes = [], []
        for ids, x in score_users.scope_matrices(dataset, "web", features, dtype, readers):
            assert x.dtype == dtype and x.flags["C_CONTIGUOUS"]
            start = len(users)
            np.testing.assert_array_equal(x, whole[features].to_numpy()[start:start + len(x)].astype(dtype))
            users += list(ids)
            sizes.append(len(x))
        assert sizes == [8500, 8500, 3000] and users == whole["user_id"].tolist()
        # A reader holds what its share of the container was sized for, whatever the others
        # hold as it converts; that is less than the stored values the read must never hold.
        budget = score_users.READ_COPIES * readers * score_users.largest_row_group(list(dataset.get_fragments()))
        assert max(waiting) < budget < (8500 if readers == 1 else len(whole)) * FILE_VALUES * 8, (waiting, budget)
    # A table of many chunks is filled chunk by chunk, as one of a single chunk is read.
    table = pa.concat_tables([pa.Table.from_batches([batch]) for batch in dataset.to_batches(batch_size=900)])
    assert table.column(FILE_COLUMNS[0]).num_chunks > 1
    np.testing.assert_array_equal(batch_scoring.feature_matrix(table, features, np.float32),
                                  whole[features].to_numpy().astype(np.float32))


def test_the_readers_of_a_batch_side_by_side_fit_in_the_training_share(kx, tmp_path, monkeypatch):
    """The files of a batch are read on as many threads as READ_COPIES of the largest row group
    each fit in the training's share of the container's memory: all that are asked for in a
    large container, one where the share holds a single reader."""
    import threading

    score_users = sys.modules["kx_media_dcr.score_users"]
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "BATCH_ROWS", 4500)
    dataset, _ = parquet_parts(tmp_path / "parts", 13, np.random.default_rng(3))
    group = score_users.largest_row_group(list(dataset.get_fragments()))
    assert group >= FILE_BYTES
    seen, feature_matrix = set(), score_users.feature_matrix
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "feature_matrix", lambda *args: (
        seen.add(threading.current_thread().name), feature_matrix(*args))[1])
    for share in (100, 1.5):
        monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "training_memory",
                            lambda: share * score_users.READ_COPIES * group)
        seen.clear()
        for _ in score_users.scope_matrices(dataset, "web", FILE_COLUMNS[1:], np.float32, 3):
            pass
        # Up to three reader threads, or the caller's own thread alone.
        assert (1 < len(seen) <= 3 and threading.current_thread().name not in seen if share > 2
                else seen == {threading.current_thread().name}), seen


@pytest.mark.parametrize("readers", [1, 3])
@pytest.mark.parametrize("change", [1, -1])
def test_a_file_of_other_rows_than_it_counted_is_refused(kx, tmp_path, monkeypatch, change, readers):
    """The batches are cut from each file's count of rows: a file that yields one row more or
    one fewer than it counted (a table changing as it is read) stops the read with the safe
    error, never a batch cut otherwise or a matrix left partly unfilled, whether the file is
    read in the first batch or the last."""
    score_users = sys.modules["kx_media_dcr.score_users"]
    monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "BATCH_ROWS", 4500)
    dataset, frames = parquet_parts(tmp_path / "parts", 13, np.random.default_rng(3))
    counted = score_users.fragment_rows
    for changed in (0, 12):
        monkeypatch.setattr(sys.modules["kx_media_dcr.scope_reading"], "fragment_rows", lambda *args: [
            rows + change * (number == changed) for number, rows in enumerate(counted(*args))])
        with pytest.raises(kx.error.MediaDcrError, match="The training data has not been prepared"):
            list(score_users.scope_matrices(dataset, "web", FILE_COLUMNS[1:], np.float32, readers))


def test_the_nearest_neighbour_sample_is_the_same_rule_in_both_lineages(tmp_path, monkeypatch):
    """The SQLite package (v3) and the Spark package (v5) draw the same sample from the same
    rows and generator: at most 4,000 rows, stratified by class, of which the model learns from
    each user once. Seeds of 4% are up-sampled tenfold, so the sample's seed half repeats seed
    users, each kept once; its published size counts each once."""
    rng = np.random.default_rng(8)
    n = 20_000
    label = (rng.random(n) < 0.04).astype(int)
    frame = pd.DataFrame({"user_id": [f"u{i:05d}" for i in range(n)], "scope": "app", "matchable": 1,
                          "at_0": label, "e0": rng.normal(size=n) + label, "e1": rng.normal(size=n)})
    samples = {}
    with imported_package(V3, tmp_path / "v3") as package:
        score_users = sys.modules["kx_media_dcr.score_users"]
        rows = score_users.training_rows(frame, "at_0", package.ModelType.KNN, np.random.default_rng(5))
        samples["v3"] = rows["user_id"].tolist()
        # The evaluation model of the SQLite package: its sample drawn again, and the quality.
        scope = frame.drop(columns=["scope"])
        evaluation = package.ModelEvaluationConfig.from_json({"preScopeMerge": [], "postScopeMerge": ["ROC_CURVE"]})
        noise = sys.modules["kx_media_dcr.privacy"].FigureNoise(secret=bytes.fromhex(SANDBOX_RESULT_HASH))
        # The draws score_audience_type makes for the one scope, without a request key.
        kind = package.ModelType.KNN.value
        rngs = tuple(score_users.training_rng(noise.secret, None, purpose, kind, "app")
                     for purpose in ("audience_model", "evaluation_model"))
        v3_learned = score_users.train_scope_model(scope, "at_0", ["e0", "e1"], package.ModelType.KNN, rngs, True,
                                                   audience=False,
                                                   folds=(score_users.fold_key(noise.secret, None),
                                                          sys.modules["kx_media_dcr.privacy"].others_fold_key(
                                                              noise.secret)),
                                                   support=sys.modules["kx_media_dcr.seed_bound"].SupportNoise(
                                                       noise.secret, None))[3]
        _, v3_quality, _ = score_users.score_audience_type({"app": scope}, "at_0", package.ModelType.KNN, evaluation,
                                                           noise, audience=False)
    with imported_package(V5, tmp_path / "v5") as package:
        score_users = sys.modules["kx_media_dcr.score_users"]
        samples["v5"] = package_sample(score_users, frame, np.random.default_rng(5)).tolist()
        path = tmp_path / "one.parquet"
        frame.to_parquet(path, index=False)
        evaluation = package.ModelEvaluationConfig.from_json({"preScopeMerge": [], "postScopeMerge": ["ROC_CURVE"]})
        noise = sys.modules["kx_media_dcr.privacy"].FigureNoise(secret=bytes.fromhex(SANDBOX_RESULT_HASH))
        _, quality, _ = score_users.score_audience_type(training_table(score_users, path, frame), ["app"], "at_0",
                                                        ["e0", "e1"], score_users.ModelType.KNN, evaluation, noise,
                                                        audience=False)
        # The evaluation model's sample, drawn again: all but the held-out users, from the draws
        # of the evaluation model of the one scope and batch.
        train = frame[~score_users.held_out(frame["user_id"], frame["at_0"].to_numpy() == 1, noise.secret, None)]
        draws = score_users.TrainingDraws(noise.secret, None, score_users.ModelType.KNN)
        learned = package_sample(score_users, train, draws.rng("balance", "evaluation", "app", 0),
                                 draws.rng("knn_sample", "evaluation", "app", 0))
    assert samples["v3"] == samples["v5"]
    sample = pd.Series(samples["v5"])
    seeds = sample.isin(frame.loc[frame["at_0"] == 1, "user_id"])
    # The bounded nearest-neighbour scorer learns from distinct users (a repeated seed row would
    # move its distances as two seeds): the 4,000 rows' other half is 2,000 distinct others, and
    # its seed half, drawn from the up-sampled seed rows, repeats users, each kept once.
    assert sample.is_unique
    assert (~seeds).sum() == 2000 and 0 < seeds.sum() < min(2000, label.sum())
    # The published size is that of the evaluation model's sample in distinct users, noised
    # (scale 10), far from its 4,000 rows.
    assert learned.nunique() < 3500 and v3_learned.nunique() < 3500
    assert quality["sample_size"]["app"] == pytest.approx(learned.nunique(), abs=80)
    assert v3_quality["sample_size"]["app"] == pytest.approx(v3_learned.nunique(), abs=80)


def support_noise():
    """The noise of the bound's counts (`seed_bound.SupportNoise`) of the imported package, under a
    fixed secret and request."""
    return sys.modules["kx_media_dcr.seed_bound"].SupportNoise(b"\x05" * 32, b"scale")


def package_sample(score_users, frame: pd.DataFrame, rng: np.random.Generator,
                   sample_rng: np.random.Generator = None) -> pd.Series:
    """The ids a nearest-neighbour model of the imported package learns from, given its rows, the
    generator of its balancing and that of its sample (the same one by default)."""
    balanced = score_users.balance(frame[frame["at_0"] == 1], frame[frame["at_0"] == 0], rng)
    model = score_users.BatchModel(score_users.ModelType.KNN, support_noise())
    model.fit_balanced(balanced, "at_0", ["e0", "e1"], rng if sample_rng is None else sample_rng)
    return model.learned_ids


def test_best_per_user_keeps_each_users_best_row_and_any_seed_label(kx):
    """Users in several scopes, tied scores: one row per user, best first and then by the keyed
    tie order of the privacy module (never by id), ties of one user's rows to the row seen
    first, labelled a seed when any of their rows is."""
    score_users = sys.modules["kx_media_dcr.score_users"]
    privacy = sys.modules["kx_media_dcr.privacy"]
    rng = np.random.default_rng(6)
    n = 400
    rows = pd.DataFrame({"user_id": [f"u{i:03d}" for i in rng.integers(0, 90, n)], "score": rng.integers(0, 4, n) / 4,
                         "in_overlap": rng.integers(0, 2, n), "row": np.arange(n)})
    ties = (bytes.fromhex("ab" * 16), b"upload", ("XGB",))
    best = score_users.best_per_user(rows, ties)
    rows["_key"] = privacy.tie_order(rows["user_id"], *ties[:2], *ties[2])
    ordered = rows.sort_values(["score", "_key"], ascending=[False, True], kind="stable").drop(columns=["_key"])
    rows = rows.drop(columns=["_key"])
    expected = ordered.drop_duplicates("user_id").reset_index(drop=True)
    expected["in_overlap"] = expected["user_id"].map(rows.groupby("user_id")["in_overlap"].max())
    # The list shows each user's score as its order reads it: its step's own score.
    expected["score"] = privacy.published_scores(expected["score"].to_numpy(dtype=float))
    pd.testing.assert_frame_equal(best, expected, check_dtype=False)
    assert best["user_id"].is_unique and rows.groupby("user_id").size().max() > 1
    by_id = best.sort_values(["score", "user_id"], ascending=[False, True], kind="stable")
    assert list(best["user_id"]) != list(by_id["user_id"])

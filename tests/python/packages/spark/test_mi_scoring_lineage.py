"""Faults of the Spark media insights packages (v4 and v5 archives, the data labs they carry)
and of the v3 data lab: users counted once, missing scopes, duplicate embeddings, the hold-out
shared by all scopes, evaluations reported when they cannot run, and the data-lab counts."""
import contextlib
import importlib
import json
import sys
import tarfile
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow.dataset as ds
import pytest

from media_rooms import PUBLISHER_DATA, training_table, write_training
from sandbox import ARCHIVES, REPO, STAND_INS, _forget_package, run_script

V5_ARCHIVE = ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"
STATISTICS = {"v3": (REPO / "assets" / "data_lab" / "publisher_data_statistics_v3.py",
                     ARCHIVES / "media_insights" / "kx_media_dcr_v3.tar.gz"),
              "v5": (REPO / "assets" / "data_lab" / "publisher_data_statistics_v5.py", V5_ARCHIVE)}
CONFIG_KEYS = {"matching": "dataset_users", "segments": "dataset_segments", "demographics": "dataset_demographics",
               "embeddings": "dataset_embeddings"}


@pytest.fixture
def kx(tmp_path):
    """The modules of the v5 archive, imported into this process for one test and forgotten
    afterwards, so that the scripts run later import the archive they are given."""
    target = tmp_path / "kx_v5"
    with tarfile.open(V5_ARCHIVE) as tar:
        tar.extractall(target, filter="data")
    _forget_package()
    added = [p for p in (str(STAND_INS), str(target)) if p not in sys.path]
    sys.path[:0] = added
    try:
        yield lambda name: importlib.import_module(f"kx_media_dcr.{name}")
    finally:
        _forget_package()
        for path in added:
            sys.path.remove(path)


def _parquet(spark, tmp_path, name, rows, columns):
    path = str(tmp_path / name)
    spark.createDataFrame(pd.DataFrame(rows, columns=columns).astype(object).where(
        pd.notnull(pd.DataFrame(rows, columns=columns)), None)).write.parquet(path)
    return path


def _uploads(folder, types):
    """The digests of the uploaded ids per type and of the matching data that overlap_basic keeps
    beside the overlap (any digest serves a run without noise)."""
    (folder / "audience_type_uploads.json").write_text(json.dumps(
        {t: {"total": str(number), "members": 1} for number, t in enumerate(types)}))
    (folder / "publisher_data.json").write_text(json.dumps({"matching": PUBLISHER_DATA["users"]}))


# ---------------------------------------------------------------- insights


def test_insights_count_users_not_matching_ids(spark, kx, tmp_path):
    insights = kx("insights")
    # u1 and u4 share the matching id m1; both are in the audience, as is u2; u3 is not.
    overlap = _parquet(spark, tmp_path, "overlap", [("u1", "shoes", "m1"), ("u4", "shoes", "m1"),
                                                    ("u2", "shoes", "m2")], ["user_id", "audience_type", "matching_id"])
    _uploads(tmp_path, ["shoes"])
    audiences = _parquet(spark, tmp_path, "audiences", [("m1", "shoes"), ("m2", "shoes")],
                         ["matching_id", "audience_type"])
    relevant = _parquet(spark, tmp_path, "relevant", [(u, None) for u in ("u1", "u2", "u3", "u4")],
                        ["user_id", "scope"])
    segments = _parquet(spark, tmp_path, "segments", [("u1", "sports"), ("u2", "sports"), ("u3", "news"),
                                                      ("u4", "sports")], ["user_id", "segment"])
    demographics = _parquet(spark, tmp_path, "demographics", [("u1", "18-24", "f"), ("u2", "18-24", "m"),
                                                              ("u3", "25-34", "f"), ("u4", "18-24", "m")],
                            ["user_id", "age", "gender"])
    out = tmp_path / "out"
    out.mkdir()
    insights.compute_data_insights(str(out), spark, segments, relevant, overlap, audiences,
                                   demographics_path=demographics, add_noise=False, drop_na_segments=False,
                                   min_postmatch_postround_segment_size=0)
    (shoes,) = json.loads((out / "segments.json").read_text())["audiences"]
    pairs = {}
    for aggregation in shoes["aggregations"]:
        columns = tuple(a["column"] for a in aggregation["aggregation"])
        pair = aggregation["columns"].index("count_users_overlap")
        share = aggregation["columns"].index("share_in_overlap")
        for row in aggregation["rows"]:
            pairs[columns, tuple(row[:len(columns)])] = (row[pair], row[share])
    expected = {(("interest",), ("sports",)): (3, 1.0), (("age",), ("18-24",)): (3, 1.0),
                (("gender",), ("m",)): (2, 0.667), (("gender",), ("f",)): (1, 0.333)}
    assert {key: pairs.get(key) for key in expected} == expected


# ---------------------------------------------------------------- training data


def _training_rows(spark, kx, tmp_path, embeddings_rows, as_given=False):
    """The training table and index built from the given (user_id, scope, e0, e1) rows (stored as
    given, a NaN kept, with `as_given`)."""
    score_users = kx("score_users")
    users = sorted({row[0] for row in embeddings_rows})
    if as_given:
        embeddings = str(tmp_path / "embeddings")
        spark.createDataFrame(embeddings_rows, "user_id string, scope string, e0 double, e1 double").write.parquet(
            embeddings)
    else:
        embeddings = _parquet(spark, tmp_path, "embeddings", embeddings_rows, ["user_id", "scope", "e0", "e1"])
    _prepare(spark, kx, tmp_path, embeddings, users)
    index, training = score_users.load_training_data(str(tmp_path / "training"))
    table = training.dataset.to_table()
    values = kx("stored_embeddings").feature_rows(table, index["feature_columns"])
    keys = zip(table.column("user_id").to_pylist(), table.column("scope").to_pylist())
    return index, {key: tuple(row) for key, row in zip(keys, values.tolist())}


def _prepare(spark, kx, tmp_path, embeddings, users):
    """The relevant users and the training data of the stored embeddings at `embeddings` (of
    the given users, the first the one seed user) written under tmp_path."""
    relevant_users, score_users = kx("relevant_users"), kx("score_users")
    matching = _parquet(spark, tmp_path, "matching", [(u, "m" + u) for u in users], ["user_id", "matching_id"])
    overlap = _parquet(spark, tmp_path, "overlap", [(users[0], "shoes", "m" + users[0])],
                       ["user_id", "audience_type", "matching_id"])
    _uploads(tmp_path, ["shoes"])
    (tmp_path / "relevant").mkdir()
    relevant_users.compute_relevant_users(str(tmp_path / "tmp"), str(tmp_path / "relevant"), spark,
                                          embeddings_path=embeddings)
    (tmp_path / "training").mkdir()
    score_users.prepare_training_data(str(tmp_path / "tmp"), str(tmp_path / "training"), spark,
                                      str(tmp_path / "relevant" / "relevant_users.parquet"), matching, overlap,
                                      embeddings_file=embeddings)


@pytest.mark.parametrize("rows,scopes", [
    # every scope missing: all users train and score together in NO_SCOPE, embeddings kept
    ([("u1", None, 1.0, 2.0), ("u2", None, 3.0, 4.0)], ["NO_SCOPE"]),
    # missing next to named scopes: no failure sorting the scopes, nothing lost
    ([("u1", None, 1.0, 2.0), ("u2", "web", 3.0, 4.0), ("u1", "web", 5.0, 6.0)], ["NO_SCOPE", "web"]),
])
def test_a_missing_scope_is_no_scope(spark, kx, tmp_path, rows, scopes):
    index, table = _training_rows(spark, kx, tmp_path, rows)
    assert index["scopes"] == scopes
    assert table == {(u, s or "NO_SCOPE"): (e0, e1) for u, s, e0, e1 in rows}
    dataset = kx("score_users").load_training_data(str(tmp_path / "training"))[1].dataset
    batched = [len(b) for s in scopes for b in kx("score_users").scope_batches(dataset, s, ["user_id"], False)]
    assert sum(batched) == len(rows)


def test_duplicate_embeddings_pick_the_same_row_whatever_the_input_order(spark, kx, tmp_path):
    rows = [("u1", "web", 5.0, 0.0), ("u1", "web", 1.0, 9.0), ("u1", "web", 1.0, 3.0), ("u2", "web", 2.0, 2.0)]
    picked = []
    for i, order in enumerate([rows, rows[::-1], rows[1:] + rows[:1]]):
        picked.append(_training_rows(spark, kx, tmp_path / str(i), order)[1])
    assert picked[0] == picked[1] == picked[2] == {("u1", "web"): (1.0, 3.0), ("u2", "web"): (2.0, 2.0)}


def test_duplicate_embeddings_of_missing_values_and_nans_pick_in_value_order(spark, kx, tmp_path):
    """Of duplicates, the first in the order of the values, a missing value before any value and
    a NaN after every value; the picked row's missing values and NaNs are then read as 0."""
    nan = float("nan")
    rows = [("u1", "web", 1.0, nan), ("u1", "web", 1.0, None), ("u1", "web", 1.0, -1.0),
            ("u2", "web", 2.0, nan), ("u2", "web", 2.0, 5.0), ("u3", "web", -3.0, 1.0), ("u3", "web", None, 9.0),
            ("u4", "web", nan, nan), ("u4", "web", nan, 4.0)]
    picked = [_training_rows(spark, kx, tmp_path / str(i), order, as_given=True)[1]
              for i, order in enumerate([rows, rows[::-1]])]
    assert picked[0] == picked[1] == {("u1", "web"): (1.0, 0.0), ("u2", "web"): (2.0, 5.0),
                                      ("u3", "web"): (0.0, 9.0), ("u4", "web"): (0.0, 4.0)}


@pytest.mark.parametrize("lists", [
    [[1.0, 2.0], [3.0, 4.0, 5.0]],  # a longer list after the first
    [[1.0, 2.0], [3.0]],  # a shorter one
    [[1.0, 2.0], None],  # a missing one
])
def test_stored_embeddings_of_unequal_widths_are_refused_and_nothing_written(spark, kx, tmp_path, lists):
    """The width of the stored lists is the first row's; a row of any other width, or of no
    list, refuses the training data with the width named, and nothing is written."""
    embeddings = str(tmp_path / "embeddings")
    rows = [("u0", "web", lists[0]), ("u1", "web", lists[1]), ("u2", "web", [0.0, 0.0])]
    spark.createDataFrame(rows, "user_id string, scope string, embedding array<double>").coalesce(1).write.parquet(
        embeddings)
    with pytest.raises(kx("error").MediaDcrError) as refused:
        _prepare(spark, kx, tmp_path, embeddings, ["u0", "u1", "u2"])
    assert refused.value.safe_str() == "The stored embeddings do not all hold 2 values"
    assert not list((tmp_path / "training").iterdir())


# ---------------------------------------------------------------- hold-out and evaluation


def _two_scopes(tmp_path, score_users, n=1500):
    """The training table of n users in the scopes "app" and "web", a third of them seed users;
    e0 carries the label; every tenth user is not matchable."""
    rng = np.random.default_rng(3)
    label = (rng.random(n) < 0.3).astype(int)
    frames = [pd.DataFrame({"user_id": [f"u{i:05d}" for i in range(n)], "scope": scope,
                            "matchable": [int(i % 10 != 0) for i in range(n)],
                            "at_0": label, "e0": rng.normal(size=n) + 2 * label, "e1": rng.normal(size=n)})
              for scope in ("app", "web")]
    frame = pd.concat(frames)
    path = tmp_path / "training.parquet"
    frame.drop(columns=["at_0"]).to_parquet(path, index=False)
    return training_table(score_users, path, frame)


def test_held_out_users_are_the_same_in_every_scope(kx, tmp_path):
    score_users = kx("score_users")
    n = 1500
    dataset = _two_scopes(tmp_path, score_users, n)
    secret = bytes.fromhex("0a1b2c3d" * 8)
    draws = score_users.TrainingDraws(secret, None, score_users.ModelType.LOGIT)
    held = {}
    for scope in ("app", "web"):
        model, evaluator, test = score_users.train_scope(dataset, scope, "at_0", ["e0", "e1"],
                                                         score_users.ModelType.LOGIT, draws, True,
                                                         folds=score_users.fold_key(secret, None))
        assert model is not None and evaluator is not None
        held[scope] = set(test["user_id"])
    assert held["app"] == held["web"]
    assert 0.1 * n < len(held["app"]) < 0.3 * n
    # The seed users' hash is keyed with a draw from the secret and the type's request key, the
    # other users' with the secret alone: another secret holds out other users, as many; another
    # upload (one more id) other seed users and the same other users; the same upload the same.
    ids = pd.Series([f"u{i:05d}" for i in range(n)])
    seeds = ids.isin(set(dataset.seeds["at_0"].to_pylist())).to_numpy()
    privacy = kx("privacy")
    keys = [(secret, None), (bytes.fromhex("ffeeddcc" * 8), None), (secret, privacy.GroupDigest(12345, 400)),
            (secret, privacy.GroupDigest(12346, 401))]
    first, *others = (set(ids[score_users.held_out(ids, seeds, *key)]) for key in keys)
    assert held["app"] <= first
    assert all(other != first and abs(len(other) - len(first)) < 0.05 * n for other in others)
    assert len({frozenset(other) for other in others}) == 3
    assert set(ids[score_users.held_out(ids, seeds, *keys[2])]) == others[1]
    not_seeds = set(ids[~seeds])
    assert first & not_seeds == others[1] & not_seeds == others[2] & not_seeds != others[0] & not_seeds
    assert first - not_seeds != others[1] - not_seeds != others[2] - not_seeds


@pytest.mark.parametrize("seed_users", [110, 1000])
def test_evaluation_takes_no_user_from_the_audience_model(kx, tmp_path, seed_users):
    """With evaluation on, the audience is the one scored without it: a seed of 110 users, just
    over the minimum of 100, keeps its model (a fifth held out used to leave too few to train
    on) and its quality, over some 22 held-out seed users, is withheld; a larger seed's
    held-out users are scored by a model that never learned them."""
    score_users, model_quality = kx("score_users"), kx("model_quality")
    # Enough users that the larger seed's held-out users hold over 150 of each kind.
    n = 3000
    rng = np.random.default_rng(5)
    label = np.zeros(n, dtype=int)
    label[rng.choice(n, size=seed_users, replace=False)] = 1
    path = tmp_path / "seed.parquet"
    frame = pd.DataFrame({"user_id": [f"u{i:05d}" for i in range(n)], "scope": "app", "matchable": 1, "at_0": label,
                          "e0": rng.normal(size=n) + 2 * label, "e1": rng.normal(size=n)})
    frame.to_parquet(path, index=False)
    dataset = training_table(score_users, path, frame)
    noise = kx("privacy").FigureNoise(secret=bytes.fromhex("0a1b2c3d" * 8))
    runs = {}
    for name, post in (("evaluated", ["ROC_CURVE"]), ("plain", [])):
        evaluation = model_quality.ModelEvaluationConfig.from_json({"preScopeMerge": [], "postScopeMerge": post})
        runs[name] = score_users.score_audience_type(dataset, ["app"], "at_0", ["e0", "e1"],
                                                     score_users.ModelType.LOGIT, evaluation, noise)
    assert runs["evaluated"] is not None and runs["plain"] is not None
    merged, quality, held_scores = runs["evaluated"]
    pd.testing.assert_frame_equal(merged, runs["plain"][0])
    if seed_users < 125:
        assert quality["post_merge"]["roc_curve"]["data"] is None and score_users.quality_hidden(quality)
        return
    ids = pd.Series([f"u{i:05d}" for i in range(n)])
    held = set(ids[score_users.held_out(ids, label == 1, noise.secret, None)])
    assert len(held_scores) == len(held)
    audience_scores = merged[merged["user_id"].isin(held)]["score"].to_numpy()
    assert not np.allclose(np.sort(held_scores["score"].to_numpy()), np.sort(audience_scores))
    assert quality["post_merge"]["roc_curve"]["data"]["auc"] > 0.75


def test_merged_scores_and_post_merge_evaluation(kx, tmp_path):
    score_users, model_quality = kx("score_users"), kx("model_quality")
    # Enough users that over 150 seed and 150 other users are held out: the quality is shown.
    n = 4000
    dataset = _two_scopes(tmp_path, score_users, n)
    evaluation = model_quality.ModelEvaluationConfig.from_json(
        {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE", "DISTANCE_TO_EMBEDDING"]})
    noise = kx("privacy").FigureNoise(secret=bytes.fromhex("0a1b2c3d" * 8))
    merged, quality, held_scores = score_users.score_audience_type(dataset, ["app", "web"], "at_0", ["e0", "e1"],
                                                                   score_users.ModelType.LOGIT, evaluation, noise)
    assert list(merged.columns) == ["user_id", "score", "in_overlap"]
    assert len(merged) == merged["user_id"].nunique() == n
    # Ranked best first by the scores as every ranking reads them (rounded to the rank step, so
    # that a score one seed moves within a step moves nobody); within a step by the tie keys.
    assert pd.Series(kx("privacy").ranking_scores(merged["score"])).is_monotonic_decreasing
    # The held-out users are the matchable users chosen by their id, whatever the scope.
    ids = pd.Series([f"u{i:05d}" for i in range(n)])
    seeds = ids.isin(set(dataset.seeds["at_0"].to_pylist())).to_numpy()
    held = ids[score_users.held_out(ids, seeds, noise.secret, None) & (np.arange(n) % 10 != 0)]
    # Counts of held-out users are published with noise (scale 10) drawn for the group's key,
    # each scope's and the merged list's their own.
    sizes = [p["data"]["test_set_size"] for p in quality["pre_merge"]["roc_curve"]]
    post = quality["post_merge"]
    assert all(size == pytest.approx(len(held), abs=60) for size in sizes + [post["roc_curve"]["data"]["test_set_size"]])
    labels = merged.set_index("user_id")["in_overlap"]
    assert int(labels[held].sum()) >= 150
    assert post["roc_curve"]["data"]["test_set_positive_examples_size"] == pytest.approx(int(labels[held].sum()),
                                                                                         abs=60)
    assert post["roc_curve"]["data"]["auc"] > 0.75
    # Rates are published to hundredths.
    rates = [post["roc_curve"]["data"]["auc"], *post["roc_curve"]["data"]["fpr"], *post["roc_curve"]["data"]["tpr"]]
    assert all(round(v, 2) == v for v in rates)
    # The held-out scores kept for the curve's points per reach are those the curve was drawn from.
    from sklearn.metrics import roc_auc_score

    # The AUC is rounded to the step the held-out counts admit (hundredths from about 300 of
    # each kind on).
    assert len(held_scores) == len(held)
    # The merged others' noisy count sums a draw of each evaluated home scope and the type's
    # draw of its seeds among them.
    positives = int(held_scores["in_overlap"].sum())
    others = dataset.held_out_others(noise.secret)
    count = kx("privacy").noisy_merged_others(noise, {scope: others.home[scope] for scope in ("app", "web")},
                                              sum(others.home_seeds.get(("at_0", scope), 0) for scope in ("app", "web")),
                                              None)
    assert count == pytest.approx(len(held_scores) - positives, abs=60)
    step = kx("quality_figures").rate_step(noise, None, positives, count, 3)
    assert roc_auc_score(held_scores["in_overlap"], held_scores["score"]) == pytest.approx(
        post["roc_curve"]["data"]["auc"], abs=step / 2 + 0.0001)
    distance = post["distance_to_embedding"]["data"]
    assert len(distance["rolling_full"]) == len(distance["rolling_hundred"]) == 100


def test_model_quality_lists_every_type_and_hides_a_seed_under_the_minimum(kx, tmp_path, monkeypatch):
    """"small" (140 seed users) gets a model but its seed's noisy size is under 150, so it is
    not offered: its quality is null, as that of "nobody" (no seed user, no model), and every
    type is listed. Publishing it, or leaving "nobody" out, would tell what the offers do not."""
    score_users, model_quality = kx("score_users"), kx("model_quality")
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d" * 8)
    rng = np.random.default_rng(4)
    n = 4000
    big = (rng.random(n) < 0.3).astype(int)
    small = np.zeros(n, dtype=int)
    small[rng.choice(n, size=140, replace=False)] = 1
    frames = [pd.DataFrame({"user_id": [f"u{i:05d}" for i in range(n)], "scope": scope, "matchable": 1,
                            "at_0": big, "at_1": small, "at_2": 0, "e0": rng.normal(size=n) + 2 * big + 2 * small,
                            "e1": rng.normal(size=n)}) for scope in ("app", "web")]
    training = write_training(
        tmp_path / "training", pd.concat(frames), feature_columns=["e0", "e1"], scopes=["app", "web"],
        total_num_users_across_scopes=n,
        audience_type_columns=[{"full_name": name, "one_hot_column": f"at_{number}", "number": number,
                                "upload": {"total": str(number), "members": 1000}}
                               for number, name in enumerate(["big", "small", "nobody"])])
    evaluation = model_quality.ModelEvaluationConfig.from_json({"preScopeMerge": [], "postScopeMerge": ["ROC_CURVE"]})
    score_users.score_users(output_dir=str(tmp_path), training_data_dir_path=str(training),
                            model_evaluation_config=evaluation, model_types=[score_users.ModelType.LOGIT])
    scored = json.loads((tmp_path / "scored_users.json").read_text())["scored_users"]
    assert [e["audience_type"] for e in scored] == ["big", "small"]  # "small" got a model
    score_users.retrieve_model_quality_report(output_dir=str(tmp_path), scored_users_dir=str(tmp_path))
    report = json.loads((tmp_path / "model_quality.json").read_text())["reports_by_model"]
    assert [m["model_name"] for m in report] == ["LOGIT"]
    quality = {r["audience_type"]: r["model_quality"] for r in report[0]["reports_by_audience"]}
    assert list(quality) == ["big", "small", "nobody"]
    assert quality["small"] is None and quality["nobody"] is None
    assert quality["big"]["post_merge"]["roc_curve"]["data"]["auc"] > 0.75


def _one_hot_training(folder, upload_total: str):
    """Training data of 1,200 users of one scope with three 0/1 features (eight distinct rows, so
    users tie on their score in groups), one type whose seed leans on the first feature, and its
    upload digest `upload_total` (the digest of the ids uploaded for it)."""
    rng = np.random.default_rng(13)
    n = 1200
    x = rng.integers(0, 2, size=(n, 3))
    label = (rng.random(n) < 0.2 + 0.4 * x[:, 0]).astype(int)
    frame = pd.DataFrame({"user_id": [f"u{i:05d}" for i in range(n)], "scope": "NO_SCOPE", "matchable": 1,
                          "at_0": label, "s_0": x[:, 0], "s_1": x[:, 1], "s_2": x[:, 2]})
    write_training(folder, frame, feature_columns=["s_0", "s_1", "s_2"], scopes=["NO_SCOPE"],
                   total_num_users_across_scopes=n,
                   audience_type_columns=[{"full_name": "shoes", "one_hot_column": "at_0", "number": 0,
                                           "upload": {"total": upload_total, "members": int(label.sum()) + 1}}])


def test_training_is_drawn_from_the_secret_and_the_upload(kx, tmp_path, monkeypatch):
    """The same upload scores every user the same and lists them in the same order; an upload of
    other ids (one more that matches nobody: the same matched users, another digest) or another
    secret trains on other balancing samples, so the scores move, and users tied on their score
    come in another order (by a hash of their id keyed with the draw, not by their id). A
    scoring reads the secret even without an evaluation, and fails closed without it."""
    score_users = kx("score_users")
    runs = {}
    for name, upload, secret in (("first", "11", "0a1b2c3d"), ("again", "11", "0a1b2c3d"),
                                 ("other_upload", "12", "0a1b2c3d"), ("other_secret", "11", "ffeeddcc")):
        monkeypatch.setenv("RESULT_HASH_HASH", secret * 8)
        _one_hot_training(tmp_path / f"training_{name}", upload)
        (tmp_path / name).mkdir()
        score_users.score_users(output_dir=str(tmp_path / name), training_data_dir_path=str(tmp_path / f"training_{name}"),
                                model_types=[score_users.ModelType.XGB], top_x_ratio=1.0)
        runs[name] = pd.read_csv(tmp_path / name / "scored-users_xgb_audience-0.csv", header=None,
                                 names=["user_id", "score", "in_overlap"])
    pd.testing.assert_frame_equal(runs["first"], runs["again"])
    first = runs["first"]
    tied = first[first["score"] == first["score"].mode()[0]]["user_id"].tolist()
    assert len(tied) > 100
    for name in ("other_upload", "other_secret"):
        other = runs[name].set_index("user_id")
        assert not np.allclose(other.loc[first["user_id"], "score"].to_numpy(), first["score"].to_numpy()), name
        order = [u for u in runs[name]["user_id"] if u in set(tied)]
        assert sorted(order) == sorted(tied) and order != tied, name
    monkeypatch.delenv("RESULT_HASH_HASH")
    (tmp_path / "no_secret").mkdir()
    with pytest.raises(kx("error").MediaDcrError) as raised:
        score_users.score_users(output_dir=str(tmp_path / "no_secret"),
                                training_data_dir_path=str(tmp_path / "training_first"))
    assert raised.value.safe_str() == kx("privacy").SECRET_MISSING
    assert not list((tmp_path / "no_secret").iterdir())


@pytest.mark.parametrize("features", [None, np.zeros((4, 0))])
def test_distance_without_embeddings_is_reported_not_computed(kx, features):
    model_quality = kx("model_quality")
    config = model_quality.ModelEvaluationConfig.from_json(
        {"preScopeMerge": [], "postScopeMerge": ["ROC_CURVE", "DISTANCE_TO_EMBEDDING"]})
    results = dict(model_quality.calculate_quality_for_model(np.array([0, 1, 0, 1]), np.array([.1, .9, .2, .8]),
                                                             config.post_scope_merge, features, np.arange(4)))
    assert results["roc_curve"]["data"]["auc"] == 1.0
    distance = results["distance_to_embedding"]["data"]
    assert distance["rolling_full"] == distance["rolling_hundred"] == []
    assert distance["not_computed"]
    with_embeddings = dict(model_quality.calculate_quality_for_model(
        np.array([0, 1]), np.array([.1, .9]), config.post_scope_merge, np.array([[0.0], [1.0]]), np.arange(2)))
    assert "not_computed" not in with_embeddings["distance_to_embedding"]["data"]


# ---------------------------------------------------------------- data-lab statistics


def _statistics(tmp_path, version, frames):
    root, staging, mounts = tmp_path / "node", tmp_path / "datasets", {}
    config = {key: None for key in CONFIG_KEYS.values()}
    for kind, frame in frames.items():
        (staging / kind).mkdir(parents=True)
        frame.to_parquet(staging / kind / "dataset.parquet", index=False)
        mounts[kind] = staging / kind
        config[CONFIG_KEYS[kind]] = {"path": f"{root}/input/{kind}/dataset.parquet"}
    mounts["datalab_config.json"] = json.dumps(config)
    script, archive = STATISTICS[version]
    result = run_script(root, script, "publisher_data_statistics.py", archive, mounts,
                        {"STAND_IN_SPARK_LOG": str(tmp_path / "spark.log")})
    assert result.code == 0, result.stderr
    return result.json("statistics.json")


def _users(ids):
    return pd.DataFrame([(u, "m" + str(u)) for u in ids], columns=["user_id", "matching_id"])


@pytest.mark.parametrize("version", ["v3", "v5"])
def test_a_user_with_two_demographic_rows_is_in_one_group(spark, tmp_path, version):
    demographics = pd.DataFrame([("u1", "18-24", "f"), ("u1", "25-34", "m"), ("u2", "25-34", "m"),
                                 ("u3", "25-34", "f")], columns=["user_id", "age", "gender"])
    segments = pd.DataFrame([("u1", "a"), ("u2", "b"), ("u3", "a")], columns=["user_id", "segment"])
    result = _statistics(tmp_path, version, {"matching": _users(["u1", "u2", "u3"]), "segments": segments,
                                             "demographics": demographics})
    shares = result["demographics_distributions"]
    assert {key: value[0] for key, value in shares.items()} == pytest.approx(
        {"18-24||f": 1 / 3, "25-34||m": 1 / 3, "25-34||f": 1 / 3})
    assert sum(value[1] for value in shares.values()) == pytest.approx(1.0)


@pytest.mark.parametrize("column,frames,finding", [
    ("segment", lambda: {"segments": pd.DataFrame([("u1", "a"), ("u2", None)], columns=["user_id", "segment"])},
     "The segments dataset holds 1 distinct segments; at least 2 are needed"),
    ("gender", lambda: {"segments": pd.DataFrame([("u1", "a"), ("u2", "b")], columns=["user_id", "segment"]),
                        "demographics": pd.DataFrame([("u1", "18", f"g{i}") for i in range(10)] + [("u2", "18", None)],
                                                     columns=["user_id", "age", "gender"])}, None),
])
def test_a_missing_value_is_not_a_distinct_value(spark, tmp_path, column, frames, finding):
    result = _statistics(tmp_path, "v5", {"matching": _users(["u1", "u2"]), **frames()})
    assert result["errors"] == ([finding] if finding else [])


def test_v3_statistics_do_not_count_a_missing_user_id(spark, tmp_path):
    matching = pd.DataFrame([("u1", "m1"), ("u2", "m2"), (None, "m3")], columns=["user_id", "matching_id"])
    segments = pd.DataFrame([("u1", "a"), ("u2", "b"), (None, "a")], columns=["user_id", "segment"])
    result = _statistics(tmp_path, "v3", {"matching": matching, "segments": segments})
    assert result["original_number_of_unique_users"] == {"matching": 2, "segments": 2, "all": 2}
    assert result["filtered_number_of_unique_users"] == {"matching": 2, "segments": 2, "all": 2}


# ---------------------------------------------------------------- embeddings ingestion


def test_unreadable_embedding_values_are_missing_and_counted(spark, kx, tmp_path):
    """Texts that are no number, NaN, infinities and empty fields are stored as 0.0 and counted
    in "report.json" (they used to be stored silently)."""
    csv_path = tmp_path / "embeddings.csv"
    csv_path.write_text("u1,web,0.5,abc\nu2,web,nan,1.5\nu3,,inf,-Infinity\nu4,app,,2\nu5,app,1e3,-2\n")
    out = tmp_path / "out"
    out.mkdir()
    kx("ingest").ingest_embeddings(output_dir=str(out), csv_path=str(csv_path), ss=spark, temp_dir=str(tmp_path / "t"))
    report = json.loads((out / "report.json").read_text())
    assert report == {"embeddings": {"num_ingested_rows": 5, "num_missing_values": 1, "num_unreadable_values": 4,
                                     "rows_with_empty_id": 0}}
    table = pd.read_parquet(out / "embeddings.parquet").sort_values("user_id")
    values = kx("stored_embeddings").feature_rows(table, ["e0", "e1"])
    assert values.tolist() == [[0.5, 0.0], [0.0, 1.5], [0.0, 0.0], [0.0, 2.0], [1000.0, -2.0]]

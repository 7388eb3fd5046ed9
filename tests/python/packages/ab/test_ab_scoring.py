"""Lookalike training data, model evaluation, insights shares and overlap sizes of the AB
media package on small fixtures counted by hand."""
import importlib.util
import json

import numpy as np
import pandas as pd
import pytest
from ab_modules import overlap_metadata, record_request, with_request_keys, write_training_index


def _parquet(folder, name, frame):
    path = folder / name
    frame.to_parquet(path, index=False)
    return str(path)


def _prepare(ab, spark, folder, segments=None, embeddings=None, users=None):
    """Training data of the fixture's users in `folder`; the paths it was made from."""
    folder.mkdir(parents=True, exist_ok=True)
    users = users or sorted(set((segments or {}).keys()) | {u for u, _, _ in (embeddings or [])})
    relevant = _parquet(folder, "relevant.parquet", pd.DataFrame({"user_id": users, "scope": None}))
    segments_path = embeddings_path = None
    if segments is not None:
        rows = [(u, s) for u, values in segments.items() for s in values]
        segments_path = _parquet(folder, "segments.parquet", pd.DataFrame(rows, columns=["user_id", "segment"]))
    if embeddings is not None:
        frame = pd.DataFrame([(u, s, *v) for u, s, v in embeddings], columns=["user_id", "scope", "e0", "e1"])
        embeddings_path = _parquet(folder, "embeddings.parquet", frame)
    training = folder / "training"
    training.mkdir()
    ab["score_users"].prepare_training_data(
        temp_dir=str(folder / "scratch"), output_dir=str(training), ss=spark, relevant_users_path=relevant,
        segments_file=segments_path, matching_file=relevant, embeddings_file=embeddings_path,
        demographics_file=None, overlap_dir=str(folder))
    return training


def test_training_data_holds_one_embedding_per_user_and_sparse_one_hot_features(ab, spark, tmp_path):
    """u1 has two scopes, stored "b" first: its embedding is that of scope "a" whatever the
    order of the rows. A zero embedding value stays a stored value of the matrix."""
    embeddings = [("u1", "b", (9.0, 9.0)), ("u1", "a", (1.0, 0.0)), ("u2", "x", (0.0, 2.0)),
                  ("u3", None, (3.0, 3.0)), ("u3", "c", (4.0, 4.0))]
    segments = {"u1": ["sports", "music"], "u2": ["music"], "u3": []}
    training = _prepare(ab, spark, tmp_path, segments=segments, embeddings=embeddings, users=["u1", "u2", "u3"])
    table, features, x = ab["score_users"]._training_table(str(training))
    assert features == ["e0", "e1", "s_0", "s_1"]  # music, sports
    assert table["user_id"].tolist() == ["u1", "u2", "u3"]
    assert x.toarray().tolist() == [[1.0, 0.0, 1.0, 1.0], [0.0, 2.0, 1.0, 0.0], [4.0, 4.0, 0.0, 0.0]]
    # Every embedding value is stored (zeros too), one-hot values only where a user holds them.
    assert x.nnz == 3 * 2 + 3


def overlap_of(folder, users, audience_type="t"):
    """An overlap output of one type holding `users`, with the type's request key recorded."""
    folder.mkdir(parents=True, exist_ok=True)
    pd.DataFrame({"user_id": users, "audience_type": audience_type}).to_parquet(folder / "overlap.parquet", index=False)
    (folder / "overlap.metadata.json").write_text(overlap_metadata(with_request_keys({audience_type: {
        "advertiser_count": len(users), "overlap_count": len(users)}})))
    return folder


@pytest.mark.parametrize("distinct,message", [
    (600, None),  # more than the former limit of 512, fewer than the data checks accept
    (5001, "Too many distinct attribute values for lookalike training"),
])
def test_segments_up_to_the_data_check_limit_can_be_learned(ab, spark, tmp_path, monkeypatch, distinct, message):
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    users = [f"u{i:04d}" for i in range(distinct)]
    # Users 0..199 also hold segment "z_seed" and are the seed audience.
    segments = {u: [f"seg{i:04d}"] + (["z_seed"] if i < 200 else []) for i, u in enumerate(users)}
    module = ab["score_users"]
    if message is not None:
        with pytest.raises(module.MediaDcrError) as raised:
            _prepare(ab, spark, tmp_path, segments=segments)
        assert raised.value.safe_str() == message
        return
    training = _prepare(ab, spark, tmp_path, segments=segments)
    seed = _parquet(tmp_path, "seed.parquet", pd.DataFrame({"user_id": users[:200]}))
    record_request(tmp_path)
    out = tmp_path / "scored"
    out.mkdir()
    assert module.score_users(output_dir=str(out), ss=spark, seed_audience_path=seed,
                              training_data_dir_path=str(training)) == distinct
    scored = pd.read_parquet(out / "scored_users.parquet").set_index("user_id")
    # The planted segment carries the seed: its users score above the others.
    assert scored.loc[users[:200], "score"].min() > scored.loc[users[200:], "score"].max()


# Under the secret below, the draws of the type "big" hold out rows 5 and 8.
EVALUATION_USERS = [f"u{i:02d}" for i in range(15)]
EVALUATION_SECRET = "000001d1"


def type_key(overlap_dir, audience_type) -> bytes:
    """The request key the overlap recorded for the type."""
    return bytes.fromhex(json.loads((overlap_dir / "overlap.metadata.json").read_text())["audiences"][audience_type][
        "request_key"])


def evaluation_noise(module, overlap_dir, training):
    """The noise of an evaluation: the secret bound to the publisher's data it reads."""
    return module.FigureNoise(data=module.evaluation_data(str(overlap_dir), str(training)))


def held_out_counts(module, sample_limit, overlap_dir, training, audience_type, seeds, fold_users, fold_seeds):
    """The noisy counts of held-out seed users and other users as an evaluation publishes them,
    per limit of the sample the model learned from (None for every model that learned from all
    users, which hold out the same users): the seed users' keyed by the type's upload; the other
    users' the `fold_users` users of the others' fold the table holds, drawn for the publisher's
    data and the limit alone, less the type's `fold_seeds` seed users among them."""
    key = type_key(overlap_dir, audience_type)
    noise = evaluation_noise(module, overlap_dir, training)
    return (noise.count(module.TEST_SEED_FIGURE, module.RequestKey(key, "held_out", sample_limit), seeds),
            module.noisy_held_out_others(noise, fold_users, fold_seeds, key, sample_limit))


@pytest.fixture(scope="module")
def evaluation(ab, spark, tmp_path_factory):
    """Fifteen users with embeddings (the seed of "big" far from the others), and an overlap
    of the type "big" (users 0 to 5) and the type "lone" (one user)."""
    folder = tmp_path_factory.mktemp("ab_evaluation")
    embeddings = [(u, "s", (10.0 + i, 10.0) if i < 6 else (float(i), 0.0)) for i, u in enumerate(EVALUATION_USERS)]
    training = _prepare(ab, spark, folder, embeddings=embeddings)
    overlap = pd.DataFrame({"user_id": EVALUATION_USERS[:6] + ["u14"], "audience_type": ["big"] * 6 + ["lone"],
                            "matching_id": [f"m{i}" for i in range(7)]})
    (folder / "overlap").mkdir()
    overlap.to_parquet(folder / "overlap" / "overlap.parquet", index=False)
    (folder / "overlap" / "overlap.metadata.json").write_text(overlap_metadata(with_request_keys(
        {"big": {"advertiser_count": 6, "overlap_count": 6}, "lone": {"advertiser_count": 1, "overlap_count": 1}})))
    quality = ab["model_quality"]
    evaluations = quality.ModelEvaluationConfig(post_scope_merge=[quality.ModelEvaluationRocCurve(),
                                                                  quality.ModelEvaluationDistanceToEmbedding()])
    out = folder / "evaluation"
    out.mkdir()
    model_types = ["XGB", "LOGIT", "KNN"]
    measured = []  # (held-out labels, scores) of each evaluation, in the order the kinds learn
    module = ab["score_users"]
    quality = module._quality

    def recorded(table, features, scores, labels, *rest, **kwargs):
        measured.append((np.asarray(labels), np.asarray(scores)))
        return quality(table, features, scores, labels, *rest, **kwargs)

    with pytest.MonkeyPatch.context() as patch:
        # Counted by hand on a few users: every count is shown, however small.
        patch.setattr(module, "shown", lambda count, minimum: True)
        patch.setattr(module, "_quality", recorded)
        patch.setenv("RESULT_HASH_HASH", EVALUATION_SECRET)
        report = module.score_users_for_model_evaluation(
            output_dir=str(out), ss=spark, overlap_dir=str(folder / "overlap"), training_data_dir_path=str(training),
            model_evaluation_config=evaluations, model_types=model_types)
    # Only "big" learns ("lone" is refused before its model), once a kind.
    assert len(measured) == len(model_types)
    return report, out, folder / "overlap", training, dict(zip(model_types, measured))


@pytest.mark.parametrize("model_type,auc", [
    # Five seed users: every node of every tree is reached by fewer than ten, so under the bound
    # on one seed's influence the boosted model gives every user one score.
    ("XGB", 0.5),
    # Thirteen training rows: no coefficient lies two standard errors from 0, so under the
    # bound on one seed's influence the linear model gives every user one score.
    ("LOGIT", 0.5),
    # The distances to the nearest seed and other users (as many as there are, under ten)
    # still rank the planted users first.
    ("KNN", 1.0),
])
def test_evaluation_records_an_unlearnable_type_as_null_and_measures_the_rest(ab, evaluation, monkeypatch,
                                                                             model_type, auc):
    report, out, overlap_dir, training, measured = evaluation
    module = ab["score_users"]
    monkeypatch.setenv("RESULT_HASH_HASH", EVALUATION_SECRET)
    assert json.loads((out / "model_quality.json").read_text()) == report
    assert report[model_type]["lone"] is None
    big = report[model_type]["big"]
    # The held-out rows 5 (a seed user) and 8, drawn for the type's upload: the curve and the
    # embedding distances of both.
    draws = module.TrainingDraws(evaluation_noise(module, overlap_dir, training).secret, type_key(overlap_dir, "big"))
    rows, held, counted = module._evaluation_split(np.array([int(i < 6) for i in range(15)]),
                                                   np.array(EVALUATION_USERS), module.ModelType(model_type), draws)
    assert rows is None and [EVALUATION_USERS[i] for i in np.flatnonzero(held)] == ["u05", "u08"]
    # No model type samples the fifteen users: each publishes the one draw of those counts.
    seeds, others = held_out_counts(module, None, overlap_dir, training, "big", 1, *counted)
    assert big["roc_curve"]["data"]["test_set_size"] == seeds + others
    assert big["roc_curve"]["data"]["test_set_positive_examples_size"] == seeds
    # The held-out users' exact area tells whether the kind learned (every user one score gives
    # 0.5); the published area is that under the published points, whose tied users are ranked
    # in their keyed order, so it follows the points and never the exact pairs.
    from sklearn.metrics import roc_auc_score
    labels, scores = measured[model_type]
    assert roc_auc_score(labels, scores) == auc
    data = big["roc_curve"]["data"]
    fpr, tpr = np.asarray(data["fpr"]), np.asarray(data["tpr"])
    assert data["auc"] == pytest.approx(float(np.sum(np.diff(fpr) * (tpr[1:] + tpr[:-1]) / 2)), abs=0.05)
    distances = big["distance_to_embedding"]["data"]
    assert len(distances["rolling_full"]) == len(distances["rolling_hundred"]) == 100
    # The held-out rows are at (15, 10) and (8, 0), their mean at (11.5, 5); all rows together
    # are at that mean, and the first row, the best scored (or the first of equal scores), is u05.
    assert distances["rolling_full"][0] == pytest.approx(np.hypot(3.5, 5.0))
    assert distances["rolling_full"][-1] == pytest.approx(0.0)


def test_model_quality_report_passes_nulls_through(ab, evaluation, tmp_path):
    report, out, _, _, _ = evaluation
    copied = ab["score_users"].retrieve_model_quality_report(output_dir=str(tmp_path), eval_dir=str(out))
    assert copied == report and json.loads((tmp_path / "model_quality.json").read_text())["KNN"]["lone"] is None


def test_insights_shares_count_users_not_matching_ids(ab, spark, tmp_path):
    """u1, u2 and u3 share the matching id m1 and the segment "a"; u4 has m2 and "b". All four
    are in the overlap of "t": "a" holds 3 of its 4 users, as it holds 3 of the 4 publisher users."""
    users = ["u1", "u2", "u3", "u4"]
    relevant = _parquet(tmp_path, "relevant.parquet", pd.DataFrame({"user_id": users}))
    segments = _parquet(tmp_path, "segments.parquet", pd.DataFrame({"user_id": users, "segment": list("aaab")}))
    overlap = _parquet(tmp_path, "overlap.parquet", pd.DataFrame(
        {"user_id": users, "audience_type": "t", "matching_id": ["m1", "m1", "m1", "m2"]}))
    # The overlap's record of its count of "t", which the insights read back as the type's size.
    (tmp_path / "overlap.metadata.json").write_text(overlap_metadata(
        {"t": {"advertiser_count": 2, "overlap_count": 4, "request_key": "a" * 64}}))
    ab["insights"].compute_data_insights(output_dir=str(tmp_path), ss=spark, segments_path=segments,
                                         relevant_users_path=relevant, overlap_path=overlap, add_noise=False,
                                         min_postmatch_postround_segment_size=0, min_overlap_size_in_statistics=0)
    result = json.loads((tmp_path / "segments.json").read_text())
    [audience] = result["audiences"]
    [interest] = audience["aggregations"]
    rows = {row[0]: row[1:] for row in interest["rows"]}
    # interest: affinity, share in overlap, share in the addressable audience, sizes.
    assert rows["a"][:3] == [1.0, 0.75, 0.75]
    assert rows["b"][:3] == [1.0, 0.25, 0.25]


def test_overlap_counts_distinct_advertiser_ids_and_leaves_no_working_files(ab, spark, tmp_path):
    """Advertiser rows: m1 three times, m2 and a row without id for "t"; only rows without id
    for "u". The advertiser sizes are the distinct ids: 2 and 0."""
    audiences = _parquet(tmp_path, "audiences.parquet", pd.DataFrame(
        {"matching_id": ["m1", "m1", "m1", "m2", None, None], "audience_type": ["t"] * 5 + ["u"]}))
    matching = _parquet(tmp_path, "matching.parquet",
                        pd.DataFrame({"user_id": ["u1", "u2"], "matching_id": ["m1", "m2"]}))
    out = tmp_path / "out"
    out.mkdir()
    entries = ab["overlap"].overlap_basic(audiences_path=audiences, matching_path=matching, output_dir=str(out),
                                          temp_dir=str(tmp_path / "scratch"), add_noise=False, ss=spark,
                                          min_overlap_size_in_statistics=0)
    assert {t: {k: v for k, v in entry.items() if k != "request_key"} for t, entry in entries.items()} == {
        "t": {"advertiser_count": 2, "overlap_count": 2}, "u": {"advertiser_count": 0, "overlap_count": 0}}
    # Written through the scratch folder: no checksum files of the writer in the output.
    assert all(p.name.startswith("part-") for p in (out / "overlap.parquet").iterdir())
    assert len(pd.read_parquet(out / "overlap.parquet")) == 2


@pytest.mark.parametrize("positives,rows,limit,want", [
    (100, 1000, 100, (100, 10)),  # the seed keeps its tenth
    (3, 1000, 100, (100, 2)),  # a rare seed keeps two users, so the model has some to learn from
    (995, 1000, 100, (100, 98)),  # as do the other users of a seed that holds nearly everyone
    (40, 80, 100, None),  # every row fits: no sample
])
def test_stratified_sample_keeps_the_seed_share(ab, positives, rows, limit, want):
    labels = np.zeros(rows, dtype=int)
    labels[np.random.default_rng(1).choice(rows, positives, replace=False)] = 1
    sample = ab["score_users"]._stratified_sample(labels, limit, np.random.default_rng(7))
    if want is None:
        assert sample is None
        return
    assert (len(sample), int(labels[sample].sum())) == want
    assert np.all(np.diff(sample) > 0)  # distinct positions in table order
    # Drawn from the generator given: the same draws give the same sample, others another.
    assert np.array_equal(sample, ab["score_users"]._stratified_sample(labels, limit, np.random.default_rng(7)))
    assert not np.array_equal(sample, ab["score_users"]._stratified_sample(labels, limit, np.random.default_rng(8)))


HOWSO_INSTALLED = importlib.util.find_spec("howso") is not None


@pytest.mark.parametrize("model_type", ["LOGIT", pytest.param("HOWSO", marks=pytest.mark.skipif(
    not HOWSO_INSTALLED, reason="howso-engine is not installed on this machine"))])
def test_only_howso_evaluates_a_sample_and_records_its_size(ab, spark, tmp_path, monkeypatch, model_type):
    """Sixty users, the seed (a third of them) marked by its embedding; with samples of at most
    thirty users, HOWSO learns from and is measured on thirty, a third of them seed users, and
    says so beside every evaluation; other models use every user and record no sample."""
    users = [f"u{i:02d}" for i in range(60)]
    embeddings = [(u, "s", (5.0 + i % 4, 1.0) if i % 3 == 0 else (float(i % 4), 0.0)) for i, u in enumerate(users)]
    training = _prepare(ab, spark, tmp_path, embeddings=embeddings)
    overlap_dir = overlap_of(tmp_path / "overlap", users[::3])
    module, quality = ab["score_users"], ab["model_quality"]
    monkeypatch.setattr(module, "HOWSO_MAX_ROWS", 30)
    # Counted by hand on a few users: every count is shown, however small.
    monkeypatch.setattr(module, "shown", lambda count, minimum: True)
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    evaluations = quality.ModelEvaluationConfig(post_scope_merge=[quality.ModelEvaluationRocCurve(),
                                                                  quality.ModelEvaluationDistanceToEmbedding()])
    out = tmp_path / "evaluation"
    out.mkdir()
    report = module.score_users_for_model_evaluation(
        output_dir=str(out), ss=spark, overlap_dir=str(tmp_path / "overlap"), training_data_dir_path=str(training),
        model_evaluation_config=evaluations, model_types=[model_type])
    assert json.loads((out / "model_quality.json").read_text()) == report
    result = report[model_type]["t"]
    roc = result["roc_curve"]["data"]
    # The sample and the held-out users as the draws of the type's upload give them.
    draws = module.TrainingDraws(evaluation_noise(module, overlap_dir, training).secret, type_key(overlap_dir, "t"))
    labels = np.array([int(i % 3 == 0) for i in range(60)])
    sample, held, (fold_users, fold_seeds) = module._evaluation_split(labels, np.array(users),
                                                                      module.ModelType(model_type), draws)
    if model_type == "HOWSO":
        assert [entry.get("sample_size") for entry in result.values()] == [30, 30]
        # Its other users are those of a sample of thirty drawn from the secret alone, the same
        # for another upload; its seed users as many as that sample holds, drawn for the upload.
        _, shared = module._evaluation_sample(labels, 30, draws)
        other = module._evaluation_sample(labels, 30, module.TrainingDraws(draws.secret, b"another upload"))
        assert len(sample) == 30 and labels[sample].sum() == labels[shared].sum()
        assert np.array_equal(sample[labels[sample] == 0], shared[labels[shared] == 0])
        assert np.array_equal(other[1], shared) and not np.array_equal(other[0], sample)
        held_out = sample[held]
        assert roc["auc"] > 0.8
    else:
        assert sample is None and all("sample_size" not in entry for entry in result.values())
        held_out = np.flatnonzero(held)
    # The counts are of the seed users and the other users held out: the users of the others'
    # fold that the model's rows judge, less the type's seed users among them, are its others.
    seeds = sum(1 for i in held_out if i % 3 == 0)
    assert fold_users - fold_seeds == len(held_out) - seeds
    noisy_seeds, noisy_others = held_out_counts(module, 30 if model_type == "HOWSO" else None, overlap_dir, training,
                                                "t", seeds, fold_users, fold_seeds)
    assert roc["test_set_size"] == noisy_seeds + noisy_others
    assert roc["test_set_positive_examples_size"] == noisy_seeds


@pytest.mark.skipif(not HOWSO_INSTALLED, reason="howso-engine is not installed on this machine")
def test_howso_models_break_ties_by_draws_of_the_secret_and_the_request(ab, tmp_path):
    """The HOWSO models of the scoring and the evaluation are built by `_model`: the moves that
    break the ties between equal rows come from the secret, the audience's request and the fold,
    so another request, secret or fold moves the rows otherwise, and the same ones alike."""
    module = ab["score_users"]
    rows = np.zeros((6, 3))

    def moves(secret, request, fold=0):
        model = module._model(module.ModelType.HOWSO, str(tmp_path), len(rows), module.TrainingDraws(secret, request),
                              fold)
        return ab["howso_model"]._without_ties(rows, model._ties)

    first = moves(b"\1" * 32, b"\2" * 32)
    assert np.array_equal(first, moves(b"\1" * 32, b"\2" * 32))
    for other in (moves(b"\1" * 32, b"\3" * 32), moves(b"\4" * 32, b"\2" * 32), moves(b"\1" * 32, b"\2" * 32, 1)):
        assert not np.array_equal(first, other)


@pytest.mark.skipif(not HOWSO_INSTALLED, reason="howso-engine is not installed on this machine")
def test_howso_evaluation_publishes_the_same_figures_twice(ab, tmp_path, monkeypatch):
    """500 users described by one-hot values alone (a segment, an age and a gender: 24 distinct
    rows, so most users lie at equal distances): two evaluations of one input under one secret
    publish the same quality, point for point."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(8)
    segment, age, gender = rng.integers(0, 4, 500), rng.integers(0, 3, 500), rng.integers(0, 2, 500)
    seed = (segment == 0) | ((segment == 1) & (age == 0)) | (rng.random(500) < 0.1)
    users = [f"u{i:03d}" for i in range(500)]
    training = tmp_path / "training"
    training.mkdir()
    one_hot = [[int(s), 4 + int(a), 7 + int(g)] for s, a, g in zip(segment, age, gender)]
    pq.write_table(pa.table({"user_id": users, "one_hot": pa.array(one_hot, pa.list_(pa.int32()))}),
                   training / "training_data.parquet")
    names = [f"s_{i}" for i in range(4)] + [f"age_{i}" for i in range(3)] + [f"gender_{i}" for i in range(2)]
    write_training_index(training, [], names)
    overlap = overlap_of(tmp_path / "overlap", [u for u, s in zip(users, seed) if s])
    module, quality = ab["score_users"], ab["model_quality"]
    # The fixture's held-out users are far fewer than the minimum: this test measures them anyway.
    monkeypatch.setattr(module, "MIN_AUDIENCE_SIZE", 2)
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d")
    reports = []
    for run in range(2):
        out = tmp_path / f"run{run}"
        out.mkdir()
        reports.append(module.score_users_for_model_evaluation(
            output_dir=str(out), ss=None, overlap_dir=str(overlap), training_data_dir_path=str(training),
            model_types=["HOWSO"], model_evaluation_config=quality.ModelEvaluationConfig(
                post_scope_merge=[quality.ModelEvaluationRocCurve()])))
    curve = reports[0]["HOWSO"]["t"]["roc_curve"]["data"]
    assert curve["auc"] > 0.7 and len(curve["tpr"]) > 3
    assert reports[1] == reports[0]


def test_boosted_and_linear_models_learn_with_keyed_row_weights(ab):
    """The gradient-boosted and linear models learn with row weights drawn for the audience's
    request (the same request the same weights, another request others, of mean 1), and the fit
    takes them; the nearest-neighbour model takes none. At its defaults such a model ignores its
    seed: without the weights an upload with one more id of nobody trained the same models."""
    module = ab["score_users"]
    draws = [module.TrainingDraws(b"\x07" * 32, key) for key in (b"a" * 32, b"a" * 32, b"b" * 32)]
    weights = [module._weights(module.ModelType.XGB, 2000, d, 3) for d in draws]
    assert np.array_equal(weights[0], weights[1]) and not np.array_equal(weights[0], weights[2])
    assert abs(weights[0].mean() - 1) < 0.05 and weights[0].std() > 0.3
    assert not np.array_equal(weights[0], module._weights(module.ModelType.LOGIT, 2000, draws[0], 3))
    assert module._weights(module.ModelType.KNN, 2000, draws[0], 3) is None

    class Recording:
        def fit(self, x, y, sample_weight=None):
            self.weights = sample_weight
            return self

        def predict_proba(self, x):
            return np.zeros((len(x), 2))

    model = Recording()
    module._scores(model, np.zeros((3, 1)), np.array([0, 1, 0]), np.zeros((2, 1)), weights[0][:3],
                   user_ids=np.array(["u0", "u1", "u2"]), draws=draws[0])
    assert np.array_equal(model.weights, weights[0][:3])


def test_held_out_rankings_take_every_part_of_their_key(ab, spark, tmp_path, monkeypatch):
    """The evaluation ranks a type's held-out users of equal score by the type's upload key and
    the purpose of the ranking (`tie_keys`): a ranking by their rows, or keyed without a part,
    ranks a tied block otherwise. 600 users of four distinct embeddings, half of them the type's
    (every held-out count shown, as in the fixture above)."""
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
    from tie_keys import TieKeys

    rng = np.random.default_rng(13)
    users = [f"u{i:04d}" for i in range(600)]
    label = rng.random(len(users)) < 0.5
    first = np.where(rng.random(len(users)) < 0.8, label, ~label)
    embeddings = [(u, "s", (float(f), float(rng.integers(0, 2)))) for u, f in zip(users, first)]
    training = _prepare(ab, spark, tmp_path, embeddings=embeddings)
    overlap = overlap_of(tmp_path / "overlap", [u for u, member in zip(users, label) if member], "big")
    module, quality = ab["score_users"], ab["model_quality"]
    monkeypatch.setattr(module, "shown", lambda count, minimum: True)
    monkeypatch.setenv("RESULT_HASH_HASH", EVALUATION_SECRET)
    ties = TieKeys(monkeypatch, "kx_ab_modules")
    ties.consumer(module, "_quality")
    out = tmp_path / "evaluation"
    out.mkdir()
    report = module.score_users_for_model_evaluation(
        output_dir=str(out), ss=spark, overlap_dir=str(overlap), training_data_dir_path=str(training),
        model_evaluation_config=quality.ModelEvaluationConfig(post_scope_merge=[quality.ModelEvaluationRocCurve()]),
        model_types=["LOGIT"])
    assert report["LOGIT"]["big"] is not None
    ties.check(evaluation_noise(module, overlap, training).secret,
               {None: (type_key(overlap, "big"), [("purpose", module.QUALITY_RANKING)])})

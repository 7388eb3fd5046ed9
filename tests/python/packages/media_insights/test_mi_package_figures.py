"""Attacks on the figures of the SQLite media insights packages (v0 to v2 archive, v3 archive)
and the edges of their scoring: a carrier audience and near-copies of it with one target each, a seed audience of 100 users with and without
evaluation, unreadable embedding values, and a computation that fails closed."""
import csv
import json
import sys

import numpy as np
import pytest
from sklearn.metrics import roc_auc_score

from entered_draws import assert_entered
from noise_draws import recorded_draws
from published_keys import check_registered
from test_mi_package_privacy import package, write_csv  # noqa: F401 (a shared fixture)

ARCHIVE_VERSIONS = ["v0", "v3"]
SECRETS = ["0a1b2c3d" + "0" * 56, "5e6f7a8b" * 8]
CARRIER, TARGETS, USERS = 300, 10, 600


def carrier_room(kx, folder, version):
    """600 publisher users, all in segment "news", half of them women, and for each of 10
    targets that are publisher users and 10 that are not, one upload of the carrier C (300 ids
    that match) and the type C plus the target's id: two types, as many as an id counts in, so
    nothing of either is dropped. Each upload runs overlap, insights and (v3) the available
    audiences with the rooms' minimums; the figures of every target's type, and those of the
    carrier, the same in every upload (else None)."""
    users = [f"u{i:04d}" for i in range(USERS)]
    carrier = [f"m{i:04d}" for i in range(CARRIER)]
    targets = {f"present{k}": f"m{CARRIER + k:04d}" for k in range(TARGETS)}
    targets.update({f"absent{k}": f"z{k:04d}" for k in range(TARGETS)})
    assert kx.privacy.TYPES_PER_ID == 2
    figures, carriers = {}, []
    for name, target in targets.items():
        (folder / name).mkdir()
        audiences = [(m, "carrier") for m in carrier] + [(m, name) for m in carrier + [target]]
        published = upload_figures(kx, folder / name, version, users, audiences)
        assert sorted(published) == sorted(["carrier", name])
        carriers.append(published["carrier"])
        figures[name] = published[name]
    figures["carrier"] = carriers[0] if all(c == carriers[0] for c in carriers) else None
    return figures


def upload_figures(kx, folder, version, users, audiences):
    """The published figures of each type of the upload `audiences` over `users`."""
    o = str(folder)
    kx.ingest_audiences(output_dir=o, csv_path=write_csv(folder / "audiences.csv", audiences))
    kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                       matching_csv_path=write_csv(folder / "matching.csv", [(u, "m" + u[1:]) for u in users]))
    kx.ingest_segments(output_dir=o, csv_path=write_csv(folder / "segments.csv", [(u, "news") for u in users]))
    genders = [(u, "25-34", "f" if i % 2 == 0 else "m") for i, u in enumerate(users)]
    kx.ingest_demographics(output_dir=o, csv_path=write_csv(folder / "demographics.csv", genders))
    kx.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db")
    kx.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db", audiences_path=f"{o}/audiences.db",
                     output_dir=o, min_overlap_size_in_statistics=150, add_noise=True)
    kx.compute_data_insights(db_path=f"{o}/db.db", segments_path=f"{o}/segments.db",
                             relevant_users_path=f"{o}/relevant_users.db", overlap_path=f"{o}/overlap.db",
                             demographics_path=f"{o}/demographics.db", min_postmatch_postround_segment_size=100,
                             min_overlap_size_in_statistics=150, output_dir=o, add_noise=True)
    figures = {}
    for entry in json.loads((folder / "overlap.json").read_text())["overlap_statistics"]:
        figures[entry["audience_type"]] = {"overlap": entry["overlap_size"]}
    for audience in json.loads((folder / "segments.json").read_text())["audiences"]:
        for aggregation in audience["aggregations"]:
            columns = tuple(a["column"] for a in aggregation["aggregation"])
            for row in aggregation["rows"]:
                figures[audience["audience_type"]][columns + tuple(row[:len(columns)])] = row[-1]
    if version == "v3":
        kx.compute_available_audiences(output_dir=o, overlap_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db",
                                       enable_retargeting=True, enable_exclusion_targeting=True)
        available = json.loads((folder / "available_audiences.json").read_text())["available_audiences"]
        for entry in available["exclusion_targeting"]:
            figures[entry["audience_type"]]["exclusion"] = entry["size"]
    return figures


def equal_share(figures, kind):
    """The share of the carrier's figures that the types of one kind of target publish equal."""
    carrier = figures["carrier"]
    pairs = [figures[f"{kind}{k}"].get(name) == value for k in range(TARGETS) for name, value in carrier.items()]
    return sum(pairs) / len(pairs)


@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_equal_figures_tell_nothing_of_a_targets_membership(package, request, tmp_path, monkeypatch):
    """A carrier C and, in one upload with it, C plus one target id: the figures of C plus a
    target the publisher does not hold used to be those of C, every one, while those of C plus
    a held target drew afresh. Now every type draws for what was uploaded, so equal figures are
    no more frequent for absent targets than for present ones."""
    version = request.node.callspec.params["package"]
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    figures = carrier_room(package, tmp_path, version)
    assert len(figures) == 2 * TARGETS + 1 and figures["carrier"] is not None
    # The carrier's overlap is published (300 users, over the minimum), and its insights rows.
    assert abs(figures["carrier"]["overlap"] - CARRIER) < 80 and len(figures["carrier"]) >= 4
    same = {kind: equal_share(figures, kind) for kind in ("present", "absent")}
    assert same["absent"] <= same["present"] + 0.1, same
    # An exact re-upload publishes the same values: the draws follow what was sent.
    again = tmp_path / "again"
    again.mkdir()
    assert carrier_room(package, again, version) == figures


def seed_room(kx, folder, seeds, size=1000):
    """`size` (1,000) publisher users with segments; `seeds` of them, mostly of "sports", are the
    audience "seed"; training data for them."""
    rng = np.random.default_rng(11)
    users = [f"u{i:04d}" for i in range(size)]
    sports = rng.random(size) < 0.3
    weights = np.where(sports, 5.0, 1.0)
    chosen = set(rng.choice(size, size=seeds, replace=False, p=weights / weights.sum()).tolist())
    o = str(folder)
    segments = [(u, "sports" if s else "news") for u, s in zip(users, sports)]
    kx.ingest_segments(output_dir=o, csv_path=write_csv(folder / "segments.csv", segments))
    kx.ingest_audiences(output_dir=o, csv_path=write_csv(folder / "audiences.csv",
                                                          [(f"m{i:04d}", "seed") for i in sorted(chosen)]))
    kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                       matching_csv_path=write_csv(folder / "matching.csv", [(u, "m" + u[1:]) for u in users]))
    kx.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db")
    kx.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db", audiences_path=f"{o}/audiences.db",
                     output_dir=o, min_overlap_size_in_statistics=150, add_noise=True)
    kx.prepare_training_data(db_path=f"{o}/training.db", segments_file=f"{o}/segments.db",
                             merged_db_path=f"{o}/overlap.db", relevant_users_path=f"{o}/relevant_users.db",
                             matching_db_path=f"{o}/matching.db", output_dir=o)


# Secrets under which a scope of exactly 100 seed users is, and is not, admitted to learn.
GATE_SECRETS = [SECRETS[0], SECRETS[1], "11223344" * 8, "99aabbcc" * 8, "0f1e2d3c" * 8, "deadbeef" * 8, "5a5a5a5a" * 8]


def gate_decision(kx, folder, seeds):
    """Whether the one scope of `seed_room`'s type learns a model, by the rule of the privacy
    module: the noisy count of its seed users, drawn for the type's request key and the scope,
    and that of its other matchable users (the scope's 1,000 users drawn for the publisher's
    data and the scope alone, less the seed's), both reach 100."""
    from mi_package_rooms import computation_noise

    entry = json.loads((folder / "scopes.json").read_text())["audience_type_columns"][0]
    noise = computation_noise(kx, scored=folder / "scopes.json")
    group = kx.privacy.RequestKey(kx.db.type_key(kx.db.upload_from_entry(entry["upload"]), "seed"), "scope", "NO_SCOPE")
    noisy_seeds = noise.count("lookalike.scope_seed", group, seeds)
    users = noise.count("lookalike.scope_users", kx.privacy.RequestKey(b"publisher-data", "scope", "NO_SCOPE"), 1000)
    return noisy_seeds >= 100 and users - noisy_seeds >= 100


@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_a_scope_learns_from_noisy_counts_of_its_seed(package, request, tmp_path, monkeypatch):
    """A seed of exactly 100 users in one scope: under some secrets its noisy count reaches the
    100 a scope needs and the type gets a model, under others not, each time as the privacy
    module's draw for the figure, the type's key and the scope says, with and without
    evaluation alike. The gate used to read the exact count (100: always a model, 99: never),
    so whether a type got a model told its exact seed size. Either way the type is neither
    offered nor listed (its seed's noisy size is under 150), and the quality report lists it
    with no quality. An exact re-upload scores the same users the same way."""
    version = request.node.callspec.params["package"]
    activated = tmp_path / "activated.json"
    activated.write_text(json.dumps({"activated_audiences": [
        {"audience_type": "seed", "activation_type": "lookalike", "reach": 10, "exclude_seed_audience": False}]}))
    evaluations = {"without": None, "with": package.ModelEvaluationConfig(
        pre_scope_merge=[], post_scope_merge=[package.ModelEvaluationRocCurve()])}
    outcomes = []
    for number, secret in enumerate(GATE_SECRETS):
        monkeypatch.setenv("RESULT_HASH_HASH", secret)
        folder = tmp_path / f"secret{number}"
        folder.mkdir()
        seed_room(package, folder, 100)
        expected = gate_decision(package, folder, 100)
        outcomes.append(expected)
        for name, evaluation in evaluations.items():
            out = folder / name
            out.mkdir()
            package.score_users(output_dir=str(out), training_data_dir_path=str(folder),
                                model_evaluation_config=evaluation)
            scored = json.loads((out / "scored_users.json").read_text())["scored_users"]
            assert [e["audience_type"] for e in scored] == (["seed"] if expected else []), (secret, name)
            package.compute_available_audiences(output_dir=str(out), scored_users_dir=str(out), enable_lookalike=True)
            available = json.loads((out / "available_audiences.json").read_text())["available_audiences"]
            assert (available["lookalike"] if version == "v3" else available) == [], name
            with pytest.raises(Exception, match="No set of scored users exists"):
                package.create_activated_audiences(output_dir=str(out), scored_users_dir=str(out),
                                                   activated_audiences_path=str(activated))
            if evaluation is not None:
                package.retrieve_model_quality_report(output_dir=str(out), scored_users_dir=str(out))
                report = json.loads((out / "model_quality.json").read_text())
                reports = report["reports"] if version == "v0" else report["reports_by_model"][0]["reports_by_audience"]
                assert reports == [{"audience_type": "seed", "model_quality": None}]
        if expected:
            # Evaluating never takes users away from the audience's model: the same users, scored alike.
            path = scored[0]["path"]
            assert (folder / "with" / path).read_bytes() == (folder / "without" / path).read_bytes()
        if expected and number == outcomes.index(True):
            again = folder / "again"
            again.mkdir()
            package.score_users(output_dir=str(again), training_data_dir_path=str(folder))
            assert (again / path).read_bytes() == (folder / "without" / path).read_bytes()
    assert set(outcomes) == {True, False}, outcomes


@pytest.mark.parametrize("store", [True, False])
def test_evaluation_only_scoring_trains_only_the_evaluation_models(request, tmp_path, monkeypatch, store):
    """Scoring that keeps no scored users (the model evaluation node) needs no audience model:
    it used to train one per kind and type and score every user with it."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    from mi_package_rooms import ARCHIVES, ARCHIVE_OF, imported_package

    with imported_package(ARCHIVES / ARCHIVE_OF["v3"], tmp_path / "package") as kx:
        # Enough users that over 150 seed and 150 other users are held out: the quality is shown.
        seed_room(kx, tmp_path, 1000, 2500)
        scoring = sys.modules["kx_media_dcr.score_users"]
        fitted = []
        make_model = scoring.make_model
        monkeypatch.setattr(scoring, "make_model", lambda kind, rows, seed=0: fitted.append(kind) or make_model(kind, rows, seed))
        out = tmp_path / "out"
        out.mkdir()
        evaluation = kx.ModelEvaluationConfig(pre_scope_merge=[], post_scope_merge=[kx.ModelEvaluationRocCurve()])
        kx.score_users(output_dir=str(out), training_data_dir_path=str(tmp_path), model_evaluation_config=evaluation,
                       model_types=[kx.ModelType.XGB, kx.ModelType.LOGIT], store_scored_users=store)
        scored = json.loads((out / "scored_users.json").read_text())["scored_users"]
    # One scope, one type: an evaluation model per kind, and an audience model only when kept.
    assert len(fitted) == (4 if store else 2)
    assert all(e["model_quality"]["post_merge"]["roc_curve"]["data"]["auc"] > 0.6 for e in scored)


@pytest.mark.parametrize("version", ARCHIVE_VERSIONS)
def test_one_type_in_one_scope_takes_the_draws_the_registry_enters(tmp_path, monkeypatch, version):
    """The overlap and the scoring of one type in one scope, a model without a sample and the KNN
    model, its quality evaluated before and after the merge: every figure drawn takes as many
    draws as the registry enters for one person of that type and scope, none more and none
    fewer (the overlap, the scope's gates, its held-out users and the type's seeds among them per
    scope and after the merge, the quality's counts, the seed's size)."""
    from mi_package_rooms import ARCHIVES, ARCHIVE_OF, imported_package

    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    with recorded_draws() as log, imported_package(ARCHIVES / ARCHIVE_OF[version], tmp_path / "package") as kx:
        seed_room(kx, tmp_path, 1000, 2500)
        out = tmp_path / "out"
        out.mkdir()
        curves = [kx.ModelEvaluationRocCurve()]
        kx.score_users(output_dir=str(out), training_data_dir_path=str(tmp_path),
                       model_evaluation_config=kx.ModelEvaluationConfig(pre_scope_merge=curves, post_scope_merge=curves),
                       model_types=[kx.ModelType.LOGIT, kx.ModelType.KNN], store_scored_users=True)
    counts = assert_entered("media_insights_sqlite", log, (
        "overlap", "lookalike.scope_seed", "lookalike.scope_users", "held_out.scope_users", "held_out.home_users",
        "held_out.fold_seeds", "model_quality.*", "seed_audience_size"))
    assert counts["held_out.scope_users"] == 1 and counts["model_quality.*"] == 3


BAD_VALUES = ["abc", "nan", "inf", "-inf", "1e999", "NaN"]


@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_unreadable_embedding_values_are_missing_counted_and_scored(package, tmp_path, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    rng = np.random.default_rng(5)
    users = [f"u{i:03d}" for i in range(400)]
    seed = rng.random(400) < 0.5
    rows = [[u, "web", str(round(float(rng.normal(2.0 if s else 0.0)), 4)), str(round(float(rng.normal()), 4))]
            for u, s in zip(users, seed)]
    for i, value in enumerate(BAD_VALUES):
        rows[10 * i][2 + i % 2] = value
    rows[1][2], rows[2][3] = "", " "
    o = str(tmp_path)
    package.ingest_embeddings(output_dir=o, csv_path=write_csv(tmp_path / "embeddings.csv", rows))
    report = json.loads((tmp_path / "report.json").read_text())
    assert report == {"embeddings": {"num_ingested_rows": 400, "num_missing_values": 2,
                                     "num_unreadable_values": len(BAD_VALUES), "rows_with_empty_id": 0}}
    # The report of the publisher's embeddings publishes only figures the registry holds.
    check_registered("media_insights_sqlite", [tmp_path / "report.json"])
    package.ingest_audiences(output_dir=o, csv_path=write_csv(
        tmp_path / "audiences.csv", [(f"m{u[1:]}", "seed") for u, s in zip(users, seed) if s]))
    package.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                            matching_csv_path=write_csv(tmp_path / "matching.csv", [(u, "m" + u[1:]) for u in users]))
    package.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, embeddings_path=f"{o}/embeddings.db")
    package.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db",
                          audiences_path=f"{o}/audiences.db", output_dir=o, add_noise=True)
    package.prepare_training_data(db_path=f"{o}/training.db", segments_file=None, merged_db_path=f"{o}/overlap.db",
                                  relevant_users_path=f"{o}/relevant_users.db", matching_db_path=f"{o}/matching.db",
                                  output_dir=o, embeddings_file=f"{o}/embeddings.db")
    out = tmp_path / "scored"
    out.mkdir()
    package.score_users(output_dir=str(out), training_data_dir_path=o)
    scored = json.loads((out / "scored_users.json").read_text())["scored_users"]
    assert [e["audience_type"] for e in scored] == ["seed"]


def fails_closed(run, folder):
    with pytest.raises(Exception) as caught:
        run()
    assert caught.value.safe_str() == "Noise cannot be drawn: the computation's secret is missing or malformed"
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_a_padded_or_missing_secret_fails_before_anything_is_written(package, request, tmp_path, monkeypatch):
    version = request.node.callspec.params["package"]
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    i = str(inputs)
    users = [f"u{n:03d}" for n in range(300)]
    package.ingest_audiences(output_dir=i, csv_path=write_csv(inputs / "a.csv", [("m" + u[1:], "t") for u in users]))
    package.ingest_matching(output_dir=i, audiences_db_path=f"{i}/audiences.db",
                            matching_csv_path=write_csv(inputs / "m.csv", [(u, "m" + u[1:]) for u in users]))
    package.ingest_segments(output_dir=i, csv_path=write_csv(inputs / "s.csv", [(u, "news") for u in users]))
    package.compute_relevant_users(db_path=f"{i}/relevant_users.db", output_dir=i, segments_path=f"{i}/segments.db")
    package.overlap_basic(db_path=f"{i}/overlap.db", matching_path=f"{i}/matching.db",
                          audiences_path=f"{i}/audiences.db", output_dir=i, add_noise=True)
    package.prepare_training_data(db_path=f"{i}/training.db", segments_file=f"{i}/segments.db",
                                  merged_db_path=f"{i}/overlap.db", relevant_users_path=f"{i}/relevant_users.db",
                                  matching_db_path=f"{i}/matching.db", output_dir=i)
    for number, secret in enumerate((" " + SECRETS[0][:8] + " ", SECRETS[0] + "\n", None)):
        if secret is None:
            monkeypatch.delenv("RESULT_HASH_HASH")
        else:
            monkeypatch.setenv("RESULT_HASH_HASH", secret)
        out = tmp_path / f"out{number}"
        out.mkdir()
        o = str(out)
        runs = [lambda: package.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{i}/matching.db",
                                              audiences_path=f"{i}/audiences.db", output_dir=o, add_noise=True),
                lambda: package.compute_data_insights(db_path=f"{o}/db.db", segments_path=f"{i}/segments.db",
                                                      relevant_users_path=f"{i}/relevant_users.db",
                                                      overlap_path=f"{i}/overlap.db", output_dir=o, add_noise=True)]
        # Scoring draws every training choice from the secret, with or without an evaluation.
        runs.append(lambda: package.score_users(output_dir=o, training_data_dir_path=i))
        if version == "v3":
            runs.append(lambda: package.compute_available_audiences(
                output_dir=o, overlap_path=f"{i}/overlap.db", matching_path=f"{i}/matching.db",
                enable_retargeting=True, enable_exclusion_targeting=True))
        for run in runs:
            assert fails_closed(run, out) == [], secret


@pytest.mark.parametrize("package", ["v3"], indirect=True)
def test_the_nearest_neighbour_model_learns_from_a_bounded_stratified_sample(package, tmp_path):
    rng = np.random.default_rng(2)
    users = 10_000
    x = rng.normal(size=(users, 4))
    label = (rng.random(users) < 1 / (1 + np.exp(-2 * x[:, 0]))).astype("int8")
    frame = {"web": pd_frame(x, label, users)}
    evaluation = package.ModelEvaluationConfig(pre_scope_merge=[], post_scope_merge=[package.ModelEvaluationRocCurve()])
    score_users = sys.modules["kx_media_dcr.score_users"]
    sizes = []
    for secret in SECRETS:
        merged, quality, (held_out, _) = score_users.score_audience_type(
            frame, "at_1", package.ModelType.KNN, evaluation, package.FigureNoise(secret=bytes.fromhex(secret)))
        sizes.append(quality["sample_size"]["web"])
    # The sample's size is a count of users like any other: noised (scale 10) from the secret.
    assert sizes == pytest.approx([score_users.KNN_SAMPLE_SIZE] * 2, abs=80) and sizes[0] != sizes[1]
    assert len(merged) == users
    auc = quality["post_merge"]["roc_curve"]["data"]["auc"]
    # Published to hundredths.
    assert auc == pytest.approx(roc_auc_score(held_out["in_overlap"], held_out["score"]), abs=0.0051)
    assert auc > 0.75


@pytest.mark.parametrize("package", ["v3"], indirect=True)
def test_the_nearest_neighbour_sample_size_counts_distinct_users(package):
    """1,500 users, 300 of them seed users: the evaluation model learns from the users not held
    out, its seed users up-sampled four times over. The published sample size counts those
    users once each; it used to count the up-sampled rows (about 1,900 for 1,200 users)."""
    rng = np.random.default_rng(6)
    users = 1500
    label = np.zeros(users, dtype="int8")
    label[rng.choice(users, size=300, replace=False)] = 1
    frame = {"web": pd_frame(rng.normal(size=(users, 2)) + label[:, None], label, users)}
    evaluation = package.ModelEvaluationConfig(pre_scope_merge=[], post_scope_merge=[package.ModelEvaluationRocCurve()])
    score_users = sys.modules["kx_media_dcr.score_users"]
    _, quality, (held_out, _) = score_users.score_audience_type(
        frame, "at_1", package.ModelType.KNN, evaluation, package.FigureNoise(secret=bytes.fromhex(SECRETS[0])))
    learned = users - len(held_out)
    assert 1000 < learned < 1400
    assert quality["sample_size"]["web"] == pytest.approx(learned, abs=60)


@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_the_held_out_users_and_the_tie_order_follow_the_secret_and_the_request(package):
    """600 users, 250 of them seed users, with one 0/1 feature, so that users of the same value
    score alike (as users of the same segments do). Under each of two secrets, for each of two
    uploads of the type (two request keys), the scoring holds out about a fifth of the users and
    ranks the users tied at the best score. The held-out seed users differ in each of the four
    cases; the held-out other users are the same for both uploads under one secret (the fold of
    the secret alone, so their counts are figures of the publisher's data) and differ between
    the secrets; the tie order is not the ids' order and differs in each case. A fold keyed by
    the request key alone, or a tie order keyed by a constant, would be the same under every
    secret; an others' fold keyed by the upload would differ between the uploads."""
    rng = np.random.default_rng(31)
    users = 600
    label = np.zeros(users, dtype="int8")
    label[rng.choice(users, size=250, replace=False)] = 1
    feature = (rng.random(users) < np.where(label == 1, 0.7, 0.3)).astype(float)
    frame = {"web": pd_frame(feature[:, None], label, users)}
    evaluation = package.ModelEvaluationConfig(pre_scope_merge=[], post_scope_merge=[package.ModelEvaluationRocCurve()])
    score_users = sys.modules["kx_media_dcr.score_users"]
    seeds, others, ties = {}, {}, {}
    for secret in SECRETS:
        for upload in (1, 2):
            key = package.db.type_key(package.privacy.GroupDigest(upload, 250), "t")
            merged, _, (held_out, _) = score_users.score_audience_type(
                frame, "at_1", package.ModelType.LOGIT, evaluation, package.FigureNoise(secret=bytes.fromhex(secret)),
                True, key)
            seeds[secret, upload] = frozenset(held_out.loc[held_out["in_overlap"] == 1, "user_id"])
            others[secret, upload] = frozenset(held_out.loc[held_out["in_overlap"] == 0, "user_id"])
            ties[secret, upload] = list(merged.loc[merged["score"] == merged["score"].iloc[0], "user_id"])
    tied = sorted(frame["web"].loc[feature == 1, "user_id"])
    assert all(30 <= len(ids) <= 70 for ids in seeds.values()), [len(ids) for ids in seeds.values()]
    assert all(50 <= len(ids) <= 90 for ids in others.values()), [len(ids) for ids in others.values()]
    assert len(set(seeds.values())) == len(seeds)
    assert all(others[secret, 1] == others[secret, 2] for secret in SECRETS)
    assert len(set(others.values())) == len(SECRETS)
    assert all(sorted(order) == tied and order != tied for order in ties.values())
    assert len({tuple(order) for order in ties.values()}) == len(ties)


@pytest.mark.parametrize("package", ARCHIVE_VERSIONS, indirect=True)
def test_the_merged_held_out_others_are_those_of_the_evaluated_home_scopes(package):
    """Two scopes that share 400 of their users; the 250 seeds are all in "a", so "b" learns no
    model. Without noise, the per-scope and merged counts of the held-out others are exactly the
    others the evaluation reads: in "a", its users of the others' fold less its seeds; after the
    merge, those whose home scope is "a" (some of the shared users are at home in "b" and leave
    the merged evaluation), which is a figure of the publisher's data, the same for a type of
    other seeds. A merged set that kept every held-out other of "a" would count more users than
    the publisher's draws state."""
    rng = np.random.default_rng(5)
    label = np.zeros(1200, dtype="int8")
    label[:250] = 1
    feature = (rng.random(1200) < np.where(label == 1, 0.7, 0.3)).astype(float)
    whole = pd_frame(feature[:, None], label, 1200)
    frames = {"a": whole.iloc[:800].reset_index(drop=True), "b": whole.iloc[400:].reset_index(drop=True)}
    evaluation = package.ModelEvaluationConfig(pre_scope_merge=[package.ModelEvaluationRocCurve()],
                                               post_scope_merge=[package.ModelEvaluationRocCurve()])
    score_users = sys.modules["kx_media_dcr.score_users"]
    noise = package.FigureNoise(False)
    others_of = {}
    for upload in (1, 2):
        key = package.db.type_key(package.privacy.GroupDigest(upload, 250), "t")
        counts = []
        real = noise.count
        noise.count = lambda figure, group, value, real=real: counts.append((figure, int(value))) or real(
            figure, group, value)
        _, quality, (held_out, merged) = score_users.score_audience_type(
            frames, "at_1", package.ModelType.LOGIT, evaluation, noise, True, key)
        del noise.count
        others = held_out.loc[held_out["in_overlap"] == 0, "user_id"]
        in_a = set(frames["a"]["user_id"])
        of_fold = set(frames["a"]["user_id"][package.model_quality.held_out_users(
            frames["a"]["user_id"], package.privacy.others_fold_key(noise.secret))]) - set(whole["user_id"][:250])
        assert merged == (len(others), 2) and set(others) <= of_fold and set(others) <= in_a
        shared = of_fold & set(frames["b"]["user_id"])
        assert 0 < len(of_fold - set(others)) < len(shared), (len(of_fold), len(others), len(shared))
        # The scope's own count: its users of the others' fold, less the type's seeds among them.
        users, fold_seeds = ([value for figure, value in counts if figure == name][0]
                             for name in ("held_out.scope_users", "held_out.fold_seeds"))
        assert users - fold_seeds == len(of_fold)
        others_of[upload] = frozenset(others)
    assert others_of[1] == others_of[2]


def pd_frame(x, label, users):
    import pandas as pd

    frame = pd.DataFrame(x, columns=[f"e{i}" for i in range(x.shape[1])])
    frame.insert(0, "user_id", [f"u{i:05d}" for i in range(users)])
    frame.insert(1, "matchable", np.ones(users, dtype="int8"))
    frame.insert(2, "at_1", label)
    return frame


@pytest.mark.parametrize("package", ["v3"], indirect=True)
def test_an_upload_with_one_more_id_of_nobody_trains_other_models(package):
    """150 seed users and 450 others, a whole ratio: balancing copies the seed users three times
    and samples nothing, so the keyed weights of the rows are all that the two uploads C and C
    plus an id nobody holds (two request keys) draw differently. Without the weights both
    trained the very same gradient-boosted and linear models: scores equal to C's told that the
    added id matched nobody, while C plus a member trained on one seed user more."""
    rng = np.random.default_rng(43)
    users = 600
    label = np.zeros(users, dtype="int8")
    label[rng.choice(users, size=150, replace=False)] = 1
    frame = {"web": pd_frame(rng.normal(size=(users, 3)) + label[:, None], label, users)}
    noise = package.FigureNoise(secret=bytes.fromhex(SECRETS[0]))
    carrier = [f"m{i:05d}" for i in range(150)]
    uploads = [package.privacy.upload_digest(ids, noise.secret) for ids in (carrier, carrier + ["z00000"])]
    score_users = sys.modules["kx_media_dcr.score_users"]
    for kind in (package.ModelType.XGB, package.ModelType.LOGIT):
        scores = []
        for upload in uploads:
            merged, _, _ = score_users.score_audience_type(frame, "at_1", kind, package.ModelEvaluationConfig(), noise,
                                                           True, package.db.type_key(upload, "t"))
            scores.append(merged.set_index("user_id")["score"].sort_index().to_numpy())
        assert np.abs(scores[0] - scores[1]).max() > 0.01, kind


@pytest.mark.parametrize("package", ["v0", "v3"], indirect=True)
def test_held_out_rankings_take_every_part_of_their_key(package, monkeypatch):
    """Each scope's evaluation ranks its held-out users of equal score by the type's upload key,
    the model type, the purpose and the scope, and the evaluation after the merge by all but the
    scope (`tie_keys`): 1,600 users in two scopes, of four distinct embeddings."""
    from tie_keys import TieKeys

    score_users, privacy = sys.modules["kx_media_dcr.score_users"], sys.modules["kx_media_dcr.privacy"]
    rng = np.random.default_rng(12)
    users = 1600
    label = (rng.random(users) < 0.5).astype("int8")
    frames = {scope: pd_frame(np.stack([np.where(rng.random(users) < 0.8, label, 1 - label),
                                        rng.integers(0, 2, users)], axis=1).astype(float), label, users)
              for scope in ("app", "web")}
    upload_key = privacy.RequestKey(bytes.fromhex("5eed" * 16), "shoes")
    scope_keys = {privacy.RequestKey(upload_key, "scope", scope).key(): scope for scope in frames}
    ties = TieKeys(monkeypatch)
    ties.consumer(score_users, "calculate_quality_for_model")
    ties.context(score_users, "_evaluate", lambda arguments: scope_keys.get(
        arguments["key"].key() if isinstance(arguments["key"], privacy.RequestKey) else None, "merged"))
    evaluation = package.ModelEvaluationConfig(pre_scope_merge=[package.ModelEvaluationRocCurve()],
                                               post_scope_merge=[package.ModelEvaluationRocCurve()])
    noise = package.FigureNoise(secret=bytes.fromhex(SECRETS[0]))
    kind = package.ModelType.LOGIT
    assert score_users.score_audience_type(frames, "at_1", kind, evaluation, noise, key=upload_key) is not None
    parts = [("model type", kind.value), ("purpose", "evaluation")]
    ties.check(noise.secret, {**{scope: (upload_key, [*parts, ("scope", scope)]) for scope in frames},
                              "merged": (upload_key, parts)})

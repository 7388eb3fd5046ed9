"""The scripts of the configured lookalike computes (v1 and v2 share them;
v3 changes the two insights scripts) run for real against the package
revision each carries, on the fixture of the rooms (whose matched users differ
from the relevant ones)."""
import json

import pytest

from lookalike_sandbox import (ACTIVATION_REFUSALS, DRAWING_NODES, ROOM_FIGURES, SCRIPTS, VALID_ENTRY, VIEWS,
                               Fixture, Pipeline, archive_bytes, assert_shares_of_the_published_overlap, load_json, rank_auc, read_lines, recorded_draws,
                               TWO_STEP_NODES, kill_at_every_write, nodes_failing_on_unopenable_databases, runs_beside_each_other,
                               scratch_removed_beside, stale_scratch_before_run,
                               safe_error, write_scopes)
from hostile_tables import upload_text  # noqa: E402 (its folder is on the path from the sandbox)
from others_draws import assert_held_out_drawn_once  # noqa: E402
from entered_draws import assert_drawn_as_entered  # noqa: E402
from published_keys import check_published  # noqa: E402

# Compute version -> (package revision, scripts that differ from the shared ones)
NOISY = {"consentless_overlap_insights": "configured_noisy", "modelled_audience_insights": "configured_noisy"}
COMPUTES = {
    "v1": ("compute-v1", {}),
    "v3": ("compute-v3", NOISY),
}
# The bucket each compute rounds the overlap its insights' shares are of to.
OVERLAP_BUCKET = {"v1": 100, "v3": 1}
CONFIG = {"modelEvaluation": {"preScopeMerge": ["ROC_CURVE", "JACCARD"], "postScopeMerge": ["ROC_CURVE", "JACCARD",
                                                                                           "DISTANCE_TO_EMBEDDING"]},
          "enableDebugMode": False}
ACTIVATED = {
    "advertiser_manifest_hash": None,
    "activated_audiences": [
        {"audience_type": "auto_intenders", "reach": 25, "is_published": True},
        {"audience_type": "travelers", "reach": 20, "is_published": True},
    ],
}


def script(compute: str, name: str):
    folder = COMPUTES[compute][1].get(name, "configured")
    return SCRIPTS / folder / f"{name}.py"


@pytest.fixture(scope="module", params=sorted(COMPUTES))
def compute(request, tmp_path_factory):
    version = request.param
    fixture = Fixture(seed=21, irregular=True)
    pipeline = Pipeline(tmp_path_factory.mktemp(version), "kx_media_dcr.tar.gz", archive_bytes(COMPUTES[version][0]),
                        extra_mounts={"lm_dcr_config.json": json.dumps(CONFIG)})
    with recorded_draws() as pipeline.draws:
        _run_compute(pipeline, version, fixture.files())
    return version, fixture, pipeline


def _run_compute(pipeline: Pipeline, version: str, files) -> None:
    run = lambda name, mounts, **kw: pipeline.ok(name, script(version, name), mounts, **kw)  # noqa: E731
    ingest = {"script_as": "ingest.py"}
    run("ingest_demographics", {"demographics": files["demographics"]}, **ingest)
    run("ingest_segments", {"segments": files["segments"]}, **ingest)
    run("ingest_embeddings", {}, **ingest)
    run("ingest_audiences", {"audiences/dataset.csv": files["audiences"]}, **ingest)
    run("ingest_matching", {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **ingest)
    run("compute_relevant_users", {"ingest_embeddings": "@ingest_embeddings", "ingest_segments": "@ingest_segments"})
    common = {name: f"@{name}" for name in ("ingest_matching", "ingest_audiences", "compute_relevant_users",
                                            "ingest_demographics", "ingest_segments", "ingest_embeddings")}
    run("overlap_basic", common)
    run("consentless_overlap_insights", common)
    run("prepare_training_data", dict(common, overlap_basic="@overlap_basic"))
    run("score_users", {"prepare_training_data": "@prepare_training_data"})
    activated = {"activated_audiences.json": json.dumps(ACTIVATED)}
    run("create_activated_audiences", dict(activated, score_users="@score_users"))
    run("modelled_audience_insights", {name: f"@{name}" for name in (
        "create_activated_audiences", "ingest_segments", "ingest_demographics", "compute_relevant_users")})
    pipeline.ok("modelled_audience_insights_view", VIEWS / "modelled_audience_insights_view.py",
                dict(activated, modelled_audience_insights="@modelled_audience_insights"), package=False)
    run("compute_audience_sizes", {"score_users": "@score_users"})
    run("retrieve_model_quality_report", {"score_users": "@score_users"})


def test_no_noise_draw_serves_two_counts(compute):
    """As in the rooms: across every node, no figure of one group is drawn with one noise on two
    different counts, on a publisher whose matched users differ from its relevant users. Besides
    the rooms' figures, the held-out seed's count decides whether a model's quality is shown
    (the fixture's seeds are too small for it to be shown, so the other held-out count and the
    rates are drawn in the membership suite)."""
    version, fixture, pipeline = compute
    assert fixture.unsegmented and fixture.second_ids
    pipeline.draws.assert_no_shared_draw(ROOM_FIGURES | {"model_quality.test_set_positive_examples_size"},
                                         DRAWING_NODES)


def test_the_held_out_others_are_drawn_once_for_every_type(compute):
    """The room's types judged on its one scope read one draw of the scope's users of the
    others' fold, each type's seeds among them a draw of its own, and no type draws its held-out
    others itself (`others_draws`)."""
    assert_held_out_drawn_once(compute[2].draws, groups=1)


def test_every_published_figure_is_registered(compute):
    """Every figure the compute's nodes published is one the registry holds for the lookalike
    computes, and every registered figure of them is reached."""
    check_published("lookalike_computes", compute[2].outputs.values(), minimum_documents=5)
    # Every draw the compute took is of a figure the registry enters, and each one it enters is
    # drawn (a modelled audience's under the overlap's and the rows' names); the fixture's one
    # scope has no home scope to merge, and its quality is withheld before its areas are drawn.
    assert_drawn_as_entered("lookalike_computes", compute[2].draws, unreached=(
        "insights.modelled_audience", "held_out.home_users"))


def test_the_shares_in_the_overlap_are_of_the_published_overlap(compute):
    version, fixture, pipeline = compute
    assert_shares_of_the_published_overlap(pipeline.outputs["consentless_overlap_insights"], OVERLAP_BUCKET[version])


def test_scoring_ranks_the_planted_signal(compute):
    version, fixture, pipeline = compute
    training = sorted(p.name for p in pipeline.outputs["prepare_training_data"].iterdir())
    assert training == ["scopes.json", "training_data_scope_0.csv"]
    scored = {e["audience_type"]: e for e in load_json(pipeline.outputs["score_users"] / "scored_users.json")["scored_users"]}
    for audience, segment in (("auto_intenders", "cars"), ("travelers", "travel")):
        assert scored[audience]["model_name"] in ("XGB", "LOGIT", "KNN")
        ranked = read_lines(pipeline.outputs["score_users"] / scored[audience]["path"])
        assert len(ranked) == 240
        assert rank_auc(ranked, fixture.users, fixture.in_segment(segment)) > 0.7
    assert scored["tiny"]["num_users"] == 0 and scored["tiny"]["model_name"] is None


def test_model_quality_report(compute):
    version, fixture, pipeline = compute
    report = load_json(pipeline.outputs["retrieve_model_quality_report"] / "model_quality_report.json")["audiences"]
    auto = next(a for a in report if a["audience_type"] == "auto_intenders")
    pre = auto["pre_scope_merge"]["NO_SCOPE"]
    assert set(pre) == {"model_name", "ROC_CURVE", "JACCARD"} and pre["model_name"] in ("XGB", "LOGIT", "KNN")
    # The room's audiences hold about 40 held-out seed users: too few for their quality to
    # show, so every figure is hidden, with the same fields.
    hidden_roc = {"auc": None, "fpr": [], "tpr": []}
    assert pre["ROC_CURVE"] == hidden_roc and pre["JACCARD"] is None
    assert auto["post_scope_merge"] == {"ROC_CURVE": hidden_roc, "JACCARD": None,
                                        "DISTANCE_TO_EMBEDDING": {"selected": None, "all": None}}


def test_audiences_sizes_and_insights(compute):
    version, fixture, pipeline = compute
    sizes = load_json(pipeline.outputs["compute_audience_sizes"] / "audience_sizes.json")["audience_sizes"]
    auto = next(s for s in sizes if s["audience_type"] == "auto_intenders")["audience_sizes"]
    assert auto[0] == {"reach": 1, "size": 8} and auto[-1] == {"reach": 30, "size": 240}
    activated = load_json(pipeline.outputs["create_activated_audiences"] / "activated_audience_users.json")
    assert [(a["audience_type"], a["num_users"]) for a in activated["activated_audiences"]] == [
        ("auto_intenders", 200), ("travelers", 160)]
    view = load_json(pipeline.outputs["modelled_audience_insights_view"] / "segments.json")["audiences"]
    assert [(a["audience_type"], a["reach"]) for a in view] == [("auto_intenders", 25.0), ("travelers", 20.0)]
    statistics = load_json(pipeline.outputs["consentless_overlap_insights"] / "overlap.json")["overlap_statistics"]
    overlaps = {s["audience_type"]: s["overlap_size"] for s in statistics}
    assert set(overlaps) == set(fixture.audiences)
    exact = len(fixture.matched_users("auto_intenders"))
    if version == "v3":
        # Noisy and unrounded: near the hand count, not on a bucket.
        assert abs(overlaps["auto_intenders"] - exact) <= 60
    else:
        assert overlaps["auto_intenders"] == (exact + 50) // 100 * 100


def test_get_lookalike_audience(compute):
    version, fixture, pipeline = compute
    for request_body, message in [({"audienceType": "travelers", "reach": 20.0}, None),
                                  ({"audienceType": "travelers", "reach": 10}, "The requested (audience, reach) is not in "
                                                                               "the list of published audiences")]:
        result = pipeline.run("get_lookalike_audience", script(version, "get_lookalike_audience"),
                              {"activated_audiences.json": json.dumps(ACTIVATED),
                               "requested_audience.json": json.dumps(request_body),
                               "create_activated_audiences": "@create_activated_audiences"})
        assert safe_error(result) == message
    users = read_lines(pipeline.outputs["create_activated_audiences"] / "users_1.csv")
    assert len(users) == 160


@pytest.mark.parametrize("entry, message", ACTIVATION_REFUSALS, ids=[m[:40] for _, m in ACTIVATION_REFUSALS])
def test_only_offered_lookalike_audiences_are_activated(compute, entry, message):
    """As in the rooms: an entry the compute does not offer is refused and no list is written."""
    version, fixture, pipeline = compute
    result = pipeline.run("create_activated_audiences_refused", script(version, "create_activated_audiences"),
                          {"activated_audiences.json": upload_text({"activated_audiences": [VALID_ENTRY, entry]}),
                           "score_users": "@score_users"})
    assert result.returncode == 1 and safe_error(result) == message
    assert list(pipeline.outputs["create_activated_audiences_refused"].iterdir()) == []


@pytest.mark.parametrize(
    "config, message",
    [
        ("[1]", "The room configuration must be a JSON object"),
        ('{"modelEvaluation": {"preScopeMerge": ["AUC"], "postScopeMerge": []}}', "Unknown model evaluation type 'AUC'"),
        ("{not json", "The room configuration is not valid JSON"),
    ],
)
def test_configuration_errors(compute, tmp_path, config, message):
    version, fixture, pipeline = compute
    broken = Pipeline(tmp_path, "kx_media_dcr.tar.gz", pipeline.archive, extra_mounts={"lm_dcr_config.json": config})
    result = broken.run("compute_audience_sizes", script(version, "compute_audience_sizes"),
                        {"score_users": pipeline.outputs["score_users"]})
    assert result.returncode == 1 and safe_error(result) == message


@pytest.fixture(scope="module")
def compute_package(tmp_path_factory):
    from lookalike_sandbox import import_revision, purge_package

    yield import_revision("compute-v1", tmp_path_factory.mktemp("compute_pkg"))
    purge_package()


@pytest.mark.parametrize("name", ["XGB", "LOGIT", "KNN"])
def test_each_scorer_finds_the_planted_signal(compute_package, name, monkeypatch):
    """On the validation users that pick the scorer, and on the test users that
    judge it, each of the three scorers ranks the audience above chance; the
    signal sits in one of three features (strong enough for the untuned
    gradient-boosted trees, which overfit a weaker one on a split this small).
    The test users follow from a hash keyed with the task's secret and the validation split from
    a draw keyed with it; 2,000 users keep the untuned trees' test AUC clear of chance under any
    secret's splits (700 did under one, 1,200 under one draw of the validation split)."""
    import random

    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d" + "0" * 56)

    import pandas as pd

    rng = random.Random(9)
    rows = []
    for i in range(2000):
        member = rng.random() < 0.3
        rows.append({"user_id": f"u{i}", "at_0": int(member), "at_1": 0,
                     "e0": rng.gauss(1.6 if member else 0.0, 1.0), "e1": rng.gauss(0, 1), "e2": rng.gauss(0, 1)})
    frame = pd.DataFrame(rows)
    # The package's top level names the scoring function; its module holds the rest.
    train_model = compute_package.score_users.__globals__["train_model"]
    fitted = train_model(frame, "at_0", ["at_1"], "a", "s", candidates=(name,))
    assert fitted.name == name and fitted.features == ["e0", "e1", "e2"]
    assert fitted.validation_auc > 0.7
    from sklearn.metrics import roc_auc_score

    assert roc_auc_score(fitted.test_labels, fitted.test_scores) > 0.7
    assert len(fitted.test_labels) == pytest.approx(0.2 * len(frame), abs=0.05 * len(frame))
    # Scoring is repeatable: splits and fits drawn from the secret.
    again = train_model(frame, "at_0", ["at_1"], "a", "s", candidates=(name,))
    assert list(again.score(frame)) == list(fitted.score(frame))


@pytest.mark.parametrize("rows, learnt", [(3000, 2250), (12000, 4000)])
def test_nearest_neighbours_learn_from_a_bounded_balanced_sample(compute_package, rows, learnt, monkeypatch):
    """With one-hot features nearly every user ties with thousands of others, so each query
    of the nearest-neighbour scorer compared the user with everyone it learnt from: scoring
    10^6 users took hours. It learns from a sample of at most 4,000 distinct users: all of them
    where there are no more, else the seeds up to half of it and other users for the rest (a
    sample that kept the seed's share held too few seeds of a small seed), and still finds the
    planted segment."""
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d" + "0" * 56)
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(4)
    segment = rng.integers(0, 4, rows)
    frame = pd.DataFrame({f"s_{k}": (segment == k).astype(np.uint8) for k in range(4)})
    frame["__label"] = (rng.random(rows) < np.where(segment == 2, 0.7, 0.05)).astype(np.uint8)
    frame["user_id"] = [f"u{i}" for i in range(rows)]
    models = compute_package.score_users.__globals__["models"]
    training, validation = frame.iloc[: rows * 3 // 4], frame.iloc[rows * 3 // 4:]
    fitted = models.choose_model(training, "__label", list(frame.columns[:4]), validation, ("KNN",))
    assert fitted.model[-1].n_samples_fit_ == learnt
    seen = fitted.model[-1].classes_[fitted.model[-1]._y]
    seeds = int(training["__label"].sum())
    assert int(seen.sum()) == (seeds if learnt == len(training) else min(seeds, learnt // 2))
    assert fitted.validation_auc > 0.8
    # A seed of more than half the sample keeps half of it.
    frame["__label"] = (rng.random(rows) < 0.6).astype(np.uint8)
    training = frame.iloc[: rows * 3 // 4]
    fitted = models.choose_model(training, "__label", list(frame.columns[:4]), frame.iloc[rows * 3 // 4:], ("KNN",))
    kept = fitted.model[-1].classes_[fitted.model[-1]._y]
    assert len(kept) == learnt and (learnt == len(training) or int(kept.sum()) == learnt // 2)


@pytest.mark.parametrize("name", ["XGB", "LOGIT", "KNN"])
def test_users_of_equal_flags_are_scored_once_and_alike(compute_package, name, monkeypatch):
    """With 0/1 features each distinct row is scored once and its score given to every user
    holding it: the scores are those of scoring every row, in the users' order."""
    import numpy as np
    import pandas as pd

    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d" + "0" * 56)
    rng = np.random.default_rng(6)
    frame = pd.DataFrame((rng.random((3000, 5)) < 0.3).astype(np.uint8), columns=[f"s_{k}" for k in range(5)])
    frame["__label"] = (rng.random(3000) < np.where(frame["s_1"] == 1, 0.6, 0.1)).astype(np.uint8)
    frame["user_id"] = [f"u{i}" for i in range(3000)]
    models = compute_package.score_users.__globals__["models"]
    fitted = models.choose_model(frame.iloc[:2000], "__label", list(frame.columns[:5]), frame.iloc[2000:], (name,))
    features = frame[fitted.features]
    every_row = models.__dict__["_score_rows"](fitted.model, features)
    assert list(models.score(fitted.model, features)) == list(every_row)
    assert len(set(every_row)) <= 32


def test_evaluation_types_are_checked(compute_package):
    config = compute_package.ModelEvaluationConfig.with_stringified_types(pre_scope_merge=["JACCARD"], post_scope_merge=[])
    assert [t.value for t in config.pre_scope_merge] == ["JACCARD"] and config.post_scope_merge == []
    with pytest.raises(compute_package.MediaDcrError) as caught:
        compute_package.ModelEvaluationConfig.with_stringified_types(pre_scope_merge="ROC_CURVE", post_scope_merge=[])
    assert caught.value.safe_str() == "Model evaluation types must be a list"


SECRET_MISSING = "Noise cannot be drawn: the computation's secret is missing or malformed"


def test_noise_is_seeded_from_the_tasks_secret_and_small(tmp_path, monkeypatch):
    """The noisy insights of one task are the same on every run, another task's
    secret draws other noise (nobody holding the package can replay it), a task
    without a usable secret gets no insights, and every noisy count stays near
    its exact value. The secret is taken exactly: white space around it makes it malformed."""
    from lookalike_sandbox import import_revision, purge_package

    fixture = Fixture(seed=4, demographics=False)
    files = fixture.files()
    kx = import_revision("compute-v3", tmp_path / "pkg")
    out = tmp_path / "out"
    out.mkdir()
    for name, data in files.items():
        (out / f"{name}.csv").write_bytes(data)
    o = str(out)
    kx.ingest_segments(output_dir=o, csv_path=f"{o}/segments.csv")
    kx.ingest_audiences(output_dir=o, csv_path=f"{o}/audiences.csv")
    kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db", matching_csv_path=f"{o}/matching.csv")
    kx.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db")

    def run(noise):
        for scratch in ("db.db",):
            (out / scratch).unlink(missing_ok=True)
        kx.prepare_advertiser_data(db_path=f"{o}/db.db", output_dir=o, audiences_path=f"{o}/audiences.db")
        kx.compute_data_insights(db_path=f"{o}/db.db", output_dir=o, matching_path=f"{o}/matching.db",
                                 segments_path=f"{o}/segments.db", relevant_users_path=f"{o}/relevant_users.db",
                                 min_postmatch_postround_segment_size=None, min_overlap_size_in_statistics=None,
                                 drop_na_segments=False, add_noise=noise)
        audiences = json.loads((out / "segments.json").read_text())["audiences"]
        return {a["audience_type"]: {r[0]: r for r in a["aggregations"][0]["rows"]} for a in audiences}

    monkeypatch.delenv("RESULT_HASH_HASH", raising=False)
    exact = run(False)  # without noise no secret is needed
    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d" + "0" * 56)
    noisy, again = run(True), run(True)
    monkeypatch.setenv("RESULT_HASH_HASH", "ff00ee11" + "0" * 56)
    other = run(True)
    failures = []
    for secret in (None, "", "0a1b2c", "0a1b2c3", "0a1b2c3dzz", " 0a1b2c3d ", "0a1b2c3d\n"):
        if secret is None:
            monkeypatch.delenv("RESULT_HASH_HASH")
        else:
            monkeypatch.setenv("RESULT_HASH_HASH", secret)
        with pytest.raises(kx.MediaDcrError) as caught:
            run(True)
        failures.append(caught.value.safe_str())
    purge_package()
    assert noisy == again and noisy != other
    assert failures == [SECRET_MISSING] * 7
    for drawn in (noisy, other):
        # The matched users per group carry noise; the addressable audience (the publisher's
        # population) is exact.
        differences = [abs(drawn[a][g][5] - exact[a][g][5]) for a in exact for g in exact[a] if g in drawn[a]]
        assert all(drawn[a][g][4] == exact[a][g][4] for a in exact for g in exact[a] if g in drawn[a])
        assert max(differences) <= 60 and any(differences)


@pytest.mark.parametrize("revision", ["compute-v1", "compute-v3"])
def test_a_pure_noise_audience_is_judged_near_chance(tmp_path, monkeypatch, revision):
    """Audience "type_0" is drawn at random and the features are noise; "type_1"
    follows e0. The figures reported before and after the merge of two scopes
    come from users no model trained on and no model choice looked at, so the
    random audience is judged near chance. Only the gradient-boosted trees
    compete here: they memorise their training users, which made a random
    audience look excellent after the merge (AUC 0.92) while trained users took
    part in the post-merge ROC."""
    import numpy as np
    import pandas as pd

    from lookalike_sandbox import import_revision, purge_package

    monkeypatch.setenv("RESULT_HASH_HASH", "0a1b2c3d" * 8)
    rng = np.random.default_rng(5)
    # Enough users that each type's held-out seed (about 180 users) shows its quality.
    users = [f"u{i:05d}" for i in range(3200)]
    random_member = rng.random(len(users)) < 0.3
    signal = rng.normal(0, 1, len(users))
    planted_member = rng.random(len(users)) < np.where(signal > 0.5, 0.8, 0.1)
    scopes = {}
    for scope in ("app", "web"):
        scopes[scope] = pd.DataFrame({
            "user_id": users, "matchable": (np.arange(len(users)) < 3000).astype(int),
            "at_0": random_member.astype(int), "at_1": planted_member.astype(int),
            "e0": np.round(signal + rng.normal(0, 0.5, len(users)), 4),
            **{f"e{d}": np.round(rng.normal(0, 1, len(users)), 4) for d in (1, 2, 3)}})
    write_scopes(tmp_path, scopes, len(users))
    kx = import_revision(revision, tmp_path / "pkg")
    monkeypatch.setattr(kx.score_users.__globals__["train_model"], "__defaults__", (("XGB",),))
    try:
        evaluation = kx.ModelEvaluationConfig.with_stringified_types(pre_scope_merge=["ROC_CURVE"],
                                                                     post_scope_merge=["ROC_CURVE", "JACCARD"])
        kx.score_users(output_dir=str(tmp_path), training_data_dir_path=str(tmp_path),
                       model_evaluation_config=evaluation)
    finally:
        purge_package()
    report = {a["audience_type"]: a for a in load_json(tmp_path / "model_quality_report.json")["audiences"]}
    for audience_type, low, high in (("type_0", 0.42, 0.58), ("type_1", 0.65, 1.0)):
        quality = report[audience_type]
        assert low < quality["post_scope_merge"]["ROC_CURVE"]["auc"] < high, audience_type
        for scope in ("app", "web"):
            assert low < quality["pre_scope_merge"][scope]["ROC_CURVE"]["auc"] < high, (audience_type, scope)



@pytest.mark.parametrize("node", TWO_STEP_NODES)
def test_a_node_of_two_steps_killed_at_any_write_leaves_nothing_and_reruns(compute, node):
    """The configured computes' insights nodes of two steps, as the rooms' (test_lookalike_rooms)."""
    assert kill_at_every_write(compute[2], node) > 2


@pytest.mark.parametrize("node", ["overlap_basic", TWO_STEP_NODES[0]])
def test_runs_of_a_node_beside_each_other_keep_each_others_files(compute, node):
    """The configured computes' nodes, as the rooms' (test_lookalike_rooms)."""
    runs_beside_each_other(compute[2], node)


@pytest.mark.parametrize("node", TWO_STEP_NODES)
def test_a_stale_scratch_database_under_its_final_name_is_removed_not_taken_in(compute, node):
    """The configured computes' insights nodes over a killed run's "db.db", as the rooms'."""
    stale_scratch_before_run(compute[2], node)


@pytest.mark.parametrize("node", [*TWO_STEP_NODES, "prepare_training_data"])
def test_a_scratch_database_a_run_beside_removed_first_fails_nothing(compute, node):
    """The configured computes' nodes that remove their scratch database at their end, as the rooms'."""
    scratch_removed_beside(compute[2], node)


def test_every_node_whose_database_cannot_be_created_fails_with_the_safe_error(compute):
    """Where the engine cannot create or open a database (no inode left), every node that opens
    one gives the safe error and leaves nothing (`nodes_failing_on_unopenable_databases`)."""
    assert {"ingest_segments", "compute_relevant_users", "consentless_overlap_insights"} <= set(
        nodes_failing_on_unopenable_databases(compute[2]))


def test_an_ingestion_rerun_killed_at_any_write_leaves_one_runs_files(compute):
    """The audiences' ingestion rerun over an earlier run's output with another upload (fewer
    rows), killed right after each of its writes (`node_kills`): the report and the database
    that stand are one run's, never a report of one upload beside the database of another."""
    from lookalike_sandbox import same_output
    from node_kills import assert_every_kill_leaves_one_run

    _, _, pipeline = compute
    script, mounts, options = pipeline.nodes["ingest_audiences"]
    root = pipeline.prepare("ingest_audiences_rerun", script, mounts, **options)
    upload = root / "input" / "audiences" / "dataset.csv"
    full = upload.read_bytes()
    lines = full.splitlines(keepends=True)

    def uploaded(data):
        def run():
            upload.write_bytes(data)
            return pipeline.rerun("ingest_audiences_rerun")
        return run

    assert assert_every_kill_leaves_one_run(uploaded(full), uploaded(b"".join(lines[:len(lines) // 3])),
                                            root / "output", same_output,
                                            kinds=("replace", "rename", "remove", "rmdir")) >= 2

"""The scripts of AB media v7 rooms and the data-lab statistics scripts run against the committed
package archive, in node folders sharing the suite's Spark session: the
overlap, its statistics, data attributes, the audience lists of both participants, a user
list with its size and activation, checked against the hand counts of the fixture room at
three times its size (900 users: "shoes" reaches users 0 to 359, "bags" users 300 to 599).
Every noise draw of a revision's nodes is recorded: none serves two counts."""
import importlib.util
import json
import sys
from pathlib import Path

import _pvl_py as m
import pandas as pd
import pytest

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))

from ab_modules import FAMILIES, OWN_NAMES, ab_archive, stored_name  # noqa: E402
from noise_draws import DrawLog, recorded_draws  # noqa: E402
from entered_draws import assert_drawn_as_entered  # noqa: E402
from published_keys import check_published  # noqa: E402
import types_bound_upload  # noqa: E402
from sandbox import SANDBOX_RESULT_HASH, run_script  # noqa: E402
from request_texts import LONE_SURROGATE, SURROGATE_TEXTS  # noqa: E402

SCRIPTS = REPO / "assets" / "ab_media"
HOWSO_INSTALLED = importlib.util.find_spec("howso") is not None
CONFIG = {"enableRemarketing": False, "enableHideAbsoluteAudienceSizes": False, "enableRuleBasedAudiences": True}
SPORTY_SHOES = {"target_ref": "sporty", "audiences": [
    {"kind": "advertiser", "id": "shoes", "audience_type": "shoes"},
    {"kind": "rulebased", "id": "sporty", "source_ref": "shoes", "filters": {
        "boolean_op": "and", "filters": [{"operator": "contains_any_of", "attribute": "interest", "values": ["sports"]}]},
     "mutable": {"name": "Sporty", "status": "published"}}]}


def uses_howso(revision):
    return revision not in OWN_NAMES


def archive_of(revision):
    import tarfile

    path = ab_archive(revision)
    with tarfile.open(path) as tar:
        names = tar.getnames()
    # The Spark revision's 55 files (the bound on one seed's influence, the noise of a model's
    # values and the nearest-neighbour kind's regions, the safe texts, the eight
    # modules of the strict readers (the table reading and the opener of regular files they share
    # with the scripts among them), the causes of a failed read or write they share with the views,
    # the request's shape they read with the views, the runs' locks, the rule that publishes their
    # outputs as one set, the registry of published
    # figures, the eleven modules of the privacy rule behind its index, and the reader and row
    # choice of the stored embeddings among them), less the six it drops (exclusion targeting and
    # retargeting among them), and thirteen more; from v4 down one more that names their scoring
    # models, and in v0 and v1 two more that store each ingested dataset under the name their
    # scripts read.
    own = {"v7": 62, "v4": 63, "v2": 63, "v1": 65, "v0": 65}[revision]
    assert len(names) == own and "kx_media_dcr/retarget.py" not in names and "kx_media_dcr/versions.py" in names
    assert ("kx_media_dcr/stored_ingest.py" in names) == (revision in OWN_NAMES)
    return path


@pytest.fixture(scope="module", params=sorted(FAMILIES))
def revision(request):
    return request.param


@pytest.fixture(scope="module")
def archive(revision):
    """The committed archive of one package revision."""
    return archive_of(revision)


@pytest.fixture(scope="module")
def own(revision):
    """The revision's own script of a node: `own("user_list.py")`."""
    family = FAMILIES[revision]

    def script(name):
        if revision != "v0" and family != "family_v7" and name.startswith("activate_"):
            return f"family_v0/{name[:-3]}_v1.py"
        return f"{family}/{name}"
    return script


@pytest.fixture(scope="module")
def draws(revision):
    """Every noise draw of the revision's nodes."""
    return DrawLog()


@pytest.fixture(scope="module")
def nodes(revision, archive, own, big_room, spark, draws, tmp_path_factory):
    """Runs the audience pipeline of a revision's rooms node by node; each node's result by name."""
    base = tmp_path_factory.mktemp("ab_nodes")
    config = json.dumps(CONFIG)
    ingest = {f"ingest_{d}": {stored_name(revision, d): big_room[d]}
              for d in ("matching", "audiences", "segments", "demographics")}
    folders = {}
    for node, files in ingest.items():
        folder = base / "uploads" / node
        folder.mkdir(parents=True)
        for name, source in files.items():
            (folder / name).write_bytes(Path(source).read_bytes())
        folders[node] = folder
    # The type "unmatched" reaches nobody, and the segment "garden" holds users 600 to 659 alone,
    # who are in no type: their counts of nobody are drawn like any other.
    upload = folders["ingest_audiences"] / stored_name(revision, "audiences")
    pd.concat([pd.read_parquet(upload), pd.DataFrame({"matching_id": [f"y{i:03d}" for i in range(30)],
                                                      "audience_type": "unmatched"})]).to_parquet(upload, index=False)
    segments = folders["ingest_segments"] / stored_name(revision, "segments")
    pd.concat([pd.read_parquet(segments), pd.DataFrame({"user_id": [f"u{i:03d}" for i in range(600, 660)],
                                                        "segment": "garden"})]).to_parquet(segments, index=False)
    # Every fiftieth user (from 7) is no relevant user (as one without embeddings): "shoes"
    # matches eight of them, which its insights do not count.
    relevant = pd.read_parquet(big_room["relevant_users"])
    folders["compute_relevant_users"] = base / "uploads" / "compute_relevant_users"
    folders["compute_relevant_users"].mkdir()
    relevant[relevant["user_id"].str[1:].astype(int) % 50 != 7].to_parquet(
        folders["compute_relevant_users"] / "relevant_users.parquet", index=False)
    results = {}

    def run(name, script, **mounts):
        with recorded_draws(draws):
            result = run_script(base / name, SCRIPTS / script, "run.py", archive, {"config.json": config, **mounts})
        results[name] = result
        folders[name] = result.output
        return result

    upstream = lambda *names: {n: folders[n] for n in names}  # noqa: E731
    run("compute_overlap", own("overlap.py"), **upstream("ingest_audiences", "ingest_matching"))
    run("compute_overlap_statistics", "family_v0/overlap_statistics.py", **upstream("compute_overlap"))
    run("get_data_attributes", own("data_attributes.py"), **upstream("ingest_segments", "ingest_demographics"))
    run("compute_insights", own("insights.py"), **upstream(
        "compute_overlap", "ingest_matching", "ingest_segments", "ingest_demographics", "compute_relevant_users"))
    run("get_audiences_for_advertiser", "family_v0/advertiser_audiences.py", **upstream("compute_overlap"))
    run("get_audiences_for_publisher", "family_v0/publisher_audiences.py")
    request = json.dumps(SPORTY_SHOES)
    run("create_audience_user_list", own("user_list.py"), **{"generate_audience.json": request},
        **upstream("compute_overlap", "ingest_segments", "ingest_demographics", "compute_relevant_users"))
    stored = json.dumps({"version": "v1", "audiences": SPORTY_SHOES["audiences"]})
    for name, script in (("estimate_audience_size_for_advertiser", "family_v0/estimate_advertiser.py"),
                         ("estimate_audience_size_for_publisher", "family_v0/estimate_publisher.py"),
                         ("get_audience_user_list_for_publisher", own("activate_publisher.py"))):
        run(name, script, **{"generate_audience.json": request, "audiences.json": stored},
            **upstream("create_audience_user_list"))
    loop = {"target_ref": "loop", "audiences": [
        {"kind": "rulebased", "id": "loop", "source_ref": "shoes", "combine": [{"operator": "union", "source_ref": "loop"}]},
        {"kind": "advertiser", "id": "shoes", "audience_type": "shoes"}]}
    run("refused:self_reference", own("user_list.py"), **{"generate_audience.json": json.dumps(loop)},
        **upstream("compute_overlap", "ingest_segments", "ingest_demographics", "compute_relevant_users"))
    shoes = json.dumps({"target_ref": "shoes", "audiences": [loop["audiences"][1]]})
    # Lists of a kind the room disables, handed to neither participant (the scripts of v0 check
    # no switch before they hand out a list: the package does).
    rule_based_off = json.dumps({**CONFIG, "enableRemarketing": True, "enableRuleBasedAudiences": False})
    for name, script, target, room_config in DISABLED_LISTS:
        run(name, own(script), **{"generate_audience.json": {"shoes": shoes, "sporty": request}[target],
                                  "audiences.json": stored, **({"config.json": rule_based_off} if room_config else {})},
            **upstream("create_audience_user_list"))
    return results


REMARKETING_OFF = "Target audience is of type advertiser, but remarketing is not allowed in this DCR"
RULE_BASED_OFF = "Target audience is rule-based, but rule-based audiences are not allowed in this DCR"
# (node, script, target, whether the room disables rule-based audiences rather than remarketing)
DISABLED_LISTS = [("refused:remarketing", "activate_advertiser.py", "shoes", False),
                  ("refused:remarketing_for_the_publisher", "activate_publisher.py", "shoes", False),
                  ("refused:rule_based", "activate_advertiser.py", "sporty", True)]


def test_every_node_succeeds(nodes):
    failed = {name: result.stderr[-400:] for name, result in nodes.items()
              if result.code != 0 and not name.startswith("refused:")}
    assert failed == {}


@pytest.mark.parametrize("node,message", [
    ("refused:self_reference", "Audience with id 'loop' depends on itself"),
    ("refused:remarketing", REMARKETING_OFF),
    ("refused:remarketing_for_the_publisher", REMARKETING_OFF),
    ("refused:rule_based", RULE_BASED_OFF),
])
def test_refusals_are_safe_errors(nodes, node, message):
    assert (nodes[node].code, nodes[node].safe_error) == (1, message)
    assert not any(nodes[node].output.iterdir())


def rounded(count):
    return int(count / 100 + 0.5) * 100


def test_overlap_and_its_statistics(nodes, revision):
    metadata = nodes["compute_overlap"].json("overlap.metadata.json")["audiences"]
    assert sorted(metadata) == ["bags", "shoes", "unmatched"]
    # The advertiser's distinct ids are exact; the overlap's users (300, 360 and none) carry noise.
    assert [metadata[t]["advertiser_count"] for t in ("bags", "shoes", "unmatched")] == [320, 370, 30]
    bags, shoes = metadata["bags"]["overlap_count"], metadata["shoes"]["overlap_count"]
    assert abs(bags - 300) <= 60 and abs(shoes - 360) <= 60 and (bags, shoes) != (300, 360)
    assert metadata["unmatched"]["overlap_count"] == 0
    expected = {"overlap_statistics": [
        {"audience_type": "bags", "advertiser_size": 300, "overlap_size": rounded(bags)},
        {"audience_type": "shoes", "advertiser_size": 400, "overlap_size": rounded(shoes)},
        {"audience_type": "unmatched", "advertiser_size": 0, "overlap_size": 0}]}
    # The rooms that read the validated upload tell the memberships the bound of types dropped
    # (none of an upload of ids in at most two types) here; those that ingest it, in its report.
    if revision not in OWN_NAMES:
        expected["memberships_dropped_per_type"] = {"bags": 0, "shoes": 0, "unmatched": 0}
    assert nodes["compute_overlap_statistics"].json("overlap_statistics.json") == expected


@pytest.mark.parametrize("hidden", [False, True])
def test_overlap_statistics_tell_the_memberships_the_types_bound_drops(revision, archive, own, spark, tmp_path,
                                                                       hidden):
    """The rooms whose overlap reads the validated upload: an upload of three overlapping types,
    and the overlap statistics give, per type, the memberships the bound of types an id counts in
    dropped, exact against the advertiser's distinct ids the overlap kept, with absolute values
    hidden too: the drop is a fact of the upload and the secret alone, and the advertiser is told
    it in every room, whatever hiding hides of the sizes."""
    if revision in OWN_NAMES:
        pytest.skip("these rooms ingest the audiences, and the ingestion report tells the drop")
    uploads = {}
    for name, frame in (("audiences", pd.DataFrame(types_bound_upload.rows(), columns=["matching_id", "audience_type"])),
                        ("matching", pd.DataFrame({"user_id": [f"u{i}" for i in range(1000)],
                                                   "matching_id": [f"m{i}" for i in range(1000)]}))):
        uploads[name] = tmp_path / name
        uploads[name].mkdir()
        frame.to_parquet(uploads[name] / stored_name(revision, name), index=False)
    config = json.dumps(dict(CONFIG, enableHideAbsoluteAudienceSizes=hidden))
    overlap = run_script(tmp_path / "compute_overlap", SCRIPTS / own("overlap.py"), "run.py", archive,
                         {"config.json": config, "ingest_audiences": uploads["audiences"],
                          "ingest_matching": uploads["matching"]})
    assert overlap.code == 0, overlap.stderr[-400:]
    statistics = run_script(tmp_path / "statistics", SCRIPTS / "family_v0" / "overlap_statistics.py", "run.py", archive,
                            {"config.json": config, "compute_overlap": overlap.output})
    assert statistics.code == 0, statistics.stderr[-400:]
    result = statistics.json("overlap_statistics.json")
    assert sorted(result) == ["memberships_dropped_per_type", "overlap_statistics"]
    if hidden:
        assert all(sorted(entry) == ["audience_type"] for entry in result["overlap_statistics"]), result
    # Every id matches a user of its own: the overlap's pairs are the memberships kept.
    matched = pd.read_parquet(overlap.output / "overlap.parquet")
    types_bound_upload.check_dropped(result, zip(matched["matching_id"], matched["audience_type"]))


def test_insights_meet_their_model_and_the_planted_shares(nodes):
    import kx_media_dcr_api as api

    result = api.ComputeInsightsResult.model_validate_json(
        (nodes["compute_insights"].output / "segments.json").read_text())
    # The 882 relevant users, to the nearest hundred.
    assert result.total_publisher == 900
    assert [a.audience_type for a in result.audiences] == ["bags", "shoes", "unmatched"]
    shoes = {tuple(a.columns[:len(a.aggregation)]): a for a in result.audiences[1].aggregations}
    assert sorted(shoes) == [("age",), ("age", "gender"), ("gender",), ("interest",), ("interest", "age"),
                             ("interest", "gender")]
    rows = {row[0]: row for row in shoes[("interest",)].rows}
    # Sports, music and travel hold a half, a third and a fifth of all users and of "shoes" alike:
    # the affinity is 1 within four noise scales (of 10) of the segment's count among the 352
    # relevant users of "shoes".
    for segment, share in (("sports", 0.5), ("music", 1 / 3), ("travel", 0.2)):
        affinity, in_overlap, in_addressable = rows[segment][1:4]
        assert abs(in_addressable - share) < 0.08 and abs(affinity - 1.0) < max(0.35, 40 / (share * 352))
        assert rows[segment][4] % 10 == 0 and rows[segment][5] % 10 == 0


def test_data_attributes(nodes):
    attributes = nodes["get_data_attributes"].json("data_attributes.json")["attributes"]
    assert [(a["attribute"], len(a["values"])) for a in attributes] == [("interest", 4), ("age", 3), ("gender", 2)]


def test_audience_lists(nodes):
    advertiser = nodes["get_audiences_for_advertiser"].json("audiences.json")
    assert advertiser["version"] == "v1"
    metadata = nodes["compute_overlap"].json("overlap.metadata.json")["audiences"]
    assert [(a["id"], a["audience_size"]) for a in advertiser["audiences"]] == [
        ("overlap-bags", rounded(metadata["bags"]["overlap_count"])),
        ("overlap-shoes", rounded(metadata["shoes"]["overlap_count"])), ("overlap-unmatched", 0)]
    assert nodes["get_audiences_for_publisher"].json("audiences.json")["audiences"] == []


def test_user_list_size_and_activation(ab, nodes):
    users = pd.read_parquet(nodes["create_audience_user_list"].output / "users.parquet")["user_id"].tolist()
    assert users == [f"u{i:03d}" for i in range(0, 360, 2)]
    # The 180 users' count noised with the nodes' secret and the key of the list's request (the
    # list node records it), shown from 150 and rounded.
    estimate = ab["estimate_audience_size"]
    noise = estimate.FigureNoise(secret=bytes.fromhex(SANDBOX_RESULT_HASH))
    key = json.loads((nodes["create_audience_user_list"].output / "users.request.json").read_text())["request_key"]
    noisy = estimate.hide_below(ab["activation"].noisy_list_size(noise, bytes.fromhex(key), 180), 150)
    expected = None if noisy is None else estimate.round_audience_size(noisy)
    for node in ("estimate_audience_size_for_advertiser", "estimate_audience_size_for_publisher"):
        assert nodes[node].json("audience_size.json") == {"target_ref": "sporty", "audience_size": expected}
    lines = (nodes["get_audience_user_list_for_publisher"].output / "activated_audience.csv").read_text().splitlines()
    assert lines == ["user_id"] + users


@pytest.mark.parametrize("script,mounts", [
    ("publisher_data_statistics_v11.py", {}),
    ("publisher_data_statistics_v13.py", {"kx_media_dcr_api.tar.gz": REPO / "assets" / "archives" / "data_lab" /
                                          "kx_media_dcr_api.tar.gz"}),
])
def test_data_lab_statistics_scripts_run_on_the_audience_revision(room, spark, tmp_path, script, mounts):
    """The data labs of compute v11 on carry the audience revision; their statistics meet
    the result model of the publisher validation report."""
    import kx_media_dcr_api as api

    node = tmp_path / "statistics"
    config = {"dataset_users": {"path": room["matching"]}, "dataset_segments": {"path": room["segments"]},
              "dataset_demographics": {"path": room["demographics"]}, "dataset_embeddings": None}
    result = run_script(node, REPO / "assets" / "data_lab" / script, "run.py", archive_of("v7"),
                        {"datalab_config.json": json.dumps(config), **mounts})
    assert result.code == 0, result.stderr[-400:]
    report = api.ValidationReport.model_validate_json((result.output / "statistics.json").read_text())
    assert report.errors == []
    # Users with a segment: those divisible by 2, 3 or 5 among 300, that is 300 less the 80 others.
    assert report.original_number_of_unique_users == {"matching": 300, "segments": 220, "demographics": 300, "all": 300}


def shoes_only(overlap: Path, folder: Path) -> Path:
    """The overlap output with the audience type "shoes" alone (of the same matching data)."""
    folder.mkdir()
    frame = pd.read_parquet(overlap / "overlap.parquet")
    frame[frame["audience_type"] == "shoes"].to_parquet(folder / "overlap.parquet", index=False)
    metadata = json.loads((overlap / "overlap.metadata.json").read_text())
    metadata["audiences"] = {"shoes": metadata["audiences"]["shoes"]}
    (folder / "overlap.metadata.json").write_text(json.dumps(metadata))
    return folder


@pytest.fixture(scope="module")
def scoring(revision, archive, own, big_room, nodes, spark, draws, tmp_path_factory):
    """Lookalike nodes on a planted signal: the segment "running" marks users 0 to 359 (but
    every seventh) and thirty others, so the shoes audience and its sporty part are learnable."""
    base = tmp_path_factory.mktemp("ab_scoring")
    segments = pd.read_parquet(big_room["segments"])
    running = [i for i in range(360) if i % 7] + list(range(600, 630))
    planted = pd.concat([segments, pd.DataFrame({"user_id": [f"u{i:03d}" for i in running], "segment": "running"})])
    uploads = {}
    for dataset, frame_or_path in (("segments", planted), ("matching", big_room["matching"]),
                                   ("demographics", big_room["demographics"])):
        folder = base / "uploads" / f"ingest_{dataset}"
        folder.mkdir(parents=True)
        if isinstance(frame_or_path, pd.DataFrame):
            frame_or_path.to_parquet(folder / stored_name(revision, dataset), index=False)
        else:
            (folder / stored_name(revision, dataset)).write_bytes(Path(frame_or_path).read_bytes())
        uploads[f"ingest_{dataset}"] = folder
    uploads["compute_overlap"] = nodes["compute_overlap"].output
    uploads["create_audience_user_list"] = nodes["create_audience_user_list"].output
    results = {}

    def run(name, script, *upstream, **files):
        mounts = {"config.json": json.dumps(CONFIG), **{n: uploads[n] for n in upstream}, **files}
        with recorded_draws(draws):
            results[name] = run_script(base / name, SCRIPTS / script, "run.py", archive, mounts)
        uploads[name] = results[name].output

    run("compute_relevant_users", own("relevant_users.py"), "ingest_matching", "ingest_segments")
    run("prepare_user_data", own("training_data.py"), "compute_relevant_users", "ingest_segments",
        "ingest_demographics", "ingest_matching", "compute_overlap")
    run("score_users", own("score_users.py"), "prepare_user_data", "create_audience_user_list")
    run("get_lookalike_audience_statistics", "family_v0/lookalike_statistics.py", "score_users")
    # The evaluation scripts from v2 on train HOWSO models too, which needs howso-engine.
    if HOWSO_INSTALLED or not uses_howso(revision):
        # The evaluation measures "shoes" only: each type costs a HOWSO model.
        overlap = uploads["compute_overlap"]
        uploads["compute_overlap"] = shoes_only(overlap, base / "shoes_overlap")
        run("score_users_for_model_evaluation", own("score_for_evaluation.py"), "prepare_user_data",
            "compute_overlap")
        uploads["compute_overlap"] = overlap
        run("retrieve_model_quality_report", "family_v0/model_quality_report.py", "score_users_for_model_evaluation")
    # The lookalike request as the module writes it: the seed "sporty" is not part of it.
    audiences = SPORTY_SHOES["audiences"] + [
        {"kind": "lookalike", "id": "lal", "source_ref": "sporty", "reach": 40, "exclude_seed_audience": True}]
    lal = json.loads(m.get_parameter_payloads("lal", [json.dumps(a) for a in audiences]))["lal"]
    run("create_audience_user_list_lal", own("user_list_lal.py"), "compute_overlap", "ingest_segments",
        "ingest_demographics", "compute_relevant_users", "score_users", **{"lal_audience.json": json.dumps(lal)})
    return results


def test_lookalike_nodes_succeed(scoring):
    failed = {name: result.stderr[-600:] for name, result in scoring.items() if result.code != 0}
    assert failed == {}


def test_lookalike_finds_the_planted_seed(scoring):
    import kx_media_dcr_api as api

    users = pd.read_parquet(scoring["compute_relevant_users"].output / "relevant_users.parquet")
    # Users with a segment: 660 divisible by 2, 3 or 5, and the runners prime to 30 (below 360:
    # 96, less the fourteen multiples of 7 among them; and 601, 607, 611, 613, 617, 619, 623, 629).
    assert users["user_id"].nunique() == 750
    statistics = api.LookalikeAudienceStatisticsResult.model_validate_json(
        (scoring["get_lookalike_audience_statistics"].output / "lookalike_audience_statistics.json").read_text())
    assert statistics.auc > 0.85
    assert statistics.reach_statistics[19].recall > 0.5
    lal = pd.read_parquet(scoring["create_audience_user_list_lal"].output / "users.parquet")["user_id"].tolist()
    seed = {f"u{i:03d}" for i in range(0, 360, 2)}
    assert len(lal) == 228 and not seed & set(lal)  # 40 percent of the 570 relevant users outside the seed


def test_model_evaluation_of_every_model_type(revision, scoring):
    if uses_howso(revision) and not HOWSO_INSTALLED:
        pytest.skip("howso-engine is not installed on this machine")
    report = json.loads((scoring["retrieve_model_quality_report"].output / "model_quality.json").read_text())
    assert sorted(report) == ["HOWSO", "KNN", "LOGIT", "XGB"][0 if uses_howso(revision) else 1:]
    # A fifth of the 900 users are held out: about 72 of the 360 "shoes" users, under the minimum
    # audience size, so no model's quality of the type is shown.
    assert {model_type: quality["shoes"] for model_type, quality in report.items()} == {m: None for m in report}


def publisher_groups(node) -> int:
    """The groups of the publisher's data that the insights node read, counted by hand over every
    aggregation: the distinct values and combinations of values of its relevant users (a missing
    segment, age or gender is a value "N/A" of its own; users without a segment are left out of
    the aggregations of segments, as the insights drop them)."""
    inputs = node.output.parent / "input"
    users = pd.read_parquet(inputs / "compute_relevant_users" / "relevant_users.parquet")[["user_id"]]
    segments = next((inputs / "ingest_segments").glob("*.parquet"))
    demographics = next((inputs / "ingest_demographics").glob("*.parquet"))
    base = (users.merge(pd.read_parquet(segments).rename(columns={"segment": "interest"}), how="left")
            .merge(pd.read_parquet(demographics), how="left").fillna("N/A"))
    groups = 0
    for columns in (["interest"], ["age"], ["gender"], ["interest", "age"], ["interest", "gender"], ["age", "gender"]):
        combinations = base[columns].drop_duplicates()
        groups += len(combinations[combinations["interest"] != "N/A"] if "interest" in columns else combinations)
    return groups


def test_every_published_figure_is_registered(nodes, scoring, draws):
    """Every figure the revision's audience and lookalike nodes published is one the registry
    holds for the AB rooms, and every registered figure of them is reached; every draw they took
    is of a figure the registry enters."""
    outputs = [result.output for result in [*nodes.values(), *scoring.values()] if result.code == 0]
    check_published("ab", outputs, minimum_documents=5)
    assert_drawn_as_entered("ab", draws)


def test_a_count_of_nobody_is_drawn_like_any_other(nodes, draws):
    """The type "unmatched" reaches nobody: its overlap is drawn (at 0, read back by the insights)
    and both are hidden. The types whose rows are shown draw the matched users of every group of
    the publisher's data, those that hold none of them (the groups of "garden") included, so a
    row shows on its draw alone, never because some user of the type is in its group."""
    counted = {figure: {} for figure in ("overlap", "insights.count")}
    for (_, figure, key), values in draws.draws.items():
        if figure in counted:
            counted[figure][key] = set(values)
    assert all(0 in set().union(*keys.values()) for keys in counted.values()), counted
    insights = nodes["compute_insights"].json("segments.json")["audiences"]
    shown = [a["audience_type"] for a in insights if any(g["rows"] for g in a["aggregations"])]
    assert shown == ["bags", "shoes"]
    assert len(counted["insights.count"]) == len(shown) * publisher_groups(nodes["compute_insights"])


# Every figure the nodes above draw noise for: the overlap, the insights' audience, group and
# publisher counts, the sizes of user lists, the lookalike's seed and the seed users found at a
# reach.
DRAWN_FIGURES = {"overlap", "insights.count", "insights.addressable_users",
                 "audience_size", "lookalike.seed_users", "lookalike.reach.seed_users_found"}


def test_no_noise_draw_serves_two_counts(revision, nodes, scoring, draws):
    """Some users that "shoes" matches are not relevant, to the insights (see `nodes`) nor to the
    lookalike nodes (whose relevant users are those with a segment), and users 0 to 9 match
    through two ids. One figure of one key, drawn by any node, always counts the same users."""
    matched = set(pd.read_parquet(nodes["compute_overlap"].output / "overlap.parquet")["user_id"])
    for relevant_users in (nodes["compute_insights"].output.parent / "input" / "compute_relevant_users",
                           scoring["compute_relevant_users"].output):
        relevant = set(pd.read_parquet(relevant_users / "relevant_users.parquet")["user_id"])
        assert matched - relevant and matched & relevant
    draws.assert_no_shared_draw()
    # The evaluation (where it runs) draws the held-out seed users, and the users of the others'
    # fold with each type's seeds among them, of which its held-out others are counted.
    evaluated = DRAWN_FIGURES | {"model_quality.test_set_positive_examples_size", "held_out.scope_users",
                                 "held_out.fold_seeds"}
    assert draws.figures() >= (evaluated if "score_users_for_model_evaluation" in scoring else DRAWN_FIGURES)


@pytest.mark.parametrize("script,mount,upload,rows", [
    ("ingest_matching.py", "matching", "u1,m1\nu1,m2\nu2,m3\n,m4\n", 3),
    ("ingest_segments.py", "segments", "u1,sports\nu2,music\n", 2),
    ("ingest_demographics.py", "demographics", "u1,18-24,f\nu2,,m\n", 2),
    ("ingest_segments.py", "segments", "", None),
])
def test_ingestion_scripts_store_each_dataset_under_its_name(revision, archive, spark, tmp_path, script, mount, upload,
                                                             rows):
    result = run_script(tmp_path / "node", SCRIPTS / "family_v0" / script, "run.py", archive,
                        {"config.json": json.dumps(CONFIG), mount: upload})
    assert result.code == 0, result.stderr[-400:]
    if rows is None:  # an empty optional upload leaves no dataset
        assert not any(result.output.iterdir())
        return
    # Rows without a user are dropped.
    assert len(pd.read_parquet(result.output / stored_name(revision, mount))) == rows


def test_audiences_ingestion(revision, archive, room, spark, tmp_path):
    upload = tmp_path / "audiences"
    upload.mkdir()
    (upload / "dataset.parquet").write_bytes(Path(room["audiences"]).read_bytes())
    result = run_script(tmp_path / "node", SCRIPTS / "family_v0" / "ingest_audiences.py", "run.py", archive,
                        {"config.json": json.dumps(CONFIG), "audiences": upload})
    assert result.code == 0, result.stderr[-400:]
    # "shoes": 120 ids and 10 second ids; "bags": 100 ids and 20 that match nobody.
    assert len(pd.read_parquet(result.output / stored_name(revision, "audiences"))) == 250
    assert json.loads((result.output / "report.json").read_text()) == {
        "audiences": {"num_ingested_rows": 250, "num_deduplicated_rows": 0, "rows_with_empty_id": 0,
                      "memberships_dropped_per_type": {"bags": 0, "shoes": 0}}}


def test_audiences_ingestion_reports_the_memberships_the_types_bound_drops(revision, archive, spark, tmp_path):
    """An upload of three overlapping types: the report gives, per type, the memberships the
    bound of types an id counts in dropped, exact against what the ingestion stored."""
    upload = tmp_path / "audiences"
    upload.mkdir()
    pd.DataFrame(types_bound_upload.rows(), columns=["matching_id", "audience_type"]).to_parquet(
        upload / "dataset.parquet", index=False)
    result = run_script(tmp_path / "node", SCRIPTS / "family_v0" / "ingest_audiences.py", "run.py", archive,
                        {"config.json": json.dumps(CONFIG), "audiences": upload})
    assert result.code == 0, result.stderr[-400:]
    stored = pd.read_parquet(result.output / stored_name(revision, "audiences"))
    report = json.loads((result.output / "report.json").read_text())["audiences"]
    types_bound_upload.check_dropped(report, zip(stored["matching_id"], stored["audience_type"]))


@pytest.mark.parametrize("revision", sorted(FAMILIES))
def test_embeddings_are_stored_under_the_name_the_scripts_read(spark, tmp_path, revision):
    script = "family_v7/ingest_embeddings.py" if revision == "v7" else "family_v0/ingest_embeddings.py"
    result = run_script(tmp_path / "node", SCRIPTS / script, "run.py", archive_of(revision),
                        {"config.json": json.dumps(CONFIG),
                         "embeddings": "u1,all,0.5,1\nu2,all,,2\n,all,1,1\nu3,all,x1,3\nu4,all,1e,\n"
                                       "u5,all,NaN,-Infinity\nu6,all,inf,1e400\n"})
    assert result.code == 0, result.stderr[-400:]
    assert sorted(p.name for p in result.output.iterdir()) == ["embeddings.parquet", "report.json", "timer_report.csv"]
    frame = pd.read_parquet(result.output / "embeddings.parquet")
    # The values are stored as one list a row.
    assert list(frame.columns) == ["user_id", "scope", "embedding"]
    # A missing value, one that is not a number and one that reads as NaN or infinity count as 0,
    # none fails the ingestion; the row without a user is dropped.
    assert [[user, scope, *map(float, values)] for user, scope, values in frame.sort_values("user_id").values] == [
        ["u1", "all", 0.5, 1.0], ["u2", "all", 0.0, 2.0], ["u3", "all", 0.0, 3.0], ["u4", "all", 0.0, 0.0],
        ["u5", "all", 0.0, 0.0], ["u6", "all", 0.0, 0.0]]
    # The report counts them: the two empty fields of u2 and u4, and "x1", "1e", NaN, -Infinity,
    # inf and 1e400 (beyond the doubles); the values of the dropped row are not counted.
    assert json.loads((result.output / "report.json").read_text()) == {"embeddings": {
        "num_ingested_rows": 6, "num_missing_values": 2, "num_unreadable_values": 6, "rows_with_empty_id": 1}}


SHOES = {"kind": "advertiser", "id": "shoes", "audience_type": "shoes"}


def _request(*audiences, target="r"):
    return json.dumps({"target_ref": target, "audiences": [SHOES, *audiences]}).encode()


def _rule(**members):
    return {"kind": "rulebased", "id": "r", "source_ref": "shoes", **members}


ONE_FILTER = {"boolean_op": "and", "filters": [{"operator": "contains_any_of", "attribute": "interest",
                                                "values": ["sports"]}]}
# (case, the request's bytes, the safe error)
HOSTILE_REQUESTS = [
    ("empty", b"", "The audience request is not valid JSON"),
    ("not JSON", b'{"target_ref": ', "The audience request is not valid JSON"),
    ("not UTF-8", b'{"target_ref": "\xff"}', "The audience request is not UTF-8 text"),
    ("nested too deeply", b"[" * 40 + b"]" * 40, "The audience request is nested deeper than 32 levels"),
    ("a list", b"[]", "The audience request needs a 'target_ref' and a list 'audiences'"),
    ("no target", json.dumps({"audiences": [SHOES]}).encode(), "The audience request needs a text 'target_ref'"),
    ("an audience that is no object", _request("shoes"), "An audience must be an object"),
    ("combinations that are no list", _request(_rule(combine={})),
     "'combine' must be a list of combinators"),
    ("filter values that are no list", _request(_rule(filters={"boolean_op": "and", "filters": [
        {"operator": "contains_any_of", "attribute": "interest", "values": 0}]})),
     "The values of an audience filter must be a list of texts"),
    ("too many combinations", _request(_rule(combine=[{"operator": "union", "source_ref": "shoes"}] * 101)),
     "An audience holds 101 combinators; at most 100 are allowed"),
    ("too many filters", _request(_rule(filters={"boolean_op": "or", "filters": ONE_FILTER["filters"] * 101})),
     "A block of audience filters holds 101 filters; at most 100 are allowed"),
    # A text no engine can take, as the type of an audience (it reached Spark's gateway as a
    # literal), refused by the shared reader before Spark starts.
    ("a lone surrogate",
     b'{"target_ref": "shoes", "audiences": [' + SURROGATE_TEXTS["a lone surrogate as an audience type"] + b"]}",
     f"The audience request {LONE_SURROGATE}"),
]


@pytest.mark.parametrize("name,request_bytes,message", HOSTILE_REQUESTS, ids=[c[0] for c in HOSTILE_REQUESTS])
def test_hostile_audience_requests_are_refused_with_a_safe_error(spark, tmp_path, name, request_bytes, message):
    """The list node of AB media v7 rooms reads the audience request strictly: a malformed one is
    refused with a safe error before any work, and nothing is written."""
    result = run_script(tmp_path / "node", SCRIPTS / "family_v7" / "user_list.py", "run.py", ab_archive("v7"),
                        {"config.json": json.dumps(CONFIG), "generate_audience.json": request_bytes})
    assert (result.code, result.safe_error) == (1, message)
    assert not any(result.output.iterdir())


# (case, the stored audiences' bytes, the safe error)
HOSTILE_STORED = [
    ("not JSON", b"{", "The audiences file is not valid JSON"),
    ("nested too deeply", b'{"version": "v1", "audiences": ' + b"[" * 40 + b"]" * 40 + b"}",
     "The audiences file is nested deeper than 32 levels"),
    ("audiences that are no list", b'{"version": "v1", "audiences": {}}',
     "The audiences file must be an object with a list 'audiences'"),
    ("another version", b'{"version": "v0", "audiences": []}', "Unsupported audiences file version; expected v1"),
]


@pytest.mark.parametrize("name,stored,message", HOSTILE_STORED, ids=[c[0] for c in HOSTILE_STORED])
def test_hostile_stored_audiences_are_refused_with_a_safe_error(spark, tmp_path, name, stored, message):
    """The publisher's size estimate reads the room's stored audiences strictly, before any list:
    a malformed file is refused with a safe error, and nothing is written."""
    result = run_script(tmp_path / "node", SCRIPTS / "family_v0" / "estimate_publisher.py", "run.py",
                        ab_archive("v7"), {"config.json": json.dumps(CONFIG), "audiences.json": stored,
                                           "generate_audience.json": json.dumps(SPORTY_SHOES)})
    assert (result.code, result.safe_error) == (1, message)
    assert not any(result.output.iterdir())


# (case, the stored audiences' bytes, the safe error)
HOSTILE_LISTED = [
    ("not JSON", b"{", "The audiences file is not valid JSON"),
    ("not UTF-8", b'{"audiences": ["\xff"]}', "The audiences file is not UTF-8 text"),
    ("nested too deeply", b"[" * 2000 + b"]" * 2000, "The audiences file is nested deeper than 32 levels"),
    ("a list", b"[]", "The audiences file must be an object with a list 'audiences'"),
    ("an audience that is no object", b'{"audiences": [7]}',
     "The audiences file must be an object with a list 'audiences'"),
    ("mutable data that is no object", b'{"audiences": [{"id": "a", "mutable": "published"}]}',
     "The audiences file must be an object with a list 'audiences'"),
]


@pytest.mark.parametrize("script", ["family_v0/advertiser_audiences.py", "family_v0/publisher_audiences.py"])
@pytest.mark.parametrize("name,stored,message", HOSTILE_LISTED, ids=[c[0] for c in HOSTILE_LISTED])
def test_the_audience_views_refuse_hostile_stored_audiences_safely(tmp_path, script, name, stored, message):
    """The views of the room's stored audiences read them strictly: a malformed file is refused
    with a safe error, never a raw traceback, and nothing is written."""
    result = run_script(tmp_path / "node", SCRIPTS / script, "run.py", ab_archive("v0"),
                        {"config.json": json.dumps(CONFIG), "audiences.json": stored})
    assert (result.code, result.safe_error) == (1, message)
    assert not any(result.output.iterdir())

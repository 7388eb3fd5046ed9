"""The scripts of lookalike rooms v0, v1 and v2 run for real against the
package revision each room carries (0.1.0, 0.2.0, 0.3.0), on one small
fixture with planted signals whose matched users differ from the relevant ones
(users without a segment row, users with two matching ids)."""
import json

import numpy as np
import pytest

from lookalike_sandbox import (
    ACTIVATION_REFUSALS,
    DRAWING_NODES,
    ROOM_FIGURES,
    SCRIPTS,
    VALID_ENTRY,
    VIEWS,
    Fixture,
    Pipeline,
    archive_bytes,
    assert_shares_of_the_published_overlap,
    csv_bytes,
    load_json,
    rank_auc,
    read_lines,
    recorded_draws,
    round_away,
    TWO_STEP_NODES,
    kill_at_every_write,
    runs_beside_each_other,
    scratch_removed_beside,
    stale_scratch_before_run,
    nodes_failing_on_unopenable_databases,
    safe_error,
    tar_with,
)
from hostile_tables import upload_text  # noqa: E402 (its folder is on the path from the sandbox)
from entered_draws import assert_drawn_as_entered  # noqa: E402
from published_keys import check_published  # noqa: E402
import types_bound_upload  # noqa: E402

# The bucket each room rounds the overlap its insights' shares are of to (room v0 rounds only the counts).
OVERLAP_BUCKET = {"v0": 1, "v1": 100, "v2": 100}
# Room version -> (package revision, script folder, whether the audiences are ingested on their own)
ROOMS = {
    "v0": ("0.1.0", "kx_0.1.0", False),
    "v1": ("0.2.0", "kx_0.2.0", False),
    "v2": ("0.3.0", "kx_0.3.0", True),
}
NOT_PUBLISHED = "The requested (audience, reach) is not in the list of published audiences"
ACTIVATED = {
    "advertiser_manifest_hash": "abc",
    "activated_audiences": [
        {"audience_type": "auto_intenders", "reach": 20, "is_published": True},
        {"audience_type": "auto_intenders", "reach": 25, "is_published": False},
        {"audience_type": "travelers", "reach": 30},
        {"audience_type": "auto_intenders", "reach": 20, "is_published": True},
    ],
}


def run_room(pipeline: Pipeline, folder, split: bool, files, activated=ACTIVATED):
    scripts = SCRIPTS / folder
    ingest = {"script_as": "ingest.py"}
    pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
    pipeline.ok("ingest_demographics", scripts / "ingest_demographics.py", {"demographics": files["demographics"]}, **ingest)
    pipeline.ok("ingest_embeddings", scripts / "ingest_embeddings.py", {}, **ingest)
    if split:
        pipeline.ok("ingest_audiences", scripts / "ingest_audiences.py", {"audiences/dataset.csv": files["audiences"]}, **ingest)
        pipeline.ok(
            "ingest_matching", scripts / "ingest_matching.py",
            {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **ingest,
        )
        matching = {"ingest_audiences": "@ingest_audiences", "ingest_matching": "@ingest_matching"}
    else:
        pipeline.ok(
            "ingest_matching_info", scripts / "ingest_matching_info.py",
            {"audiences/dataset.csv": files["audiences"], "matching": files["matching"]}, **ingest,
        )
        matching = {"ingest_matching_info": "@ingest_matching_info"}
    pipeline.ok(
        "compute_relevant_users", scripts / "compute_relevant_users.py",
        {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"},
    )
    common = dict(matching, ingest_segments="@ingest_segments", compute_relevant_users="@compute_relevant_users",
                  ingest_demographics="@ingest_demographics")
    pipeline.ok("overlap_basic", scripts / "overlap_basic.py", common)
    pipeline.ok("consentless_overlap_insights", scripts / "consentless_overlap_insights.py", common)
    pipeline.ok("score_users", scripts / "score_users.py",
                dict(common, ingest_embeddings="@ingest_embeddings", overlap_basic="@overlap_basic"))
    config = {"activated_audiences.json": json.dumps(activated)}
    pipeline.ok("create_activated_audiences", scripts / "create_activated_audiences.py", dict(config, score_users="@score_users"))
    pipeline.ok("compute_audience_sizes", scripts / "compute_audience_sizes.py", {"score_users": "@score_users"})
    pipeline.ok(
        "modelled_audience_insights", scripts / "modelled_audience_insights.py",
        {"create_activated_audiences": "@create_activated_audiences", "ingest_segments": "@ingest_segments",
         "ingest_demographics": "@ingest_demographics", "compute_relevant_users": "@compute_relevant_users"},
    )
    pipeline.ok("modelled_audience_insights_view", VIEWS / "modelled_audience_insights_view.py",
                dict(config, modelled_audience_insights="@modelled_audience_insights"), package=False)


@pytest.fixture(scope="module", params=sorted(ROOMS))
def room(request, tmp_path_factory):
    revision, folder, split = ROOMS[request.param]
    fixture = Fixture(irregular=True, within_bound=True)
    pipeline = Pipeline(tmp_path_factory.mktemp(request.param), f"kx_media_dcr-{revision}.tar.gz", archive_bytes(revision))
    with recorded_draws() as pipeline.draws:
        run_room(pipeline, folder, split, fixture.files())
    return request.param, fixture, pipeline


def test_no_noise_draw_serves_two_counts(room):
    """Across every node of the room, no figure of one group is drawn with one noise on two
    different counts (where the publisher's matched users differ from its relevant users, a
    figure derived with the overlap's draw from another count would give the difference away).
    Room v0 publishes the overlap from its overlap node as well."""
    version, fixture, pipeline = room
    assert fixture.unsegmented and fixture.second_ids
    pipeline.draws.assert_no_shared_draw(ROOM_FIGURES, DRAWING_NODES | ({"overlap_basic"} if version == "v0" else set()))


def test_every_published_figure_is_registered(room):
    """Every figure the room's nodes published is one the registry holds for the lookalike rooms,
    and every registered figure of them is reached."""
    check_published("lookalike", room[2].outputs.values(), minimum_documents=5)
    # Every draw the room took is of a figure the registry enters, and each one it enters is drawn
    # (a modelled audience's draws are taken under the overlap's and the rows' names).
    assert_drawn_as_entered("lookalike", room[2].draws, unreached=("insights.modelled_audience",))


def test_ingestion_numbers_values_and_keeps_rows(room):
    import sqlite3

    version, fixture, pipeline = room
    segments = sqlite3.connect(pipeline.outputs["ingest_segments"] / "segments.db")
    segment_map = dict(segments.execute("SELECT segment_str, segment FROM segment_map"))
    first = fixture.segments[fixture.users[0]][0]
    assert segment_map["N/A"] == -1 and segment_map[first] == 2
    assert sorted(segment_map.values()) == [-1, 2, 3, 4, 5]
    rows = segments.execute("SELECT COUNT(*) FROM segments").fetchone()[0]
    assert rows == sum(len(s) for s in fixture.segments.values())
    demographics = sqlite3.connect(pipeline.outputs["ingest_demographics"] / "demographics.db")
    ages = dict(demographics.execute("SELECT age_str, age FROM age_mapping"))
    # An empty age is numbered in the first revision and counted as "N/A" from the second on.
    assert ("" in ages) == (version == "v0")
    assert demographics.execute("SELECT COUNT(*) FROM demographics").fetchone()[0] == len(fixture.demographics)
    assert not any(pipeline.outputs["ingest_embeddings"].iterdir())
    matching_db = "ingest_matching" if version == "v2" else "ingest_matching_info"
    matching = sqlite3.connect(pipeline.outputs[matching_db] / "matching.db")
    assert matching.execute("SELECT COUNT(*) FROM publisher").fetchone()[0] == len(fixture.matching_pairs())
    if version == "v2":
        audiences = sqlite3.connect(pipeline.outputs["ingest_audiences"] / "audiences.db")
        stored = audiences.execute("SELECT COUNT(*) FROM advertiser").fetchone()[0]
        assert stored == len(fixture.audience_rows) - len(fixture.repeated)
        report = load_json(pipeline.outputs["ingest_audiences"] / "report.json")
        # The fixture's ids are within the bound of types: the report lists every type, none dropped.
        types = sorted({audience_type for _, audience_type in fixture.audience_rows})
        assert report == {"audiences": {"num_ingested_rows": stored, "num_deduplicated_rows": len(fixture.repeated),
                                        "rows_with_empty_id": 0,
                                        "memberships_dropped_per_type": dict.fromkeys(types, 0)}}
        # Matching ids are numbered alike in both databases.
        pairs = dict(audiences.execute("SELECT matching_id, rowid FROM matching_ids"))
        publisher = dict(matching.execute("SELECT user_id, matching_id FROM publisher"))
        assert publisher["u000"] == pairs["mid0"]
        # A publisher id that no audience row holds is numbered above all audience ids.
        outside = [u for u, m in fixture.matching.items() if m not in pairs]
        assert outside and min(publisher[u] for u in outside) > max(pairs.values())
    else:
        stored = matching.execute("SELECT COUNT(*) FROM advertiser").fetchone()[0]
        assert stored == len(fixture.audience_rows)


# The rooms and computes that ingest the audiences on their own, each with its report: revision ->
# (archive mount, script folder, extra mounts).
REPORTING = {
    "0.3.0": ("kx_media_dcr-0.3.0.tar.gz", "kx_0.3.0", {}),
    "compute-v1": ("kx_media_dcr.tar.gz", "configured", {"lm_dcr_config.json": json.dumps({"enableDebugMode": False})}),
    "compute-v3": ("kx_media_dcr.tar.gz", "configured", {"lm_dcr_config.json": json.dumps({"enableDebugMode": False})}),
}


@pytest.mark.parametrize("revision", sorted(REPORTING))
def test_the_report_tells_the_memberships_the_types_bound_drops(tmp_path, revision):
    """An upload of three overlapping types: the report gives, per type, the memberships the
    bound of types an id counts in dropped, exact against what the ingestion stored."""
    import sqlite3

    mount, folder, extra = REPORTING[revision]
    pipeline = Pipeline(tmp_path, mount, archive_bytes(revision), extra_mounts=extra)
    output = pipeline.ok("ingest_audiences", SCRIPTS / folder / "ingest_audiences.py",
                         {"audiences/dataset.csv": types_bound_upload.csv_text().encode()}, script_as="ingest.py")
    report = load_json(output / "report.json")["audiences"]
    with sqlite3.connect(output / "audiences.db") as connection:
        stored = connection.execute(
            "SELECT m.matching_id, t.audience_type_str FROM advertiser a JOIN matching_ids m ON m.rowid = a.matching_id "
            "JOIN audience_type_map t ON t.audience_type = a.audience_type").fetchall()
    types_bound_upload.check_dropped(report, stored)
    assert (report["num_ingested_rows"], report["num_deduplicated_rows"]) == (1800, 0)


def test_logs_hold_no_user_or_matching_ids(room):
    import re

    version, fixture, pipeline = room
    assert "Running query" in pipeline.logs["score_users"]  # debug logging was on
    for name, log in pipeline.logs.items():
        assert not re.search(r"\b(u\d{3}|mid\d+|ext\d+)\b", log), name


def test_overlap_against_a_hand_count(room):
    version, fixture, pipeline = room
    if version == "v0":
        statistics = load_json(pipeline.outputs["overlap_basic"] / "overlap.json")["audience_types"]
        overlaps = {entry["audience_type"]: entry for entry in statistics}
        # Noised (scale 5), hidden as 0 below the minimum of 150, then rounded to buckets of 100.
        for audience, ids in fixture.audiences.items():
            for figure, count in (("overlap_size", len(fixture.matched_users(audience))), ("advertiser_size", len(set(ids)))):
                shown = overlaps[audience][figure]
                assert shown % 100 == 0 and (shown == 0 or (shown >= 200 and abs(shown - count) <= 80)), (audience, figure)
                assert (shown == 0) == (count < 150) or abs(count - 150) <= 30, (audience, figure, count)
    else:
        assert sorted(p.name for p in pipeline.outputs["overlap_basic"].iterdir()) == ["overlap.db"]
    statistics = load_json(pipeline.outputs["consentless_overlap_insights"] / "overlap.json")["overlap_statistics"]
    overlaps = {entry["audience_type"]: entry["overlap_size"] for entry in statistics}
    for audience in fixture.audiences:
        count = len(fixture.matched_users(audience))
        if version == "v0":
            # Noised (scale 5), not rounded; below 150 it shows as 0.
            assert overlaps[audience] == 0 if count < 100 else abs(overlaps[audience] - count) <= 30
        else:
            # Noised (scale 5), then rounded to buckets of 100; below the minimum of 150 it
            # shows as 0, and a group far below it never shows.
            shown = overlaps[audience]
            assert shown % 100 == 0 and (shown == 0 or (shown >= 150 and abs(shown - count) <= 80)), (audience, count)
            assert shown == 0 or count >= 100
    assert not (pipeline.outputs["consentless_overlap_insights"] / "db.db").exists()


def test_the_shares_in_the_overlap_are_of_the_published_overlap(room):
    version, fixture, pipeline = room
    assert_shares_of_the_published_overlap(pipeline.outputs["consentless_overlap_insights"], OVERLAP_BUCKET[version])


def test_insights_rows_follow_the_counts(room):
    version, fixture, pipeline = room
    segments = load_json(pipeline.outputs["consentless_overlap_insights"] / "segments.json")["audiences"]
    assert [entry["audience_type"] for entry in segments] == sorted(fixture.audiences)
    auto = next(entry for entry in segments if entry["audience_type"] == "auto_intenders")
    assert [a["columns"][: len(a["aggregation"])] for a in auto["aggregations"]] == [
        ["interest"], ["age"], ["gender"], ["interest", "age"], ["interest", "gender"], ["age", "gender"]]
    interest = auto["aggregations"][0]
    assert interest["aggregation"][0]["possible_values"] == sorted(["N/A", *{"sports", "news", "cars", "travel"}])
    rows = {row[0]: dict(zip(interest["columns"], row)) for row in interest["rows"]}
    cars = rows["cars"]
    cars_users = fixture.in_segment("cars")
    assert cars["addressable_audience_size"] == round_away(len(cars_users), 100)
    matched = fixture.matched_users("auto_intenders")
    # Exact but rounded in the first revision; noised before the rounding from the second on.
    slack = 0 if version == "v0" else 100
    assert abs(cars["count_users_overlap"] - round_away(len(matched & cars_users), 100)) <= slack
    # The planted signal shows as affinity: cars is over-represented in the audience.
    assert cars["affinity_ratio"] > 2
    assert len(interest["id"]) == 64 and int(interest["id"], 16) >= 0
    tiny = next(entry for entry in segments if entry["audience_type"] == "tiny")
    if version != "v0":
        # An audience under the minimum overlap keeps its aggregations without rows.
        assert all(a["rows"] == [] for a in tiny["aggregations"])


def test_planted_signal_ranks_above_chance(room):
    version, fixture, pipeline = room
    out = pipeline.outputs["score_users"]
    scored = {entry["audience_type"]: entry for entry in load_json(out / "scored_users.json")["scored_users"]}
    assert sorted(scored) == sorted(fixture.audiences)
    assert sorted(p.name for p in out.iterdir()) == ["scored-users_audience-0.csv", "scored-users_audience-1.csv",
                                                       "scored-users_audience-2.csv", "scored_users.json"]
    for audience, segment in (("auto_intenders", "cars"), ("travelers", "travel")):
        entry = scored[audience]
        assert entry["model_name"] == "XGB" and entry["publisher_population_size"] == 800
        ranked = read_lines(out / entry["path"])
        assert len(ranked) == entry["num_users"] == 240 == len(set(ranked))
        assert rank_auc(ranked, fixture.users, fixture.in_segment(segment)) > 0.7
    # Fewer than 100 seed users: no model, an empty list.
    assert scored["tiny"]["num_users"] == 0


def test_activated_audiences_and_user_lists(room):
    version, fixture, pipeline = room
    out = pipeline.outputs["create_activated_audiences"]
    activated = load_json(out / "activated_audience_users.json")["activated_audiences"]
    # The repeated (type, reach) request gives no second file. Every list holds at least 150
    # users (reach 20 of 800 users is 160).
    assert [(a["audience_type"], a["reach"], a["num_users"], a["users_file"]) for a in activated] == [
        ("auto_intenders", 20, 160, "users_0.csv"), ("auto_intenders", 25, 200, "users_1.csv"),
        ("travelers", 30, 240, "users_2.csv")]
    scored = read_lines(pipeline.outputs["score_users"] / "scored-users_audience-0.csv")
    assert read_lines(out / "users_1.csv") == scored[:200]
    sizes = load_json(pipeline.outputs["compute_audience_sizes"] / "audience_sizes.json")["audience_sizes"]
    auto = [(s["reach"], s["size"]) for s in sizes if s["audience_type"] == "auto_intenders"]
    assert auto[0] == (1, 8) and auto[-1] == (30, 240) and len(auto) == 30
    assert not [s for s in sizes if s["audience_type"] == "tiny"]
    insights = load_json(pipeline.outputs["modelled_audience_insights"] / "segments.json")["audiences"]
    assert sorted((a["audience_type"], a["reach"]) for a in insights) == [
        ("auto_intenders", 20.0), ("auto_intenders", 25.0), ("travelers", 30.0)]
    view = load_json(pipeline.outputs["modelled_audience_insights_view"] / "segments.json")["audiences"]
    assert [(a["audience_type"], a["reach"]) for a in view] == [("auto_intenders", 20.0)]


@pytest.mark.parametrize(
    "request_body, message",
    [
        ({"audienceType": "auto_intenders", "reach": 20.0}, None),
        ({"audienceType": "auto_intenders", "reach": 25}, "The requested (audience, reach) is not in the list of published audiences"),
        ({"audienceType": "travelers", "reach": 30}, "The requested (audience, reach) is not in the list of published audiences"),
    ],
)
def test_get_lookalike_audience(room, request_body, message):
    version, fixture, pipeline = room
    folder = ROOMS[version][1]
    result = pipeline.run(
        "get_lookalike_audience", SCRIPTS / folder / "get_lookalike_audience.py",
        {"activated_audiences.json": json.dumps(ACTIVATED), "requested_audience.json": json.dumps(request_body),
         "create_activated_audiences": "@create_activated_audiences"},
    )
    assert safe_error(result) == message
    if message is None:
        assert result.returncode == 0
        copied = pipeline.outputs["get_lookalike_audience"] / "audience_users.csv"
        assert copied.read_bytes() == (pipeline.outputs["create_activated_audiences"] / "users_0.csv").read_bytes()


@pytest.mark.parametrize(
    "activated, request_body, message",
    [
        ("[]", '{"audienceType": "auto_intenders", "reach": 20}', "The activated audiences file must be a JSON object"),
        ("{", '{"audienceType": "auto_intenders", "reach": 20}', "The activated audiences file is not valid JSON"),
        ('{"activated_audiences": [{"audience_type": ["auto_intenders"], "reach": 20, "is_published": true}]}',
         '{"audienceType": "auto_intenders", "reach": 20}', NOT_PUBLISHED),
        ('{"activated_audiences": [{"audience_type": "auto_intenders", "reach": [20], "is_published": true}]}',
         '{"audienceType": "auto_intenders", "reach": 20}', NOT_PUBLISHED),
        ('{"activated_audiences": [7]}', '{"audienceType": "auto_intenders", "reach": 20}',
         "The activated audiences file must hold in 'activated_audiences' only objects"),
        (None, '{"audienceType": "auto_intenders", "reach": [20]}', "The requested audience must give 'reach' as a number"),
        (None, "[" * 50 + "]" * 50, "The requested audience is nested deeper than 32 levels"),
    ],
)
def test_get_lookalike_audience_refuses_malformed_files_safely(room, activated, request_body, message):
    version, fixture, pipeline = room
    result = pipeline.run(
        "get_lookalike_audience", SCRIPTS / ROOMS[version][1] / "get_lookalike_audience.py",
        {"activated_audiences.json": json.dumps(ACTIVATED) if activated is None else activated,
         "requested_audience.json": request_body, "create_activated_audiences": "@create_activated_audiences"},
    )
    assert safe_error(result) == message
    assert not (pipeline.outputs["get_lookalike_audience"] / "audience_users.csv").exists()


def test_get_lookalike_audience_names_a_missing_user_list(room, tmp_path):
    version, fixture, pipeline = room
    created = tmp_path / "created"
    created.mkdir()
    (created / "activated_audience_users.json").write_text(json.dumps(
        {"activated_audiences": [{"audience_type": "auto_intenders", "reach": 20, "users_file": "users_0.csv"}]}))
    result = pipeline.run(
        "get_lookalike_audience", SCRIPTS / ROOMS[version][1] / "get_lookalike_audience.py",
        {"activated_audiences.json": json.dumps(ACTIVATED),
         "requested_audience.json": json.dumps({"audienceType": "auto_intenders", "reach": 20}),
         "create_activated_audiences": created},
    )
    path = pipeline.work / "get_lookalike_audience" / "input" / "create_activated_audiences" / "users_0.csv"
    assert safe_error(result) == f"No file '{path}' containing the requested audience users"


@pytest.mark.parametrize(
    "activated, message",
    [
        ({"activated_audiences": [{"audience_type": "unknown", "reach": 5}]},
         "No set of scored users exists for requested audience type 'unknown'"),
        ({"activated_audiences": [{"audience_type": "travelers", "reach": 101}]}, "Reach value '101' must be within [0, 100]"),
        ({"activated_audiences": [{"audience_type": "travelers", "reach": "5"}]}, "Reach value '5' must be within [0, 100]"),
    ],
)
def test_activation_errors(room, activated, message):
    version, fixture, pipeline = room
    result = pipeline.run(
        "create_activated_audiences_error", SCRIPTS / ROOMS[version][1] / "create_activated_audiences.py",
        {"activated_audiences.json": json.dumps(activated), "score_users": "@score_users"},
    )
    assert result.returncode == 1 and safe_error(result) == message


@pytest.mark.parametrize("entry, message", ACTIVATION_REFUSALS, ids=[m[:40] for _, m in ACTIVATION_REFUSALS])
def test_only_offered_lookalike_audiences_are_activated(room, entry, message):
    """An entry the room does not offer was turned into a list all the same (a retargeting
    entry into a lookalike list, a reach beyond the scored share into every scored user); now
    it is refused with a clear message and no list is written, the valid entries' neither."""
    version, fixture, pipeline = room
    activated = {"activated_audiences": [VALID_ENTRY, entry]}
    result = pipeline.run(
        "create_activated_audiences_refused", SCRIPTS / ROOMS[version][1] / "create_activated_audiences.py",
        {"activated_audiences.json": upload_text(activated), "score_users": "@score_users"},
    )
    assert result.returncode == 1 and safe_error(result) == message
    assert list(pipeline.outputs["create_activated_audiences_refused"].iterdir()) == []


@pytest.mark.parametrize(
    "member, link", [("../evil.py", False), ("/tmp/evil.py", False), ("kx_media_dcr-x/link", True)]
)
def test_bootstrap_refuses_unsafe_archives(tmp_path, member, link):
    pipeline = Pipeline(tmp_path, "kx_media_dcr-0.1.0.tar.gz", tar_with(member, link=link))
    result = pipeline.run("compute_audience_sizes", SCRIPTS / "kx_0.1.0" / "compute_audience_sizes.py", {})
    assert result.returncode != 0 and "Refusing an unsafe member of the package archive" in result.stderr
    assert not (tmp_path / "evil.py").exists() and not (tmp_path / "compute_audience_sizes" / "evil.py").exists()


@pytest.mark.parametrize("version", sorted(ROOMS))
def test_unreadable_embedding_values_are_read_as_missing_and_counted(tmp_path, version):
    """The embeddings node of every room reads values that are missing, no number, NaN or
    infinite as missing (0.0) and counts them in "report.json" (rooms v0 and v1 stored the
    texts, which crashed the scoring, and counted nothing)."""
    import sqlite3

    revision, folder, _ = ROOMS[version]
    values = ["", "abc", "nan", "inf", "-Infinity", "1e999", "0.5", "-2"]
    rows = [(f"u{i}", "web", values[i % len(values)], values[(i + 3) % len(values)]) for i in range(16)]
    pipeline = Pipeline(tmp_path, f"kx_media_dcr-{revision}.tar.gz", archive_bytes(revision))
    output = pipeline.ok("ingest_embeddings", SCRIPTS / folder / "ingest_embeddings.py", {"embeddings": csv_bytes(rows)},
                         script_as="ingest.py")
    assert load_json(output / "report.json") == {"embeddings": {
        "num_ingested_rows": 16, "num_missing_values": 4, "num_unreadable_values": 20}}
    stored = [tuple(np.frombuffer(vector, dtype="<f8")) for (vector,) in sqlite3.connect(
        output / "embeddings.db").execute("SELECT vector FROM embeddings ORDER BY rowid")]
    expected = {"0.5": 0.5, "-2": -2.0}
    assert stored == [(expected.get(a, 0.0), expected.get(b, 0.0)) for _, _, a, b in rows]


@pytest.mark.parametrize("node", TWO_STEP_NODES)
def test_a_node_of_two_steps_killed_at_any_write_leaves_nothing_and_reruns(room, node):
    """The insights nodes prepare the advertiser's database, then compute over it: killed right
    after any write, neither leaves a file under a final name (the prepared database above all,
    which a rerun took in and failed on), and the rerun succeeds at once with the output of a
    run of its own."""
    assert kill_at_every_write(room[2], node) > 2


@pytest.mark.parametrize("node", ["overlap_basic", TWO_STEP_NODES[0]])
def test_runs_of_a_node_beside_each_other_keep_each_others_files(room, node):
    """Two runs of a node started together in one root (both unpacking the package at once)
    over 200 dead runs' staging folders both succeed, eight pairs of eight; a run keeps a live
    run's staging (its lock held, whatever process id its name holds) and removes the dead ones'
    (their lock free, whatever id they name) (`runs_beside_each_other`). A node of one step, and
    one of two (its staging open between its steps); the other node of two steps stages alike."""
    runs_beside_each_other(room[2], node)


@pytest.mark.parametrize("node", TWO_STEP_NODES)
def test_a_stale_scratch_database_under_its_final_name_is_removed_not_taken_in(room, node):
    """A killed run's "db.db" before the node runs is removed, never taken in (`stale_scratch_before_run`)."""
    stale_scratch_before_run(room[2], node)


@pytest.mark.parametrize("node", [*TWO_STEP_NODES, "score_users"])
def test_a_scratch_database_a_run_beside_removed_first_fails_nothing(room, node):
    """A node that removes its scratch database under its final name at its end, where a run of
    it beside removed it first, still succeeds with a lone run's output (`scratch_removed_beside`)."""
    scratch_removed_beside(room[2], node)


def test_every_node_whose_database_cannot_be_created_fails_with_the_safe_error(room):
    """Where the engine cannot create or open a database (no inode left), every node that opens
    one gives the safe error and leaves nothing (`nodes_failing_on_unopenable_databases`)."""
    assert {"ingest_segments", "compute_relevant_users", "consentless_overlap_insights"} <= set(
        nodes_failing_on_unopenable_databases(room[2]))

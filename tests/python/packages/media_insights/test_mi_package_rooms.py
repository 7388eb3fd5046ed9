"""The media insights room scripts run for real against the committed package archives."""
import csv
import itertools
import json
import sqlite3

import numpy as np
import pytest
from sklearn.metrics import jaccard_score, roc_auc_score

from mi_package_rooms import ARCHIVES, ARCHIVE_OF, imported_package, noise_free_overlap
from mi_package_fixtures import NUM_USERS
from published_keys import check_published
from rate_steps import grid_curve_step, rounded_to

# The best-ranked share of users kept by the scoring (30%).
TOP = int(0.3 * NUM_USERS)

# Compute v2 runs the same scripts and archive as v1 up to the audience nodes.
VERSIONS = ["v0", "v1", "v3"]


def rows(db, query, args=()):
    with sqlite3.connect(db) as connection:
        return connection.execute(query, args).fetchall()


def csv_users(path):
    with open(path, newline="") as f:
        return [row[0] for row in csv.reader(f)]


def hand_overlap(fixture):
    """Publisher users per audience type whose matching id the advertiser lists."""
    ids_of_type = {}
    for matching_id, audience_type in fixture.audiences:
        ids_of_type.setdefault(audience_type, set()).add(matching_id)
    return {t: {u for u, m in fixture.matching if m in ids} for t, ids in ids_of_type.items()}


@pytest.mark.parametrize("version", VERSIONS)
def test_ingestion_codes_texts_and_shares_one_numbering(rooms, media_fixture, version):
    room = rooms.get(version)
    audiences = room.outputs["ingest_audiences"] / "audiences.db"
    matching = room.outputs["ingest_matching"] / "matching.db"
    fixture = media_fixture
    assert json.loads((room.outputs["ingest_audiences"] / "report.json").read_text()) == {
        "audiences": {"num_ingested_rows": fixture.distinct_audience_rows(), "num_deduplicated_rows": 7,
                      "rows_with_empty_id": 0, "memberships_dropped_per_type": {"books": 0, "shoes": 0}}}
    assert rows(audiences, "SELECT COUNT(*) FROM advertiser")[0][0] == fixture.distinct_audience_rows()
    assert [r[0] for r in rows(audiences, "SELECT audience_type FROM audience_type_map ORDER BY rowid")] == [
        "books", "shoes"]
    # The advertiser's ids keep their row ids in the matching database; the publisher's
    # other ids follow them.
    advertiser_ids = rows(audiences, "SELECT rowid, matching_id FROM matching_ids ORDER BY rowid")
    shared = rows(matching, "SELECT rowid, matching_id FROM matching_ids ORDER BY rowid")
    assert shared[: len(advertiser_ids)] == advertiser_ids
    publisher_only = {m for _, m in fixture.matching} - {m for _, m in advertiser_ids}
    assert {m for _, m in shared[len(advertiser_ids):]} == publisher_only
    assert min(r for r, _ in shared[len(advertiser_ids):]) > max(r for r, _ in advertiser_ids)
    assert rows(matching, "SELECT COUNT(*) FROM publisher")[0][0] == len(fixture.matching)
    segments = room.outputs["ingest_segments"] / "segments.db"
    assert rows(segments, "SELECT segment FROM segment_map WHERE rowid = -1") == [("N/A",)]
    assert rows(segments, "SELECT COUNT(*) FROM segments")[0][0] == len(fixture.segments)
    demographics = room.outputs["ingest_demographics"] / "demographics.db"
    missing_age = sum(1 for _, age, _ in fixture.demographics if age == "")
    assert rows(demographics, "SELECT COUNT(*) FROM demographics WHERE age = -1")[0][0] == missing_age
    # No embeddings were published: their ingest node succeeds and writes nothing.
    assert list(room.outputs["ingest_embeddings"].iterdir()) == []
    relevant = room.outputs["compute_relevant_users"] / "relevant_users.db"
    assert rows(relevant, "SELECT COUNT(*) FROM relevant_publisher_user_ids")[0][0] == NUM_USERS


@pytest.mark.parametrize("version", VERSIONS)
def test_overlap_matches_the_hand_count(rooms, media_fixture, version):
    room = rooms.get(version)
    hand = hand_overlap(media_fixture)
    overlap_db = room.outputs["overlap_basic"] / "overlap.db"
    matched = dict(rows(overlap_db, "SELECT t.audience_type, COUNT(*) FROM matched m "
                                    "JOIN audience_type_map t ON t.rowid = m.audience_type GROUP BY t.audience_type"))
    assert matched == {t: len(users) for t, users in hand.items()}
    assert {t: len(u) for t, u in hand.items()} == {t: len(u) for t, u in media_fixture.audience_users.items()}
    statistics = json.loads((room.outputs["compute_overlap_statistics"] / "overlap.json").read_text())
    assert (room.outputs["compute_overlap_statistics"] / "overlap.json").read_bytes() == (
        room.outputs["overlap_basic"] / "overlap.json").read_bytes()
    advertiser_rows = {}
    for _, audience_type in set(media_fixture.audiences):
        advertiser_rows[audience_type] = advertiser_rows.get(audience_type, 0) + 1
    for entry in statistics["overlap_statistics"]:
        # Laplace noise of scale 10, seeded from the task's hash.
        assert abs(entry["overlap_size"] - len(hand[entry["audience_type"]])) < 60
        assert abs(entry["advertiser_size"] - advertiser_rows[entry["audience_type"]]) < 60
        assert entry["overlap_size"] <= entry["advertiser_size"]


def test_overlap_noise_is_seeded_by_the_task_hash(rooms, media_fixture):
    first = rooms.get("v1")
    again = (first.run("overlap_basic").output / "overlap.json").read_bytes()
    assert again == (first.outputs["compute_overlap_statistics"] / "overlap.json").read_bytes()
    first.env["RESULT_HASH_HASH"] = "ff" * 32
    other = (first.run("overlap_basic").output / "overlap.json").read_bytes()
    del first.env["RESULT_HASH_HASH"]
    assert (first.run("overlap_basic").output / "overlap.json").read_bytes() == again
    assert other != again


@pytest.mark.parametrize("version", VERSIONS)
def test_insights_rows_respect_thresholds_and_show_the_planted_affinity(rooms, version):
    room = rooms.get(version)
    insights = json.loads((room.outputs["compute_insights"] / "segments.json").read_text())
    assert abs(insights["total_publisher"] - NUM_USERS) < 60
    by_type = {a["audience_type"]: a for a in insights["audiences"]}
    assert sorted(by_type) == ["books", "shoes"]
    for audience in insights["audiences"]:
        assert [a["aggregation"][0]["column"] for a in audience["aggregations"]][:3] == ["interest", "age", "gender"]
        assert len(audience["aggregations"]) == 6
        for aggregation in audience["aggregations"]:
            names = aggregation["columns"]
            assert len({a["id"] for a in audience["aggregations"]}) == 6
            for row in aggregation["rows"]:
                record = dict(zip(names, row))
                assert record["count_users_overlap"] >= 100
                assert record.get("interest") != "N/A"
                expected = record["share_in_overlap"] / record["share_in_addressable_audience"]
                assert record["affinity_ratio"] == pytest.approx(expected, abs=0.02)
    interest = dict((r[0], r[1]) for r in by_type["shoes"]["aggregations"][0]["rows"])
    # Sports users also take music a third of the time; news and travel go without them and
    # fall under the minimum overlap of 100 users.
    assert interest["sports"] > 2.0 and "news" not in interest and "travel" not in interest


def test_noise_free_insights_agree_with_the_reference_and_shares_sum_to_one(rooms, media_fixture, tmp_path):
    room = rooms.get("v1")
    with imported_package(ARCHIVES / ARCHIVE_OF["v1"], tmp_path / "pkg") as kx:
        check_against_reference(kx, room, media_fixture, tmp_path)


def check_against_reference(kx, room, media_fixture, tmp_path):
    import pandas as pd

    out = room.outputs
    kx.compute_data_insights(
        db_path=str(tmp_path / "db.db"), output_dir=str(tmp_path),
        overlap_path=noise_free_overlap(kx, out, tmp_path / "overlap"),
        segments_path=str(out["ingest_segments"] / "segments.db"),
        relevant_users_path=str(out["compute_relevant_users"] / "relevant_users.db"),
        demographics_path=str(out["ingest_demographics"] / "demographics.db"), add_noise=False, drop_na_segments=False,
        round_floats_to=6)
    insights = json.loads((tmp_path / "segments.json").read_text())
    assert insights["total_publisher"] == NUM_USERS
    base = kx.insights_pandas.publisher_base(
        sorted({u for u, _ in media_fixture.segments}), pd.DataFrame(media_fixture.segments, columns=["user_id", "segment"]),
        pd.DataFrame(media_fixture.demographics, columns=["user_id", "age", "gender"]))
    matched = pd.DataFrame([(u, t) for t, users in hand_overlap(media_fixture).items() for u in users],
                           columns=["user_id", "audience_type"])
    for audience in insights["audiences"]:
        for aggregation in audience["aggregations"]:
            columns = [a["column"] for a in aggregation["aggregation"]]
            reference = kx.insights_pandas.insights_rows(base, matched, columns, round_floats_to=6)
            assert aggregation["rows"] == reference[audience["audience_type"]], columns
            if len(columns) == 1 and columns[0] != "interest":
                # Every user has exactly one age and one gender (N/A included).
                share = aggregation["columns"].index("share_in_addressable_audience")
                overlap = aggregation["columns"].index("share_in_overlap")
                assert sum(r[share] for r in aggregation["rows"]) == pytest.approx(1.0, abs=1e-5)
                assert sum(r[overlap] for r in aggregation["rows"]) == pytest.approx(1.0, abs=1e-5)


@pytest.mark.parametrize("version", ["v1", "v3"])
def test_hidden_absolute_values(rooms, version):
    room = rooms.fresh(version, hide=True, lookalike=False)
    for name, content in rooms.fixture.files().items():
        room.publish(name, content)
    room.run_all(["ingest_demographics", "ingest_segments", "ingest_audiences", "ingest_matching",
                  "compute_relevant_users", "overlap_basic", "compute_insights"])
    overlap = json.loads((room.outputs["overlap_basic"] / "overlap.json").read_text())
    assert overlap == {"overlap_statistics": [{"audience_type": "books"}, {"audience_type": "shoes"}]}
    insights = json.loads((room.outputs["compute_insights"] / "segments.json").read_text())
    assert "total_publisher" not in insights
    for audience in insights["audiences"]:
        for aggregation in audience["aggregations"]:
            assert aggregation["columns"][-3:] == ["affinity_ratio", "share_in_overlap", "share_in_addressable_audience"]
            assert all(len(r) == len(aggregation["columns"]) for r in aggregation["rows"])


def hidden_twins(rooms, version):
    """{hides absolute values: the JSON documents every node of the room published}, for a room
    of `version` that hides absolute values and its twin that shows them, run over the same data
    and secret (so both draw the same figures), the advertiser's view of the offers included.
    Compute v2 runs v1's pipeline: its twins read v1's runs."""
    from hidden_quality import room_documents

    twins = {}
    for hide in (False, True):
        if version == "v2":
            room = rooms.derive("v2", hide=hide)
            room.outputs = dict(rooms.get("v1", hide=hide).outputs)
            room.run("compute_available_audiences")
        else:
            room = rooms.get(version, hide=hide)
        room.publish("activated_audiences.json", json.dumps({"advertiser_manifest_hash": "h",
                                                             "activated_audiences": []}))
        room.run("get_audiences_for_advertiser")
        twins[hide] = room_documents("media_insights_sqlite", room.outputs)
    return twins


@pytest.mark.parametrize("version", ["v1", "v2", "v3"])
def test_a_hidden_room_publishes_no_hidden_size_anywhere(rooms, version):
    """No JSON output of a room that hides absolute values, offers included, holds a size its
    showing twin states under a key the setting hides (the overlap's, the seed's, the publisher's
    total, the retargeting and exclusion-targeting offers'), or any number equal to one; the
    offers keep their keys, their sizes null."""
    from hidden_quality import sizes_published, withheld_sizes

    twins = hidden_twins(rooms, version)
    withheld = withheld_sizes(twins[False])
    # The showing twin states the sizes looked for: the overlap's and the offers'.
    kinds = ("overlap_size", "retarget") + (("exclusion_targeting",) if version == "v3" else ())
    assert all(any(kind in where for wheres in withheld.values() for where in wheres) for kind in kinds), withheld
    assert sizes_published(twins[True], withheld) == []
    (available,) = [document["available_audiences"] for name, document in twins[True].items()
                    if name.endswith("compute_available_audiences/output/available_audiences.json")]
    offers = [entry for entry in available if entry["activation_type"] == "retarget"] if version != "v3" else \
        available["retarget"] + available["exclusion_targeting"]
    assert offers and all("size" in offer and offer["size"] is None for offer in offers)


@pytest.mark.parametrize("version", VERSIONS)
def test_lookalike_scores_rank_the_planted_signal(rooms, media_fixture, version, tmp_path):
    room = rooms.get(version)
    scored = json.loads((room.outputs["score_users"] / "scored_users.json").read_text())["scored_users"]
    by_type = {e["audience_type"]: e for e in scored}
    shoes = by_type["shoes"]
    assert shoes["model_name"] == "XGB" and shoes["publisher_population_size"] == NUM_USERS
    assert shoes["model_quality"]["post_merge"]["roc_curve"]["data"]["auc"] > 0.7
    assert len(shoes["model_quality"]["post_merge"]["jaccard"]["data"]["scores"]) == 101
    assert [p["scope"] for p in shoes["model_quality"]["pre_merge"]["roc_curve"]] == ["NO_SCOPE"]
    users = list(csv.reader(open(room.outputs["score_users"] / shoes["path"])))
    seeds = media_fixture.audience_users["shoes"]
    head = users[:TOP]
    assert shoes["num_audience_users_in_overlap"] == sum(1 for u in head if u[0] in seeds)
    assert len(users) == TOP + shoes["num_audience_users_in_overlap"] == shoes["num_users"]
    assert all(int(u[2]) == (u[0] in seeds) for u in users)
    scores = [float(u[1]) for u in users]
    assert scores[:TOP] == sorted(scores[:TOP], reverse=True)
    sports = media_fixture.users_in_segment("sports")
    assert sum(1 for u in head if u[0] in sports) / TOP > 0.6  # 31% of all users
    # Segments and demographics give few distinct scores: users of equal scores are ranked in an
    # order drawn from the secret and the type's upload, not by their ids.
    ties = [[u[0] for u in group] for _, group in itertools.groupby(users, key=lambda u: u[1])]
    longest = max(ties, key=len)
    assert len(longest) >= 20 and longest != sorted(longest)
    # The curve of the held-out users (written best first, ties in the drawn order) has a point
    # at every whole percent of them, its rates rounded to one step (that the noisy held-out
    # counts admit); its area and Jaccard scores are scikit-learn's, rounded alike.
    held_out = np.loadtxt(room.outputs["score_users"] / shoes["test_set_path"], delimiter=",", ndmin=2)
    labels, scores = held_out[:, 1], held_out[:, 0]
    assert list(scores) == sorted(scores, reverse=True)
    # The list and the held-out users show their scores at the step their order reads.
    with imported_package(ARCHIVES / ARCHIVE_OF[version], tmp_path / "package") as kx:
        for shown in (np.array([float(u[1]) for u in users]), scores):
            assert np.array_equal(shown, kx.privacy.published_scores(shown))
    curve = shoes["model_quality"]["post_merge"]["roc_curve"]["data"]
    step = grid_curve_step(curve["fpr"], curve["tpr"], labels)
    assert step is not None and len(curve["fpr"]) == 101
    assert rounded_to([curve["auc"]], [roc_auc_score(labels, scores)], step)
    assert rounded_to([p["score"] for p in shoes["model_quality"]["post_merge"]["jaccard"]["data"]["scores"]],
                      [jaccard_score(labels, scores > k / 100, zero_division=0.0) for k in range(101)], step)
    if version != "v3":
        report = json.loads((room.outputs["retrieve_model_quality_report"] / "model_quality.json").read_text())
        assert [r["audience_type"] for r in report["reports"]] == [e["audience_type"] for e in scored]


@pytest.mark.parametrize("version", ["v0", "v1"])
def test_available_audiences_follow_the_scored_users_and_the_overlap(rooms, version):
    room = rooms.get(version)
    available = json.loads((room.outputs["compute_available_audiences"] / "available_audiences.json").read_text())
    entries = available["available_audiences"]
    scored = json.loads((room.outputs["score_users"] / "scored_users.json").read_text())["scored_users"]
    lookalike = [e for e in entries if e["activation_type"] == "lookalike"]
    for s in scored:
        addressable = s["num_users"] - s["num_audience_users_in_overlap"]
        ratio = addressable / NUM_USERS
        reaches = [e for e in lookalike if e["audience_type"] == s["audience_type"]]
        # Offered from the reach of at least 150 users on: 4% of 4,500 users (3% is 135).
        assert [e["reach"] for e in reaches] == list(range(4, int(100 * round(ratio, 2)) + 1))
        assert reaches[6]["reach"] == 10 and reaches[6]["size"] == int(0.1 / ratio * addressable)
    statistics = json.loads((room.outputs["overlap_basic"] / "overlap.json").read_text())["overlap_statistics"]
    assert [e for e in entries if e["activation_type"] == "retarget"] == [
        {"audience_type": s["audience_type"], "reach": None, "activation_type": "retarget", "size": s["overlap_size"]}
        for s in statistics]


# The evaluation of the v1 room with embeddings (two scopes), which test_mi_package_privacy runs too.
EMBEDDING_EVALUATION = {"preScopeMerge": ["ROC_CURVE", "DISTANCE_TO_EMBEDDING"], "postScopeMerge": ["DISTANCE_TO_EMBEDDING"]}


def test_embeddings_give_one_model_per_scope(rooms):
    room = rooms.get("v1", embeddings=True, model_evaluation=EMBEDDING_EVALUATION)
    scopes = json.loads((room.outputs["prepare_training_data"] / "scopes.json").read_text())
    assert list(scopes["scopes"]) == ["app", "web"] and scopes["total_num_users_across_scopes"] == NUM_USERS
    assert scopes["scopes"]["app"]["columns"] == ["user_id", "matchable", "at_1", "at_2", "e0", "e1"]
    relevant = room.outputs["compute_relevant_users"] / "relevant_users.db"
    assert rows(relevant, "SELECT scope, COUNT(*) FROM relevant_publisher_user_ids_by_scope GROUP BY scope") == [
        ("app", NUM_USERS), ("web", NUM_USERS)]
    scored = {e["audience_type"]: e for e in json.loads(
        (room.outputs["score_users"] / "scored_users.json").read_text())["scored_users"]}
    quality = scored["shoes"]["model_quality"]
    assert [p["scope"] for p in quality["pre_merge"]["roc_curve"]] == ["app", "web"]
    assert all(p["data"]["auc"] > 0.7 for p in quality["pre_merge"]["roc_curve"])
    distance = quality["post_merge"]["distance_to_embedding"]["data"]
    assert len(distance["rolling_full"]) == len(distance["rolling_hundred"]) == 100
    # The best-ranked users sit far from the mean embedding (the planted dimension).
    assert distance["rolling_full"][0] > distance["rolling_full"][-1]


@pytest.mark.parametrize("version", ["v1", "v3"])
def test_debug_logs_hold_counts_and_plans_but_no_user_or_matching_ids(rooms, version):
    room = rooms.derive(version)
    config = json.loads(room.config)
    config["enableDebugMode"] = True
    room.config = json.dumps(config)
    logs = ""
    for node in ["ingest_matching", "compute_relevant_users", "overlap_basic", "compute_insights", "score_users"]:
        result = room.run(node)
        logs += result.stderr
        assert (result.output / "timer_report.csv").read_text().startswith("scope,start_ts,end_ts,total_seconds,nr")
    assert " - kx-media-dcr - RSS: " in logs and "DEBUG: Query plan" in logs
    for needle in ("u0", "m0", "x00"):
        assert needle not in logs


def test_every_published_figure_is_registered(rooms):
    """Every figure the nodes of the v0 and v3 rooms publish, and those of the v1 room with the
    publisher's embeddings, is one the registry holds for the SQLite media insights rooms, and
    every registered figure of them is reached."""
    outputs = [folder for version in ("v0", "v3") for folder in rooms.get(version).outputs.values()]
    outputs += rooms.get("v1", embeddings=True, model_evaluation=EMBEDDING_EVALUATION).outputs.values()
    check_published("media_insights_sqlite", outputs, minimum_documents=10)

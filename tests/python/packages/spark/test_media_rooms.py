"""Media insights rooms of compute v4 and v5 run against their Spark package archives: the
ingestion report, the overlap and insights against hand counts, lookalike scoring on a
planted signal, the model-quality report, activation and the user lists."""
import json

import pandas as pd
import pytest

import re

from media_rooms import (CONFIG, DUPLICATES, HATS, HATS_TYPE, N_MATCHABLE, NODES, PIPELINE, SHOES, MediaRoom,
                         audiences_parquet, embeddings, has_sport)
from parquet_chunks import chunk_forms
from entered_draws import assert_drawn_as_entered
from noise_draws import recorded_draws
from published_keys import check_published
import types_bound_upload

NO_CONFIG = {"compute_available_audiences", "get_audience_user_list", "get_audience_user_list_for_advertiser",
             "persist_lookalike_audience_users"}
# The relevant users are those with a segment.
RELEVANT = len([i for i in range(600) if has_sport(i) or i % 2 == 0 or i % 3 == 0])
CONFIG_V3 = ('{"modelEvaluation":null,"enableDebugMode":false,"enableRetargeting":true,"enableInsights":true,'
             '"enableLookalike":true,"hideAbsoluteValuesFromInsights":false,"enableExclusionTargeting":false}')
PLAIN = {"compute_overlap_statistics", "get_audiences_for_advertiser", "get_audiences_for_publisher",
         "retrieve_model_quality_report"}


@pytest.fixture(scope="module")
def room(spark, tmp_path_factory):
    root = tmp_path_factory.mktemp("media_v4")
    room = MediaRoom("v4", root)
    with recorded_draws() as room.draws:
        room.run_all(PIPELINE, env={"STAND_IN_SPARK_LOG": str(root / "spark.log")})
    room.spark_log = [json.loads(line) for line in (root / "spark.log").read_text().splitlines()]
    return room


def users(spark, path, audience_type):
    frame = spark.read.parquet(str(path)).toPandas()
    return set(frame[frame["audience_type"] == audience_type]["user_id"])


def test_every_published_figure_is_registered(room):
    """Every figure the v4 room's nodes published is one the registry holds for the Spark media
    insights rooms, and every registered figure of them is reached."""
    check_published("media_insights_spark", room.outputs.values(), minimum_documents=5)


def test_the_room_draws_every_figure_the_registry_enters_and_no_other(room):
    """Every noise draw of the room's nodes is of a figure the registry enters for the Spark
    media insights rooms, and every figure it enters is drawn: the insights' audience size,
    which reads the overlap's draw back where the overlap statistics exist (as every room's
    overlap writes them), is entered as no draw and never drawn."""
    counts = assert_drawn_as_entered("media_insights_spark", room.draws)
    assert "insights.audience_size" not in counts and counts["overlap"] == 2


def test_report_counts_every_row_read(room):
    report = json.loads((room.outputs["ingest_audiences"] / "report.json").read_text())
    read = len(SHOES) + 30 + len(HATS) + DUPLICATES
    # No id of the upload is in more than two types: the bound drops nothing, and says so per type.
    assert report == {"audiences": {"num_ingested_rows": read, "num_deduplicated_rows": DUPLICATES,
                                    "rows_with_empty_id": 0,
                                    "memberships_dropped_per_type": {HATS_TYPE: 0, "shoes": 0}}}
    assert (room.outputs["ingest_audiences"] / "audiences.parquet").is_dir()


@pytest.mark.parametrize("version", ["v4", "v5"])
def test_report_tells_the_memberships_the_types_bound_drops(spark, tmp_path, version):
    """An upload of three overlapping types: the report gives, per type, the memberships the
    bound of types an id counts in dropped, exact against what the ingestion stored."""
    room = MediaRoom(version, tmp_path)
    room.files["audiences"] = {"dataset.parquet": audiences_parquet(types_bound_upload.rows())}
    result = room.run("ingest_audiences")
    report = result.json("report.json")["audiences"]
    stored = spark.read.parquet(str(result.output / "audiences.parquet")).collect()
    types_bound_upload.check_dropped(report, [(row["matching_id"], row["audience_type"]) for row in stored])
    assert (report["num_ingested_rows"], report["num_deduplicated_rows"]) == (1800, 0)


def test_overlap_against_hand_counts(room, spark):
    overlap = room.outputs["overlap_basic"] / "overlap.parquet"
    assert users(spark, overlap, "shoes") == {f"p{i:03d}" for i in SHOES}
    assert users(spark, overlap, HATS_TYPE) == {f"p{i:03d}" for i in HATS}
    statistics = json.loads((room.outputs["compute_overlap_statistics"] / "overlap.json").read_text())
    sizes = {e["audience_type"]: (e["advertiser_size"], e["overlap_size"]) for e in statistics["overlap_statistics"]}
    assert list(sizes) == [HATS_TYPE, "shoes"]
    # Laplace noise of scale 10 around the true counts: a draw beyond 100 comes once in some
    # 22,000 (the room's one secret drew 78 for the advertiser size of "shoes").
    for audience, (advertiser, overlap_size) in [("shoes", (280, 250)), (HATS_TYPE, (240, 240))]:
        assert abs(sizes[audience][0] - advertiser) < 100 and abs(sizes[audience][1] - overlap_size) < 100


def test_insights_show_the_planted_affinity_without_reach(room):
    insights = json.loads((room.outputs["compute_insights"] / "segments.json").read_text())
    assert abs(insights["total_publisher"] - RELEVANT) < 60
    entries = {a["audience_type"]: a for a in insights["audiences"]}
    assert set(entries) == {"shoes", HATS_TYPE}
    assert all("reach" not in entry for entry in entries.values())
    aggregations = {tuple(a["aggregation"][i]["column"] for i in range(len(a["aggregation"]))): a
                    for a in entries["shoes"]["aggregations"]}
    assert set(aggregations) == {("interest",), ("age",), ("gender",), ("interest", "age"), ("interest", "gender"),
                                 ("age", "gender")}
    # Each column lists every value the relevant users hold (an empty age is the missing value).
    possible = {a["column"]: a["possible_values"] for agg in aggregations.values() for a in agg["aggregation"]}
    assert possible == {"interest": ["music", "news", "odd`seg.x", "sport"], "age": ["18-24", "25-34", "35-44", "N/A"],
                        "gender": ["f", "m"]}
    interest = aggregations[("interest",)]
    assert interest["columns"] == ["interest", "affinity_ratio", "share_in_overlap", "share_in_addressable_audience",
                                   "addressable_audience_size", "count_users_overlap"]
    ratios = {row[0]: row[1] for row in interest["rows"]}
    # sport: 200 of 250 shoes users against 235 of the 466 relevant users; news: 125 of 250
    # against 300 of 466.
    assert ratios["sport"] > 1.3 and ratios["sport"] > ratios["news"] + 0.5
    counts = [row[-1] for a in entries[HATS_TYPE]["aggregations"] for row in a["rows"]]
    # Groups of 50 to 99 matched users stay in from v4 on; smaller ones never show.
    assert any(50 <= c < 100 for c in counts) and min(counts) >= 50


def test_scoring_finds_the_planted_signal(room):
    scored = json.loads((room.outputs["score_users"] / "scored_users.json").read_text())["scored_users"]
    shoes = next(e for e in scored if e["audience_type"] == "shoes")
    assert shoes["model_name"] == "XGB" and shoes["publisher_population_size"] == RELEVANT
    table = pd.read_csv(room.outputs["score_users"] / shoes["path"], header=None,
                        names=["user_id", "score", "in_overlap"], dtype={"user_id": str})
    table["sport"] = [has_sport(int(u[1:])) for u in table["user_id"]]
    assert table.groupby("sport")["score"].mean()[True] > table.groupby("sport")["score"].mean()[False] + 0.3
    # About 100 of the 500 matchable users are held out, fewer than 150 seed and 150 other
    # users: the whole model quality is withheld, and no held-out scores are kept for it.
    assert shoes["model_quality"] == {} and shoes["test_set_path"] is None


def test_model_quality_report_covers_three_models(room):
    report = json.loads((room.outputs["retrieve_model_quality_report"] / "model_quality.json").read_text())
    assert [m["model_name"] for m in report["reports_by_model"]] == ["XGB", "LOGIT", "KNN"]
    for model in report["reports_by_model"]:
        by_audience = {r["audience_type"]: r["model_quality"] for r in model["reports_by_audience"]}
        assert list(by_audience) == [HATS_TYPE, "shoes"]  # every type of the upload, in order
        # Too few held-out users of each kind: every type's quality is null.
        assert by_audience == {HATS_TYPE: None, "shoes": None}
    assert not list(room.outputs["score_users_for_model_evaluation"].glob("scored-users_*"))


def test_available_audiences(room):
    available = json.loads((room.outputs["compute_available_audiences"] / "available_audiences.json").read_text())
    available = available["available_audiences"]
    assert [e["audience_type"] for e in available["retarget"]] == [HATS_TYPE, "shoes"]
    exclusion = {e["audience_type"]: e["size"] for e in available["exclusion_targeting"]}
    # Laplace noise of scale 10 around the matchable users outside each overlap: never the
    # exact counts, which would give the exact overlap away.
    exact = {"shoes": N_MATCHABLE - len(SHOES), HATS_TYPE: N_MATCHABLE - len(HATS)}
    assert list(exclusion) == [HATS_TYPE, "shoes"] and exclusion != exact
    assert all(abs(exclusion[t] - n) < 60 for t, n in exact.items())
    lookalike = {e["audience_type"]: e for e in available["lookalike"]}
    shoes = lookalike["shoes"]
    # No curve over too few held-out users. No reach is on offer: of 500 users, the list of
    # every reach would hold fewer than 150.
    assert shoes["quality"] is None
    assert shoes["filtered_audiences"] == []
    # The seed audience (250 users) is published with noise; seeds under 150 are shown as 0.
    assert abs(shoes["seed_audience_size"] - len(SHOES)) < 60


def test_logs_hold_no_ids(room):
    """The package logs counts and timings, never a user or matching id."""
    logs = "".join(room.logs.values())
    assert "Ingested" in logs and not re.search(r"\b[pmqz]\d{3}\b", logs)


def test_embeddings_scopes_and_scoring(room, spark, tmp_path):
    derived = MediaRoom("v4", tmp_path)
    derived.outputs = {k: v for k, v in room.outputs.items() if k not in ("compute_relevant_users",)}
    derived.files["embeddings"] = embeddings()
    derived.run_all(["ingest_embeddings", "compute_relevant_users", "prepare_training_data",
                     "score_users_for_model_evaluation"])
    relevant = spark.read.parquet(str(derived.outputs["compute_relevant_users"] / "relevant_users.parquet"))
    assert relevant.count() == 2 * N_MATCHABLE and relevant.select("user_id").distinct().count() == N_MATCHABLE
    index = json.loads((derived.outputs["prepare_training_data"] / "training_data.json").read_text())
    assert (index["scopes"], index["feature_columns"]) == (["s1", "s2"], ["e0", "e1"])
    assert index["total_num_users_across_scopes"] == N_MATCHABLE
    # A table this small is one part (one task for every scoring), whatever the session's
    # partitions ask for.
    assert len(list((derived.outputs["prepare_training_data"] / "training_data.parquet").glob("*.parquet"))) == 1
    # The table of embeddings is written with no column dictionary-encoded and its list of
    # values, which holds no missing element, as a repeated value (the AB table's form too).
    assert chunk_forms(derived.outputs["prepare_training_data"] / "training_data.parquet") == {
        name: {("SNAPPY", False)} for name in ("user_id", "scope", "matchable", "embedding.array")}
    scored = json.loads((derived.outputs["score_users_for_model_evaluation"] / "scored_users.json").read_text())
    shoes = [e for e in scored["scored_users"] if e["audience_type"] == "shoes"]
    assert [e["model_name"] for e in shoes] == ["XGB", "LOGIT", "KNN"]
    # 500 matchable users: too few held out of each kind for a published quality.
    assert all(e["model_quality"] == {} for e in shoes)


@pytest.mark.parametrize("version", ["v4", "v5"])
def test_embedding_values_that_are_not_numbers_ingest_as_zero(spark, tmp_path, version):
    """A malformed value must not fail the whole ingestion (Spark checks casts in ANSI mode), and
    NaN or infinity, which no model learns from, counts as missing."""
    room = MediaRoom(version, tmp_path)
    room.files["embeddings"] = b"p000,s1,0.5,x1\np001,s1,1e,2\np002,s1,,0.25\np003,s1,NaN,-Infinity\n"
    room.run("ingest_embeddings")
    frame = spark.read.parquet(str(room.outputs["ingest_embeddings"] / "embeddings.parquet")).toPandas()
    # The values are stored as one list a row.
    assert list(frame.columns) == ["user_id", "scope", "embedding"]
    rows = sorted((r.user_id, *map(float, r.embedding)) for r in frame.itertuples())
    assert rows == [("p000", 0.5, 0.0), ("p001", 0.0, 2.0), ("p002", 0.0, 0.25), ("p003", 0.0, 0.0)]


@pytest.mark.parametrize("node,config,message", [
    ("compute_relevant_users", None,
     "Computing the population of publisher users requires either segments or embeddings information"),
    ("compute_insights", None, "Computation of data insights requires segments information"),
    ("overlap_basic", "", "The configuration file is not valid JSON"),
    ("compute_available_audiences", '{"modelEvaluation":null,"enableDebugMode":false,"enableRetargeting":false,'
     '"enableInsights":false,"enableLookalike":false,"hideAbsoluteValuesFromInsights":false,'
     '"enableExclusionTargeting":false}', "This data room was not configured to support any activation scheme"),
])
def test_named_errors(spark, tmp_path, node, config, message):
    room = MediaRoom("v4", tmp_path) if config is None else MediaRoom("v4", tmp_path, config)
    result = room.run(node, expect_ok=False)
    assert (result.code, result.safe_error) == (1, message)


def test_missing_config_names_its_path(spark, tmp_path):
    room = MediaRoom("v4", tmp_path, config=None)
    result = room.run("ingest_matching", expect_ok=False)
    path = tmp_path / "ingest_matching" / "input" / "lm_dcr_config.json"
    assert (result.code, result.safe_error) == (1, f"Cannot load config from path '{path}' as it does not exist")


def test_v4_report_and_insights_differ_from_v3(room, spark, tmp_path):
    """The same uploads through the SQLite-era v3 package: the report counts the kept rows
    as ingested (v4: every row read), and the insights keep the type's name whole, as v4 does,
    and leave out groups of fewer than 100 matched users (v4: 50)."""
    v3 = MediaRoom("v3", tmp_path, CONFIG_V3)
    v3.run_all(["ingest_demographics", "ingest_segments", "ingest_audiences", "ingest_matching",
                "compute_relevant_users", "overlap_basic", "compute_insights"])
    old = json.loads((v3.outputs["ingest_audiences"] / "report.json").read_text())["audiences"]
    new = json.loads((room.outputs["ingest_audiences"] / "report.json").read_text())["audiences"]
    assert old["num_deduplicated_rows"] == new["num_deduplicated_rows"] == DUPLICATES
    assert new["num_ingested_rows"] - old["num_ingested_rows"] == DUPLICATES
    old_hats = next(a for a in json.loads((v3.outputs["compute_insights"] / "segments.json").read_text())["audiences"]
                    if a["audience_type"] == HATS_TYPE)
    assert "reach" not in old_hats
    new_insights = json.loads((room.outputs["compute_insights"] / "segments.json").read_text())
    new_hats = next(a for a in new_insights["audiences"] if a["audience_type"] == HATS_TYPE)
    assert "reach" not in new_hats
    old_counts = [row[-1] for a in old_hats["aggregations"] for row in a["rows"]]
    new_counts = [row[-1] for a in new_hats["aggregations"] for row in a["rows"]]
    assert min(old_counts) >= 100 and any(c < 100 for c in new_counts)


def _config(**switches) -> str:
    """The room configuration of the module's room with some switches turned."""
    config = json.loads(CONFIG)
    config.update(switches)
    return json.dumps(config)


RETARGET_SHOES = {"audience_type": "shoes", "activation_type": "retarget"}
EXCLUDE_SHOES = {"audience_type": "shoes", "activation_type": "exclusion_targeting"}
# (the switches the room turns off, the requesting node, the requested entry, the refusal; None:
# handed out). The activated-audiences file is the advertiser's own upload: an entry of a kind
# the room disables used to hand out the list (all of the type's matched users for a retarget
# entry in a room with retargeting off and exclusion targeting on).
HAND_OUTS = [
    ({"enableRetargeting": False}, "get_audience_user_list_for_advertiser", RETARGET_SHOES,
     "Retargeting audiences are not enabled in this data room"),
    ({"enableExclusionTargeting": False}, "get_audience_user_list_for_advertiser", EXCLUDE_SHOES,
     "Exclusion-targeting audiences are not enabled in this data room"),
    ({"enableRetargeting": False}, "get_audience_user_list", RETARGET_SHOES,
     "Retargeting audiences are not enabled in this data room"),
    ({"enableRetargeting": False}, "get_audience_user_list_for_advertiser", EXCLUDE_SHOES, None),
    ({"enableExclusionTargeting": False}, "get_audience_user_list", RETARGET_SHOES, None),
]


@pytest.mark.parametrize("switched_off,node,requested,refusal", HAND_OUTS)
def test_a_list_of_a_kind_the_room_disables_is_refused(room, tmp_path, switched_off, node, requested, refusal):
    """The room's own scripts, from the offer through the advertiser's view to the hand-out: a
    list is handed out only where the room enables its kind, whatever the uploaded entries say;
    a refusal writes nothing."""
    derived = MediaRoom("v4", tmp_path, _config(**switched_off))
    derived.outputs = {k: v for k, v in room.outputs.items() if k in ("ingest_matching", "overlap_basic", "score_users")}
    derived.files["activated_audiences.json"] = json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        dict(requested, is_published=True)]})
    derived.files["requested_audience.json"] = json.dumps(requested)
    if node == "get_audience_user_list_for_advertiser":
        derived.run_all(["compute_available_audiences"])
        view = derived.run("get_audiences_for_advertiser", expect_ok=refusal is None)
        if refusal is not None:
            # The advertiser's view refuses the entry the offer does not list; the hand-out
            # refuses it too when given a view that lists it (as an older view did).
            assert (view.code, view.safe_error) == (1, f"The activated audience of type 'shoes' and kind "
                                                       f"'{requested['activation_type']}' is not on offer in this "
                                                       f"data room")
            assert not list(view.output.iterdir())
            (view.output / "activated_audiences.json").write_text(derived.files["activated_audiences.json"])
            derived.outputs["get_audiences_for_advertiser"] = view.output
    result = derived.run(node, expect_ok=refusal is None)
    if refusal is not None:
        assert (result.code, result.safe_error) == (1, refusal)
        assert not list(result.output.iterdir())
        return
    matched = {f"p{i:03d}" for i in SHOES}
    everyone = {f"p{i:03d}" for i in range(N_MATCHABLE)}
    users = set((result.output / "audience_users.csv").read_text().split())
    assert users == (matched if requested["activation_type"] == "retarget" else everyone - matched)


def test_a_hidden_room_publishes_no_hidden_size_anywhere(room, tmp_path_factory):
    """The room run again with "hideAbsoluteValuesFromInsights" on, over the same data and secret
    (so it draws the same figures): none of its JSON outputs, offers and the advertiser's view of
    them included, holds a size the showing room states under a key the setting hides (the
    overlap's, the seed's, the publisher's total, the retargeting and exclusion-targeting
    offers'), or any number equal to one; the offers keep their keys, their sizes null."""
    from hidden_quality import room_documents, sizes_published, withheld_sizes

    hiding = CONFIG.replace('"hideAbsoluteValuesFromInsights":false', '"hideAbsoluteValuesFromInsights":true')
    hidden = MediaRoom("v4", tmp_path_factory.mktemp("media_v4_hidden"), hiding)
    view = {"activated_audiences.json": json.dumps({"advertiser_manifest_hash": "h", "activated_audiences": []})}
    hidden.files.update(view)
    hidden.run_all(PIPELINE + ["get_audiences_for_advertiser"])
    shown = MediaRoom("v4", tmp_path_factory.mktemp("media_v4_shown"))
    shown.outputs, shown.files = dict(room.outputs), {**room.files, **view}
    shown.run("get_audiences_for_advertiser")
    withheld = withheld_sizes(room_documents("media_insights_spark", shown.outputs))
    for kind in ("overlap_size", "retarget", "exclusion_targeting", "seed_audience_size"):
        assert any(kind in where for wheres in withheld.values() for where in wheres), (kind, withheld)
    documents = room_documents("media_insights_spark", hidden.outputs)
    assert sizes_published(documents, withheld) == []
    available = hidden.outputs["compute_available_audiences"] / "available_audiences.json"
    offers = json.loads(available.read_text())["available_audiences"]
    assert all(offer["size"] is None for kind in ("retarget", "exclusion_targeting") for offer in offers[kind])
    assert offers["retarget"] and offers["exclusion_targeting"]

"""Media insights rooms of compute v4 and v5 run against their Spark package archives: the
ingestion report, the overlap and insights against hand counts, lookalike scoring on a
planted signal, the model-quality report, activation and the user lists."""
import json

import pandas as pd
import pytest

import re

from media_rooms import (DUPLICATES, HATS, HATS_TYPE, N_MATCHABLE, NODES, PIPELINE, SHOES, MediaRoom, embeddings,
                         has_sport)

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
    room.run_all(PIPELINE, env={"STAND_IN_SPARK_LOG": str(root / "spark.log")})
    room.spark_log = [json.loads(line) for line in (root / "spark.log").read_text().splitlines()]
    return room


def users(spark, path, audience_type):
    frame = spark.read.parquet(str(path)).toPandas()
    return set(frame[frame["audience_type"] == audience_type]["user_id"])


def test_report_counts_every_row_read(room):
    report = json.loads((room.outputs["ingest_audiences"] / "report.json").read_text())
    read = len(SHOES) + 30 + len(HATS) + DUPLICATES
    assert report == {"audiences": {"num_ingested_rows": read, "num_deduplicated_rows": DUPLICATES}}
    assert (room.outputs["ingest_audiences"] / "audiences.parquet").is_dir()


def test_overlap_against_hand_counts(room, spark):
    overlap = room.outputs["overlap_basic"] / "overlap.parquet"
    assert users(spark, overlap, "shoes") == {f"p{i:03d}" for i in SHOES}
    assert users(spark, overlap, HATS_TYPE) == {f"p{i:03d}" for i in HATS}
    statistics = json.loads((room.outputs["compute_overlap_statistics"] / "overlap.json").read_text())
    sizes = {e["audience_type"]: (e["advertiser_size"], e["overlap_size"]) for e in statistics["overlap_statistics"]}
    assert list(sizes) == [HATS_TYPE, "shoes"]
    # Laplace noise of scale 10 around the true counts.
    for audience, (advertiser, overlap_size) in [("shoes", (280, 250)), (HATS_TYPE, (240, 240))]:
        assert abs(sizes[audience][0] - advertiser) < 60 and abs(sizes[audience][1] - overlap_size) < 60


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
    roc = shoes["model_quality"]["post_merge"]["roc_curve"]["data"]
    # About 100 of the 500 matchable users are held out: their counts are hidden below 150.
    assert roc["auc"] > 0.8 and roc["test_set_positive_examples_size"] is None and roc["test_set_size"] is None


def test_model_quality_report_covers_three_models(room):
    report = json.loads((room.outputs["retrieve_model_quality_report"] / "model_quality.json").read_text())
    assert [m["model_name"] for m in report["reports_by_model"]] == ["XGB", "LOGIT", "KNN"]
    for model in report["reports_by_model"]:
        by_audience = {r["audience_type"]: r["model_quality"] for r in model["reports_by_audience"]}
        assert list(by_audience) == [HATS_TYPE, "shoes"]  # every type of the upload, in order
        curve = by_audience["shoes"]["post_merge"]["roc_curve"]["data"]
        assert curve["auc"] > 0.75 and "test_set_positive_examples_size" in curve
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
    assert shoes["filtered_audiences"] and shoes["quality"]["roc_curve"]["test_set_positive_examples_size"] is None
    assert [f["reach"] for f in shoes["filtered_audiences"]] == list(range(1, len(shoes["filtered_audiences"]) + 1))
    # The seed audience (250 users) is published with noise; seeds under 150 are shown as 0.
    assert abs(shoes["seed_audience_size"] - len(SHOES)) < 60


def test_lookalike_points_per_reach_match_the_roc_curve_of_the_held_out_users(room):
    """Each reach's point is the one whose score threshold first selects that share of the
    held-out users: its true-positive rate at that reach, the false-positive rate and the
    threshold in "score", as scikit-learn's roc_curve gives them on the same scores (the curve
    was read at the false-positive rate and carried the AUC as its score). Rates are published
    to hundredths."""
    from sklearn.metrics import roc_auc_score, roc_curve

    available = json.loads((room.outputs["compute_available_audiences"] / "available_audiences.json").read_text())
    shoes = next(e for e in available["available_audiences"]["lookalike"] if e["audience_type"] == "shoes")
    scored = json.loads((room.outputs["score_users"] / "scored_users.json").read_text())["scored_users"]
    entry = next(e for e in scored if e["audience_type"] == "shoes" and e["model_name"] == "XGB")
    test = pd.read_csv(room.outputs["score_users"] / entry["test_set_path"], header=None, names=["score", "label"])
    fpr, tpr, thresholds = roc_curve(test["label"], test["score"])
    curve = shoes["quality"]["roc_curve"]
    assert curve["fpr"] == [round(v, 2) for v in fpr] and curve["tpr"] == [round(v, 2) for v in tpr]
    assert curve["auc"] == pytest.approx(roc_auc_score(test["label"], test["score"]), abs=0.0051)
    n, positives = len(test), int(test["label"].sum())
    for audience in shoes["filtered_audiences"]:
        point = audience["quality"]["roc_curve"]
        reach = audience["reach"] / 100
        selected = test["score"] >= point["score"]
        # The threshold selects at least the reach and is the highest that does.
        assert selected.mean() >= reach or point["score"] == min(1.0, thresholds[-1])
        higher = [t for t in thresholds if t > point["score"]]
        assert not higher or (test["score"] >= min(higher)).mean() < reach
        assert point["tpr"] == pytest.approx(test["label"][selected].sum() / positives, abs=0.0051)
        assert point["fpr"] == pytest.approx((1 - test["label"][selected]).sum() / (n - positives), abs=0.0051)
    first = shoes["filtered_audiences"][0]["quality"]["roc_curve"]
    # At the smallest reach no more positives are found than users are selected.
    assert (first["tpr"] - 0.005) * positives <= (test["score"] >= first["score"]).sum()


def test_published_model_quality_gives_back_no_count_of_users(room):
    """Rates over held-out users (ROC points, AUCs, Jaccard scores, shares selected) published
    exactly are whole numbers of 1/P, which gives the held-out seed users' count P: every one
    is published to hundredths, so no count above 100 can be read from them."""
    import numpy as np

    report = json.loads((room.outputs["retrieve_model_quality_report"] / "model_quality.json").read_text())
    available = json.loads((room.outputs["compute_available_audiences"] / "available_audiences.json").read_text())
    rates = []
    for model in report["reports_by_model"]:
        for entry in model["reports_by_audience"]:
            quality = entry["model_quality"]
            curves = [r["data"] for r in quality["pre_merge"].get("roc_curve", [])] + [
                quality["post_merge"]["roc_curve"]["data"]]
            rates += [v for c in curves for v in c["fpr"] + c["tpr"] + [c["auc"]]]
            rates += [p["score"] for p in quality["post_merge"].get("jaccard", {}).get("data", {}).get("scores", [])]
    for entry in available["available_audiences"]["lookalike"]:
        curve = entry["quality"]["roc_curve"]
        rates += curve["fpr"] + curve["tpr"] + [curve["auc"]] + [r / 100 for r in curve["reach"]]
        rates += [f["quality"]["roc_curve"][k] for f in entry["filtered_audiences"] for k in ("tpr", "fpr")]
    hundredths = np.asarray(rates, dtype=float) * 100
    assert len(rates) > 100 and np.all(np.abs(hundredths - np.round(hundredths)) < 1e-9)


ACTIVATED = {"advertiser_manifest_hash": "h", "activated_audiences": [
    {"audience_type": "shoes", "activation_type": "lookalike", "reach": 5, "exclude_seed_audience": True,
     "is_published": True},
    {"audience_type": HATS_TYPE, "activation_type": "retarget", "is_published": True},
    {"audience_type": "shoes", "activation_type": "exclusion_targeting", "is_published": False}]}


@pytest.fixture(scope="module")
def activated(room):
    room.files["activated_audiences.json"] = json.dumps(ACTIVATED)
    room.run_all(["persist_lookalike_audience_users", "get_audiences_for_advertiser"])
    return room


def test_lookalike_users_are_persisted(activated):
    listed = json.loads((activated.outputs["persist_lookalike_audience_users"] /
                         "activated_audience_users.json").read_text())["activated_audiences"]
    assert [(e["audience_type"], e["reach"], e["users_file"]) for e in listed] == [("shoes", 5, "users_0.csv")]
    lines = (activated.outputs["persist_lookalike_audience_users"] / "users_0.csv").read_text().split()
    seeds = {f"p{i:03d}" for i in SHOES}
    assert len(lines) == listed[0]["num_users"] > 0 and not seeds & set(lines)


@pytest.mark.parametrize("node,requested,want", [
    ("get_audience_user_list", {"audience_type": HATS_TYPE, "activation_type": "retarget"},
     {f"p{i:03d}" for i in HATS}),
    ("get_audience_user_list", {"audience_type": "shoes", "activation_type": "exclusion_targeting"},
     "The requested audience is not available"),
    ("get_audience_user_list_for_advertiser", {"audience_type": "shoes", "activation_type": "exclusion_targeting"},
     {f"p{i:03d}" for i in range(len(SHOES), N_MATCHABLE)}),
    ("get_audience_user_list", {"audience_type": "shoes", "activation_type": "lookalike", "reach": 5}, "lookalike"),
    ("get_audience_user_list", {"audience_type": "shoes", "activation_type": "somewhere"},
     "Unknown activation type of the requested audience"),
    ("get_audience_user_list", {"audience_type": "shoes", "kind": "x"},
     "The requested audience has unknown or missing members"),
])
def test_user_lists(activated, node, requested, want):
    activated.files["requested_audience.json"] = json.dumps(requested)
    result = activated.run(node, expect_ok=False)
    if isinstance(want, str) and want != "lookalike":
        assert (result.code, result.safe_error) == (1, want)
        return
    assert result.code == 0, result.stderr
    lines = (result.output / "audience_users.csv").read_text().split()
    if want == "lookalike":
        persisted = activated.outputs["persist_lookalike_audience_users"] / "users_0.csv"
        assert lines == persisted.read_text().split()
    else:
        assert lines == sorted(want)


def test_spark_settings_per_script(room):
    """Every Spark script sizes its session for its inputs, except the four that open it bare."""
    ran = [node for node in PIPELINE if node not in PLAIN]
    assert len(room.spark_log) == len([n for n in ran if n != "ingest_embeddings"])
    for node, entry in zip([n for n in ran if n != "ingest_embeddings"], room.spark_log):
        assert (entry["working_dir"].endswith("/scratch"), entry["name"]) == (True, "MDCR"), node
        if node in NO_CONFIG:
            assert entry["config"] is None, node
        else:
            assert dict(entry["config"])["spark.driver.cores"] >= "1", node


def test_v5_room_runs_the_same_scripts(spark, tmp_path):
    room = MediaRoom("v5", tmp_path)
    room.run_all(["ingest_demographics", "ingest_segments", "ingest_audiences", "ingest_matching",
                  "compute_relevant_users", "overlap_basic", "compute_insights"])
    insights = json.loads((room.outputs["compute_insights"] / "segments.json").read_text())
    shoes = next(a for a in insights["audiences"] if a["audience_type"] == "shoes")
    ratios = {row[0]: row[1] for row in shoes["aggregations"][0]["rows"]}
    assert ratios["sport"] > 1.3 and ratios["sport"] > ratios["news"] + 0.5
    assert set(NODES) >= set(room.outputs)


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
    scored = json.loads((derived.outputs["score_users_for_model_evaluation"] / "scored_users.json").read_text())
    shoes = [e for e in scored["scored_users"] if e["audience_type"] == "shoes"]
    assert [e["model_name"] for e in shoes] == ["XGB", "LOGIT", "KNN"]
    assert all(e["model_quality"]["post_merge"]["roc_curve"]["data"]["auc"] > 0.9 for e in shoes)


@pytest.mark.parametrize("version", ["v4", "v5"])
def test_embedding_values_that_are_not_numbers_ingest_as_zero(spark, tmp_path, version):
    """A malformed value must not fail the whole ingestion (Spark checks casts in ANSI mode), and
    NaN or infinity, which no model learns from, counts as missing."""
    room = MediaRoom(version, tmp_path)
    room.files["embeddings"] = b"p000,s1,0.5,x1\np001,s1,1e,2\np002,s1,,0.25\np003,s1,NaN,-Infinity\n"
    room.run("ingest_embeddings")
    frame = spark.read.parquet(str(room.outputs["ingest_embeddings"] / "embeddings.parquet")).toPandas()
    rows = sorted((r.user_id, r.e0, r.e1) for r in frame.itertuples())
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
    as ingested (v4: every row read), and the insights split the reach off the type text
    and leave out groups of fewer than 100 matched users (v4: 50)."""
    v3 = MediaRoom("v3", tmp_path, CONFIG_V3)
    v3.run_all(["ingest_demographics", "ingest_segments", "ingest_audiences", "ingest_matching",
                "compute_relevant_users", "overlap_basic", "compute_insights"])
    old = json.loads((v3.outputs["ingest_audiences"] / "report.json").read_text())["audiences"]
    new = json.loads((room.outputs["ingest_audiences"] / "report.json").read_text())["audiences"]
    assert old["num_deduplicated_rows"] == new["num_deduplicated_rows"] == DUPLICATES
    assert new["num_ingested_rows"] - old["num_ingested_rows"] == DUPLICATES
    old_hats = next(a for a in json.loads((v3.outputs["compute_insights"] / "segments.json").read_text())["audiences"]
                    if a["audience_type"] == "hats")
    assert old_hats["reach"] == 0.05
    new_insights = json.loads((room.outputs["compute_insights"] / "segments.json").read_text())
    new_hats = next(a for a in new_insights["audiences"] if a["audience_type"] == HATS_TYPE)
    assert "reach" not in new_hats
    old_counts = [row[-1] for a in old_hats["aggregations"] for row in a["rows"]]
    new_counts = [row[-1] for a in new_hats["aggregations"] for row in a["rows"]]
    assert min(old_counts) >= 100 and any(c < 100 for c in new_counts)

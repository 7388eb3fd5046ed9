"""Embeddings of every width the rooms admit, up to `strict_input.MAX_EMBEDDING_VALUES` (4,096)
values a user, are ingested by every Spark lineage, and learned from and scored by media insights
v5 (v4 ships the same modules); a table of one value more is refused before any Spark work,
with nothing written. Rows of an empty user id are left out and counted."""
import json
import sys

import pandas as pd
import pyarrow as pa
import pytest

from embedding_widths import LINEAGES, embeddings_table, ingest, spark_jobs
from media_rooms import MediaRoom
from published_keys import check_registered
from sandbox import ARCHIVES, imported_package

# Plans as wide as the widest table, compiled as a deployment compiles them.
pytestmark = pytest.mark.usefixtures("spark_codegen")

MAXIMUM = 4096
TOO_WIDE = "The embeddings table holds 4097 embedding values a user; at most 4096 are supported"
SPARK_LINEAGES = ["v4", "v5", "ab_v7"]
ROOM_KINDS = {"v4": "media_insights_spark", "v5": "media_insights_spark", "ab_v7": "ab"}


@pytest.mark.parametrize("lineage", SPARK_LINEAGES)
def test_embeddings_of_the_maximum_width_are_stored_and_counted(spark, tmp_path, lineage):
    result = ingest(tmp_path / "node", lineage, embeddings_table(MAXIMUM))
    assert result.code == 0, result.stderr[-3000:]
    stored = pd.read_parquet(result.output / "embeddings.parquet")
    # The values of a row are stored as one list of the table's width.
    assert list(stored.columns) == ["user_id", "scope", "embedding"]
    assert sorted(stored["user_id"]) == ["u1", "u2"]
    assert {len(values) for values in stored["embedding"]} == {MAXIMUM}
    second = stored.set_index("user_id").loc["u2", "embedding"]
    assert (second[0], second[1], second[MAXIMUM - 1]) == (0.0, 0.1, 0.0)
    assert json.loads((result.output / "report.json").read_text()) == {"embeddings": {
        "num_ingested_rows": 2, "num_missing_values": 1, "num_unreadable_values": 1, "rows_with_empty_id": 2}}
    # The report publishes only figures the registry holds for the lineage's room kind.
    check_registered(ROOM_KINDS[lineage], [result.output])


@pytest.mark.parametrize("lineage", SPARK_LINEAGES)
def test_embeddings_past_the_maximum_are_refused_before_any_spark_work(spark, tmp_path, lineage):
    jobs = spark_jobs(spark)
    result = ingest(tmp_path / "node", lineage, embeddings_table(MAXIMUM + 1))
    assert (result.code, result.safe_error) == (1, TOO_WIDE), result.stderr[-2000:]
    assert not list(result.output.iterdir())
    assert spark_jobs(spark) == jobs


def test_the_lineages_table_names_every_spark_lineage():
    assert sorted(LINEAGES) == ["ab_v7", "dl_v13", "dl_v15", "v4", "v5"]


def test_a_room_of_the_maximum_width_trains_scores_and_evaluates(spark, tmp_path):
    """The fixture room's embeddings padded to the maximum width: the planted first value still
    separates the shoes users, so the model learns it at every width."""
    room = MediaRoom("v5", tmp_path)
    rows = room_embeddings(MAXIMUM)
    room.files["embeddings"] = rows
    room.run_all(["ingest_embeddings", "ingest_segments", "ingest_audiences", "ingest_matching",
                  "compute_relevant_users", "overlap_basic", "prepare_training_data", "score_users",
                  "score_users_for_model_evaluation"])
    index = json.loads((room.outputs["prepare_training_data"] / "training_data.json").read_text())
    assert index["feature_columns"] == [f"e{i}" for i in range(MAXIMUM)]
    scored = json.loads((room.outputs["score_users"] / "scored_users.json").read_text())["scored_users"]
    shoes = next(entry for entry in scored if entry["audience_type"] == "shoes")
    users = pd.read_csv(room.outputs["score_users"] / shoes["path"], header=None, names=["user_id", "score", "seed"])
    # The best-scored users are shoes users (numbers below 250).
    best = users.sort_values("score", ascending=False).head(100)["user_id"].str[1:].astype(int)
    assert (best < 250).mean() > 0.9


def room_embeddings(width: int) -> bytes:
    """The fixture room's embeddings (`media_rooms.embeddings`, one scope) padded with values
    that carry no signal to `width` values a user."""
    import io

    from media_rooms import embeddings

    frame = pd.read_csv(io.BytesIO(embeddings()), header=None)
    frame = frame[frame[1] == "s1"]
    padding = pd.DataFrame([[(row + column) % 5 / 10 for column in range(width - 2)] for row in range(len(frame))],
                           index=frame.index)
    return pd.concat([frame, padding], axis=1).to_csv(header=False, index=False).encode()


@pytest.mark.parametrize("version", ["v5"])
def test_audience_rows_of_an_empty_id_never_match_and_are_counted(spark, tmp_path, version):
    """An uploaded id that is empty (an empty text of a Parquet upload, or null) is stored as
    missing, which never matches, and counted; a type holding only such rows stays a type of
    the upload."""
    import io

    rows = [("m000", "shoes"), ("", "shoes"), (None, "shoes"), ("", "empty"), ("m001", "shoes")]
    buffer = io.BytesIO()
    pd.DataFrame(rows, columns=["matching_id", "audience_type"]).to_parquet(buffer, index=False)
    room = MediaRoom(version, tmp_path)
    room.files["audiences"] = {"dataset.parquet": buffer.getvalue()}
    room.run("ingest_audiences")
    report = json.loads((room.outputs["ingest_audiences"] / "report.json").read_text())
    # A type of empty ids alone stays one of the upload's types.
    assert report == {"audiences": {"num_ingested_rows": 5, "num_deduplicated_rows": 1, "rows_with_empty_id": 3,
                                    "memberships_dropped_per_type": {"empty": 0, "shoes": 0}}}
    stored = pd.read_parquet(room.outputs["ingest_audiences"] / "audiences.parquet")
    assert sorted(stored["matching_id"].dropna()) == ["m000", "m001"]
    assert sorted(stored["audience_type"].unique()) == ["empty", "shoes"]


def test_this_suite_runs_the_plans_spark_compiles(spark):
    """The suites' session evaluates plans without generating code; this suite's plans are
    compiled into whole stages, as a deployment's are, so a plan too deep or too large to compile
    fails here."""
    plan = spark.range(3).selectExpr("id * 2 AS x")._jdf.queryExecution().executedPlan().toString()
    assert plan.startswith("*("), plan


def test_the_training_data_broadcasts_no_embedding_value(spark, tmp_path):
    """Spark estimates an array at one value, so embeddings kept as one list look like a small
    table whatever their width: broadcast, every value would be collected into the driver (the
    node failed so at 250,000 users of 1,024 values). The training table's plan broadcasts keys,
    places and slots only; the values leave their scan once, for the shuffle to their part. Of
    a user's duplicates the least list is kept; a user of none has no list."""
    width = 1024
    # Read from files, as the node reads them: Spark then knows their size.
    rows = [(f"u{u}", "s", [float(u + i) for i in range(width)]) for u in range(3)] + [("u1", "s", [0.5] * width)]
    pd.DataFrame(rows, columns=["user_id", "scope", "embedding"]).to_parquet(tmp_path / "embeddings.parquet")
    users = pa.table({"user_id": ["u0", "u1", "u9"], "scope": ["s"] * 3, "matchable": pa.array([1] * 3, pa.int32())})
    adaptive = spark.conf.get("spark.sql.adaptive.enabled")
    # Without adaptive execution the plan holds its exchanges as they will run.
    spark.conf.set("spark.sql.adaptive.enabled", "false")
    try:
        with imported_package(ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz", tmp_path / "kx"):
            rows_of = sys.modules["kx_media_dcr.embedding_rows"]
            path = str(tmp_path / "embeddings.parquet")
            _, stored, features = rows_of.stored(spark, path)
            keys = rows_of.left_joined(users, rows_of.chosen_keys(path), ["user_id", "scope"])
            joined = rows_of.ordered_rows(spark, keys, stored, 3)
            broadcast = [node for node in _plan_nodes(joined._jdf.queryExecution().executedPlan())
                         if node.nodeName() == "BroadcastExchange"]
            carried = {_names(node.output()) for node in broadcast}
            found = {r["user_id"]: r["embedding"] for r in joined.collect()}
    finally:
        spark.conf.set("spark.sql.adaptive.enabled", adaptive)
    assert features == [f"e{i}" for i in range(width)]
    assert broadcast and all("embedding" not in names for names in carried), carried
    assert found == {"u0": [float(i) for i in range(width)], "u1": [0.5] * width, "u9": None}


def _plan_nodes(plan):
    yield plan
    children = plan.children()
    for i in range(children.size()):
        yield from _plan_nodes(children.apply(i))


def _names(attributes) -> tuple:
    return tuple(attributes.apply(i).name() for i in range(attributes.size()))

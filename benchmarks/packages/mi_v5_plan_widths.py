"""Times how long Spark takes to build and plan the media insights v5 frames of the widest nodes
(the embeddings' ingestion and the training data), apart from running them, at several widths.

    taskset -c 4,5 python3 benchmarks/packages/mi_v5_plan_widths.py [--widths 1024 2048 4096]
        [--rounds 2] [--archive PATH]

Over a 4-row embeddings table of each width, in one local Spark session, the frames are built
with the package's own functions as its nodes build them, and their query plans are then
analysed, optimised and turned into physical plans without running them; the ingestion's
frame is then written, and the training data's frame is built over what was written. Every
width is timed `--rounds` times in turn, the first round warming the JVM up (its figures are
slower); the printed times are wall seconds of the driver, which does this work, and for the
training data also the seconds Spark's rules took in all and in the slowest rule. A plan built
a column at a time, or re-analysed per column, shows here as growing faster than the width.
"""
import argparse
import importlib
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from node_meter import local_session  # noqa: E402
from sandbox import imported_package  # noqa: E402

ARCHIVE = REPO / "assets" / "archives" / "media_insights" / "kx_media_dcr_v5.tar.gz"


def seconds(work) -> float:
    begin = time.perf_counter()
    work()
    return time.perf_counter() - begin


def planned(frame) -> tuple:
    """Seconds to analyse, optimise and physically plan the frame (each step after the last)."""
    execution = frame._jdf.queryExecution()
    return (seconds(execution.analyzed), seconds(execution.optimizedPlan), seconds(execution.executedPlan))


def ingestion_frame(kx, session, path: Path, names):
    """The frame the ingestion node writes (`utils.write_embeddings`: the values read once into an
    array, counted by an observation, stored as one list), without its observation's results."""
    from pyspark.sql import Observation
    from pyspark.sql import functions as F

    utils, ingest = kx.utils, sys.modules["kx_media_dcr.ingest"]
    raw = ingest.spark_csv(session, str(path), ingest._text_schema(["user_id", "scope", *names]))
    read = raw.select("user_id", "scope", utils.columns_array(names).alias("_texts"))
    read = read.select("user_id", "scope", "_texts", F.transform("_texts", utils._number).alias("_numbers"))
    frame = read.observe(Observation("values"), *utils.embedding_value_counts(F.col("_texts"), F.col("_numbers")))
    frame = frame.where(utils.present_id("user_id"))
    return frame.select("user_id", "scope", F.transform("_numbers", lambda number: F.coalesce(
        number, F.lit(0.0))).alias(utils.EMBEDDING))


def training_frame(kx, session, stored: Path, users: Path):
    """The training table as `prepare_training_data` builds it over stored embeddings, from the
    users stored apart (`users`: user_id and scope; every one of them relevant and matchable):
    the keys joined in the driver in Arrow, then the one Spark frame that orders the stored
    values by them."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    rows_of = importlib.import_module("kx_media_dcr.embedding_rows")
    table_of = importlib.import_module("kx_media_dcr.training_table")
    embeddings, rows, features = rows_of.stored(session, str(stored), digested=True)
    rows = table_of.with_scope(rows)
    keys = rows_of.key_columns(str(users), ["user_id", "scope"])
    keys = keys.set_column(1, "scope", pc.fill_null(keys["scope"], table_of.NO_SCOPE))
    keys = rows_of.left_joined(keys, rows_of.chosen_keys(str(stored), missing_scope=table_of.NO_SCOPE),
                               ["user_id", "scope"])
    ids = pc.unique(rows_of.key_columns(str(users), ["user_id"])["user_id"])
    keys = rows_of.left_joined(keys, pa.table({"user_id": ids, "matchable": pa.array(np.ones(len(ids), dtype=np.int32))}),
                               ["user_id"])
    keys = keys.set_column(keys.schema.get_field_index("matchable"), "matchable", pc.fill_null(keys["matchable"], 0))
    table = rows_of.ordered_rows(session, keys, rows, rows_of.table_parts(session, str(stored)),
                                 rows_of.width_checks(digested=True))
    lists = table.schema[rows_of.EMBEDDING].dataType
    return table.selectExpr("user_id", "scope", "matchable", rows_of.filled_values(len(features), lists))


def rule_seconds(session) -> tuple:
    """The seconds Spark's analysis, optimisation and planning rules took since their metrics were
    last reset, in all and in the slowest rule (its name, its seconds)."""
    dump = session._jvm.org.apache.spark.sql.catalyst.rules.RuleExecutor.dumpTimeSpent()
    total = re.search(r"Total time: ([0-9.]+) seconds", dump)
    rules = [(int(found.group(2)) / 1e9, found.group(1).split(".")[-1])
             for found in re.finditer(r"^\s*(\S+)\s+(\d+)\s*/\s*\d+", dump, re.MULTILINE)]
    slowest = max(rules, default=(0.0, "none"))
    return float(total.group(1)) if total else 0.0, slowest[1], slowest[0]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--widths", type=int, nargs="+", default=[1024, 2048, 4096])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--archive", type=Path, default=ARCHIVE)
    parser.add_argument("--driver-memory", default="2g")
    args = parser.parse_args()
    session, cores = local_session("mi-v5-plan-widths", args.driver_memory)
    work = Path(tempfile.mkdtemp(prefix="mi_v5_plans_"))
    print(f"{cores} cores; wall s: build, then analyse/optimise/plan", flush=True)
    try:
        with imported_package(args.archive, work / "package") as kx:
            for number in range(args.rounds):
                for width in args.widths:
                    names = [f"e{i}" for i in range(width)]
                    table = work / f"embeddings_{number}_{width}.csv"
                    table.write_text("".join(",".join([f"u{u}", "all"] + ["0.5"] * width) + "\n" for u in range(4)))
                    begin = time.perf_counter()
                    frame = ingestion_frame(kx, session, table, names)
                    ingest_build, ingest_plan = time.perf_counter() - begin, planned(frame)
                    stored = work / f"stored_{number}_{width}"
                    frame.write.parquet(str(stored))
                    users = work / f"users_{number}_{width}"
                    session.read.parquet(str(stored)).select("user_id", "scope").write.parquet(str(users))
                    session._jvm.org.apache.spark.sql.catalyst.rules.RuleExecutor.resetMetrics()
                    begin = time.perf_counter()
                    frame = training_frame(kx, session, stored, users)
                    training_build, training_plan = time.perf_counter() - begin, planned(frame)
                    rules, slowest, slowest_seconds = rule_seconds(session)
                    print(f"round {number + 1}, {width} values: ingestion {ingest_build:.2f}, "
                          f"{'/'.join(f'{s:.2f}' for s in ingest_plan)}; training data {training_build:.2f}, "
                          f"{'/'.join(f'{s:.2f}' for s in training_plan)} (its rules {rules:.2f}, the slowest "
                          f"{slowest} {slowest_seconds:.2f})", flush=True)
    finally:
        session.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

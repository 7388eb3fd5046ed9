"""Loads the published datasets into Parquet files for the later nodes.

Every dataset is written as a Parquet directory under temp_dir and copied into the output
directory, so the output never holds working files. Columns get typed schemas: texts stay
texts, embedding values become doubles; nothing is parsed by hand.
"""
import json
import os
from typing import List

from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F
from pyspark.sql.types import StringType, StructField, StructType

from .error import MediaDcrError
from .helper import determine_num_embeddings
from .logger import get_logger
from .timing import timed, with_timer_report
from .utils import write_embeddings, write_parquet

# The file each ingested dataset is stored as in its node's output.
AUDIENCES = "audiences.parquet"
MATCHING = "matching.parquet"
SEGMENTS = "segments.parquet"
DEMOGRAPHICS = "demographics.parquet"
EMBEDDINGS = "embeddings.parquet"


def _text_schema(columns: List[str]) -> StructType:
    return StructType([StructField(c, StringType(), True) for c in columns])


def read_csv(ss: SparkSession, path: str, columns: List[str]) -> DataFrame:
    """A header-less CSV file with the given text columns; an empty field is null."""
    if not os.path.exists(path):
        raise MediaDcrError.from_safe("The dataset to ingest does not exist")
    return ss.read.csv(path, schema=_text_schema(columns), header=False, mode="PERMISSIVE")


def _ingest_table(ss: SparkSession, output_dir: str, temp_dir: str, csv_path: str, name: str,
                  columns: List[str]) -> int:
    frame = read_csv(ss, csv_path, columns).where(F.col("user_id").isNotNull())
    write_parquet(frame, temp_dir, output_dir, name)
    return frame.count()


@with_timer_report
@timed("ingest_audiences")
def ingest_audiences(output_dir: str, path: str, ss: SparkSession, temp_dir: str, timer_ref=None) -> None:
    if path.endswith(".parquet"):
        if not os.path.exists(path):
            raise MediaDcrError.from_safe("The dataset to ingest does not exist")
        frame = ss.read.parquet(path)
        missing = [c for c in ("matching_id", "audience_type") if c not in frame.columns]
        if missing:
            raise MediaDcrError.from_safe(f"The audiences dataset has no column '{missing[0]}'")
        frame = frame.select(F.col("matching_id").cast("string"), F.col("audience_type").cast("string"))
    else:
        frame = read_csv(ss, path, ["matching_id", "audience_type"])
    num_read = frame.count()
    unique = frame.dropDuplicates()
    write_parquet(unique, temp_dir, output_dir, AUDIENCES)
    num_kept = unique.count()
    # Every row read counts as ingested; the dropped duplicates are counted apart.
    report = {"audiences": {"num_ingested_rows": num_read, "num_deduplicated_rows": num_read - num_kept}}
    with open(os.path.join(output_dir, "report.json"), "w") as report_file:
        json.dump(report, report_file)
    get_logger().info("Ingested %d audience rows (%d duplicates dropped)", num_read, num_read - num_kept)


@with_timer_report
@timed("ingest_matching")
def ingest_matching(output_dir: str, csv_path: str, ss: SparkSession, temp_dir: str, timer_ref=None) -> None:
    count = _ingest_table(ss, output_dir, temp_dir, csv_path, MATCHING, ["user_id", "matching_id"])
    get_logger().info("Ingested %d matching rows", count)


@with_timer_report
@timed("ingest_segments")
def ingest_segments(output_dir: str, csv_path: str, ss: SparkSession, temp_dir: str, timer_ref=None) -> None:
    count = _ingest_table(ss, output_dir, temp_dir, csv_path, SEGMENTS, ["user_id", "segment"])
    get_logger().info("Ingested %d segment rows", count)


@with_timer_report
@timed("ingest_demographics")
def ingest_demographics(output_dir: str, csv_path: str, ss: SparkSession, temp_dir: str, timer_ref=None) -> None:
    count = _ingest_table(ss, output_dir, temp_dir, csv_path, DEMOGRAPHICS, ["user_id", "age", "gender"])
    get_logger().info("Ingested %d demographics rows", count)


def embedding_names(count: int) -> List[str]:
    return [f"e{i}" for i in range(count)]



@with_timer_report
@timed("ingest_embeddings")
def ingest_embeddings(output_dir: str, csv_path: str, ss: SparkSession, temp_dir: str, timer_ref=None) -> None:
    if not os.path.exists(csv_path):
        raise MediaDcrError.from_safe("The dataset to ingest does not exist")
    raw = ss.read.csv(csv_path, header=False, inferSchema=False)
    count = determine_num_embeddings(["user_id", "scope"] + raw.columns[2:])
    names = embedding_names(count)
    raw = raw.toDF("user_id", "scope", *names).where(F.col("user_id").isNotNull())
    report = write_embeddings(raw, names, temp_dir, output_dir, EMBEDDINGS)
    get_logger().info("Ingested %d embedding rows with %d columns (%d values missing, %d unreadable)",
                      report["embeddings"]["num_ingested_rows"], count, report["embeddings"]["num_missing_values"],
                      report["embeddings"]["num_unreadable_values"])

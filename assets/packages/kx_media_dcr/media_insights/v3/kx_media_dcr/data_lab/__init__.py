"""Data-lab statistics over the publisher's datasets (Parquet), computed with Spark.

Each dataset's first column is the user id; segments carry the segment second, demographics
the age and the gender second and third. The considered users are those of the embeddings
when there are any, else of the segments, else of the matching dataset. The embeddings' values
(the columns after the user id and the scope) are checked by the rule of every lineage
(`parquet_check.embedding_fault`): a fault is a finding.
"""
import json
import os
from dataclasses import dataclass
from typing import Any, Dict, Optional

from ..error import MediaDcrError
from ..logger import get_logger
from ..parquet_check import check_parquet, embedding_fault, read_upload
from ..safe_text import shown
from ..timing import timed, with_timer_report

KINDS = ("matching", "segments", "demographics", "embeddings")
KEYS = {"dataset_users": "matching", "dataset_segments": "segments", "dataset_demographics": "demographics",
        "dataset_embeddings": "embeddings"}
MISSING = "n/a"


# This revision's data-lab configuration keeps its own messages and order of checks, which its
# rooms report; the later revisions read the same four entries with messages of their own, so
# each holds its class (alike in shape only).
@dataclass
class Config:
    dataset_users: Dict[str, Any]
    dataset_segments: Optional[Dict[str, Any]] = None
    dataset_demographics: Optional[Dict[str, Any]] = None
    dataset_embeddings: Optional[Dict[str, Any]] = None

    @classmethod
    def load(cls, path: str) -> "Config":
        if not os.path.exists(path):
            raise MediaDcrError.from_safe(f"Cannot load config from path '{path}' as it does not exist")
        with open(path) as config_file:
            try:
                document = json.load(config_file)
            except ValueError:
                raise MediaDcrError.from_safe("The data lab configuration is not valid JSON") from None
        if not isinstance(document, dict) or "dataset_users" not in document or set(document) - set(KEYS):
            raise MediaDcrError.from_safe("The data lab configuration must name the users dataset and nothing else")
        for key, entry in document.items():
            if entry is not None and not (isinstance(entry, dict) and isinstance(entry.get("path"), str)):
                raise MediaDcrError.from_safe(f"The data lab configuration entry '{shown(key)}' must hold a path")
        if document["dataset_users"] is None:
            raise MediaDcrError.from_safe("The data lab configuration must name the users dataset and nothing else")
        return cls(**document)

    def paths(self) -> Dict[str, str]:
        return {kind: getattr(self, key)["path"] for key, kind in KEYS.items() if getattr(self, key) is not None}


def _shares(counts: Dict[str, int], matchable: Dict[str, int], considered: int, matchable_total: int):
    return {key: [count / considered if considered else 0.0,
                  matchable.get(key, 0) / matchable_total if matchable_total else 0.0]
            for key, count in sorted(counts.items())}


@with_timer_report
@timed("compute_statistics")
def compute_statistics(output_dir: str, spark, config: Config, timer_ref=None) -> Dict[str, Any]:
    from pyspark.sql import functions as F

    # Each dataset is checked as every upload is before Spark reads it (its rows and bytes from
    # its footer, its column names), its first column, the user id, as a column of ids.
    frames = {}
    for kind, path in config.paths().items():
        check_parquet(path, kind, [])
        frame = read_upload(spark, path, kind)
        check_parquet(path, kind, frame.columns[:1])
        frames[kind] = frame
    # A row without a user id belongs to no user.
    users = {kind: frame.select(F.col(frame.columns[0]).cast("string").alias("user_id"))
             .where(F.col("user_id").isNotNull()).distinct()
             for kind, frame in frames.items()}
    original = {kind: users[kind].count() for kind in KINDS if kind in users}
    everyone = None
    for frame in users.values():
        everyone = frame if everyone is None else everyone.union(frame)
    original["all"] = everyone.distinct().count()
    considered_kind = next(kind for kind in ("embeddings", "segments", "matching") if kind in users)
    considered = users[considered_kind].cache()
    filtered = {kind: users[kind].join(considered, "user_id").count() for kind in KINDS if kind in users}
    filtered["all"] = considered.count()
    matchable = considered.join(users["matching"], "user_id").cache()
    num_considered, num_matchable = filtered["all"], matchable.count()
    errors = []
    if original["matching"] == 0:
        errors.append("The matching dataset holds no users")
    elif num_matchable == 0:
        errors.append("None of the considered users appear in the matching dataset")
    if "embeddings" in frames:
        fault = embedding_fault(config.paths()["embeddings"], keys=frames["embeddings"].columns[:2])
        if fault:
            errors.append(fault)

    result: Dict[str, Any] = {"errors": errors, "original_number_of_unique_users": original,
                              "filtered_number_of_unique_users": filtered, "segments_per_user_distributions": None,
                              "share_of_users_per_segment_distribution": None, "demographics_distributions": None}
    if errors:
        return result
    if "segments" in frames:
        frame = frames["segments"]
        segments = frame.select(F.col(frame.columns[0]).cast("string").alias("user_id"),
                                F.col(frame.columns[1]).cast("string").alias("segment")).distinct()
        per_user = considered.join(segments, "user_id", "left").groupBy("user_id").agg(
            F.count("segment").alias("n"))

        def histogram(frame_of_users):
            rows = frame_of_users.join(per_user, "user_id").groupBy("n").count().collect()
            return {str(row["n"]): row["count"] for row in rows}

        result["segments_per_user_distributions"] = _shares(histogram(considered), histogram(matchable),
                                                            num_considered, num_matchable)
        rows = segments.join(considered, "user_id").groupBy("segment").agg(F.countDistinct("user_id").alias("c"))
        result["share_of_users_per_segment_distribution"] = {
            row["segment"]: row["c"] / num_considered for row in sorted(rows.collect(), key=lambda r: str(r["segment"]))}
    if "demographics" in frames:
        frame = frames["demographics"]
        def text(column):
            value = F.col(column).cast("string")
            return F.when(value.isNull() | (F.trim(value) == ""), F.lit(MISSING)).otherwise(value)
        demographics = frame.select(F.col(frame.columns[0]).cast("string").alias("user_id"),
                                    F.concat_ws("||", text(frame.columns[1]), text(frame.columns[2])).alias("key"))
        demographics = demographics.groupBy("user_id").agg(F.min("key").alias("key"))

        def groups(frame_of_users):
            joined = frame_of_users.join(demographics, "user_id", "left").fillna({"key": MISSING + "||" + MISSING})
            return {row["key"]: row["count"] for row in joined.groupBy("key").count().collect()}

        result["demographics_distributions"] = _shares(groups(considered), groups(matchable), num_considered,
                                                       num_matchable)
    get_logger().info("Data lab statistics computed over %d datasets", len(frames))
    return result

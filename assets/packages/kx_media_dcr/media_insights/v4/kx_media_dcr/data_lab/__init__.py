"""Statistics of a publisher's data-lab datasets, computed on Spark.

The datasets are Parquet files named by the data lab's configuration: the users (matching)
dataset always, segments, demographics and embeddings when the data lab provides them. The
considered users are those of the embeddings when given, else of the segments, else of the
matching data; the matchable users are the considered users that the matching data holds.
Only counts and shares leave this module, never a user id.

The embeddings' values are checked as the statistics read the dataset (`parquet_check.
embedding_fault`): a NaN or infinite value, a list of the wrong depth or of texts, a column of
texts and a missing list or value of the list form are each a finding, which nulls the
distributions as every finding does.
"""
import functools
import json
import os
from dataclasses import dataclass, fields
from typing import Any, Dict, List, Optional

from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from ..error import MediaDcrError
from ..helper import DatasetFacts, check_datasets
from ..logger import get_logger
from ..stored_embeddings import EMBEDDING, UNEQUAL_WIDTHS, stores_list
from ..node_failures import engine_refusal
from ..parquet_check import check_parquet, embedding_fault, read_upload
from ..safe_text import shown
from ..timing import timed, with_timer_report
from ..utils import grouped_counts_by_key

KINDS = ("matching", "segments", "demographics", "embeddings")
COLUMNS = {"matching": ("user_id", "matching_id"), "segments": ("user_id", "segment"),
           "demographics": ("user_id", "age", "gender"), "embeddings": ("user_id", "scope")}
MISSING = "n/a"
SEPARATOR = "||"


# The same four entries as v3's data-lab configuration, checked in another order with
# messages of this revision's own; v3 keeps its older ones, so each holds its class.
@dataclass
class Config:
    dataset_users: Dict[str, str]
    dataset_segments: Optional[Dict[str, str]] = None
    dataset_demographics: Optional[Dict[str, str]] = None
    dataset_embeddings: Optional[Dict[str, str]] = None

    @classmethod
    def load(cls, path: str) -> "Config":
        if not os.path.isfile(path):
            raise MediaDcrError.from_safe("Cannot load the data-lab configuration as it does not exist")
        with open(path, encoding="utf-8") as config_file:
            try:
                document = json.load(config_file)
            except ValueError:
                raise MediaDcrError.from_safe("The data-lab configuration is not valid JSON") from None
        if not isinstance(document, dict):
            raise MediaDcrError.from_safe("The data-lab configuration must hold a JSON object")
        known = {f.name for f in fields(cls)}
        for key in document:
            if key not in known:
                raise MediaDcrError.from_safe(f"Unknown key '{shown(key)}' in the data-lab configuration")
        if document.get("dataset_users") is None:
            raise MediaDcrError.from_safe("The data-lab configuration names no users dataset")
        for key, entry in document.items():
            if entry is not None and not (isinstance(entry, dict) and isinstance(entry.get("path"), str)):
                raise MediaDcrError.from_safe(f"The entry '{shown(key)}' of the data-lab configuration needs a path")
        return cls(**document)

    def paths(self) -> Dict[str, str]:
        """Dataset kind to Parquet path, for the datasets present."""
        entries = {"matching": self.dataset_users, "segments": self.dataset_segments,
                   "demographics": self.dataset_demographics, "embeddings": self.dataset_embeddings}
        return {kind: entry["path"] for kind, entry in entries.items() if entry is not None}


def read_dataset(spark: SparkSession, kind: str, path: str) -> DataFrame:
    """The publisher's dataset of `kind`, checked as every upload is (`check_parquet`: the rules
    of a CSV table for its columns, bounds on its rows and bytes from its footer) before Spark
    reads it."""
    if not os.path.lexists(path):
        raise MediaDcrError.from_safe(f"Cannot read the {kind} dataset")
    check_parquet(path, kind, COLUMNS[kind])
    try:
        return read_upload(spark, path, kind)
    except Exception as error:  # Spark reports an unreadable file in many forms
        raise engine_refusal(error, f"Cannot read the {kind} dataset", f"Cannot read the {kind} dataset: {error}") from None


def _share(count: int, total: int) -> float:
    return count / total if total else 0.0


def _counts(frame: DataFrame, key: str) -> Dict[str, int]:
    return {row[key]: row["count"] for row in frame.groupBy(key).count().collect()}


def _distribution(per_user: DataFrame, key: str, considered: int, matchable: int) -> Dict[str, List[float]]:
    """key value -> [share of the considered users, share of the matchable users]."""
    overall = _counts(per_user, key)
    matched = _counts(per_user.where(F.col("matchable")), key)
    return {str(value): [_share(overall[value], considered), _share(matched.get(value, 0), matchable)]
            for value in sorted(overall)}


def _text_or_missing(column: str):
    trimmed = F.trim(F.col(column).cast("string"))
    return F.when(trimmed.isNull() | (trimmed == ""), F.lit(MISSING)).otherwise(trimmed)


def segments_per_user_distributions(segments: DataFrame, considered: DataFrame, considered_count: int,
                                    matchable_count: int) -> Dict[str, List[float]]:
    per_user = segments.groupBy("user_id").agg(F.countDistinct("segment").alias("segments"))
    per_user = considered.join(per_user, "user_id", "left").fillna(0, ["segments"])
    return {key: shares for key, shares in sorted(
        _distribution(per_user, "segments", considered_count, matchable_count).items(), key=lambda kv: int(kv[0]))}


def share_of_users_per_segment_distribution(segments: DataFrame, considered_count: int) -> Dict[str, float]:
    rows = segments.groupBy("segment").agg(F.countDistinct("user_id").alias("users")).collect()
    return {str(row["segment"]): _share(row["users"], considered_count)
            for row in sorted(rows, key=lambda r: str(r["segment"]))}


def demographics_distribution(demographics: DataFrame, considered: DataFrame, considered_count: int,
                              matchable_count: int,
                              remove_na_values_in_demographics: bool = False) -> Dict[str, List[float]]:
    """"age||gender" -> shares; a considered user without demographics counts as "n/a||n/a"."""
    groups = demographics.select("user_id", _text_or_missing("age").alias("age"),
                                 _text_or_missing("gender").alias("gender"))
    per_user = considered.join(groups, "user_id", "left").fillna(MISSING, ["age", "gender"])
    if remove_na_values_in_demographics:
        per_user = per_user.where((F.col("age") != MISSING) & (F.col("gender") != MISSING))
    # A user with several demographic rows counts once, in the first of its groups, so the shares
    # of all groups add up to one.
    per_user = per_user.groupBy("user_id", "matchable").agg(
        F.min(F.concat_ws(SEPARATOR, "age", "gender")).alias("group"))
    return _distribution(per_user, "group", considered_count, matchable_count)


def _distinct_values(frame: DataFrame, column: str) -> int:
    """The number of distinct values of the column; a missing value is not one."""
    return frame.select(column).where(F.col(column).isNotNull()).distinct().count()


def unique_users(users: Dict[str, DataFrame]) -> Dict[str, int]:
    """The number of distinct users of each dataset kind present (in the order of KINDS) and of
    all of them ("all"), from one aggregation over the user ids tagged with their kind."""
    tagged = functools.reduce(DataFrame.unionAll, [frame.select(F.lit(kind).alias("_kind"), "user_id")
                                                   for kind, frame in users.items()])
    counts = grouped_counts_by_key(tagged, [("_kind",), ()])
    result = {kind: counts[("_kind",)].get((kind,), 0) for kind in KINDS if kind in users}
    result["all"] = counts[()].get((), 0)
    return result


def _facts(frames: Dict[str, DataFrame], embedding_values_sound: bool = True) -> DatasetFacts:
    facts = DatasetFacts(rows={kind: frame.count() for kind, frame in frames.items()})
    if "segments" in frames:
        facts.distinct_segments = _distinct_values(frames["segments"], "segment")
    if "demographics" in frames:
        facts.distinct_ages = _distinct_values(frames["demographics"], "age")
        facts.distinct_genders = _distinct_values(frames["demographics"], "gender")
    if "embeddings" in frames and embedding_values_sound:
        facts.embedding_columns = embedding_width(frames["embeddings"])
    return facts


def embedding_width(embeddings: DataFrame) -> int:
    """The number of values of a user's embedding: the length of the lists of a table stored
    as one list (`stored_embeddings.EMBEDDING`), every one of which must hold as many as the
    least, else the columns besides the user id and the scope."""
    if not stores_list(embeddings.columns):
        return len(embeddings.columns) - len(COLUMNS["embeddings"])
    size = F.when(F.col(EMBEDDING).isNotNull(), F.size(EMBEDDING))
    found = embeddings.agg(F.min(size).alias("least"), F.max(size).alias("most"),
                           F.count_if(F.col(EMBEDDING).isNull()).alias("missing")).first()
    least = int(found["least"] or 0)
    if found["missing"] or least != int(found["most"] or 0):
        raise MediaDcrError.from_safe(UNEQUAL_WIDTHS.format(least))
    return least


@with_timer_report
@timed("compute_statistics")
def compute_statistics(output_dir: str, spark: SparkSession, config: Config,
                       remove_na_values_in_demographics: bool = False, timer_ref=None) -> Dict[str, Any]:
    paths = config.paths()
    frames = {kind: read_dataset(spark, kind, path) for kind, path in paths.items()}
    with timer_ref.nested("checks"):
        # The values read once in Arrow, before Spark counts the width of lists they may not hold.
        fault = embedding_fault(paths["embeddings"]) if "embeddings" in paths else None
        errors = check_datasets(_facts(frames, fault is None)) + ([fault] if fault else [])
    users = {kind: frame.select("user_id").where(F.col("user_id").isNotNull()).distinct()
             for kind, frame in frames.items()}
    with timer_ref.nested("unique_users"):
        original = unique_users(users)
        base = next(kind for kind in ("embeddings", "segments", "matching") if kind in users)
        considered = users[base].cache()
        filtered = unique_users({kind: users[kind].join(considered, "user_id", "left_semi") for kind in users})
    result: Dict[str, Any] = {
        "errors": errors,
        "original_number_of_unique_users": original,
        "filtered_number_of_unique_users": filtered,
        "segments_per_user_distributions": None,
        "share_of_users_per_segment_distribution": None,
        "demographics_distributions": None,
    }
    if not errors:
        with timer_ref.nested("distributions"):
            matching_users = users["matching"].withColumn("matchable", F.lit(True))
            considered_flagged = considered.join(matching_users, "user_id", "left").fillna(False, ["matchable"])
            considered_count = filtered[base]
            matchable_count = considered_flagged.where(F.col("matchable")).count()
            if "segments" in frames:
                segments = frames["segments"].where(F.col("segment").isNotNull()).join(considered, "user_id",
                                                                                        "left_semi")
                result["segments_per_user_distributions"] = segments_per_user_distributions(
                    segments, considered_flagged, considered_count, matchable_count)
                result["share_of_users_per_segment_distribution"] = share_of_users_per_segment_distribution(
                    segments, considered_count)
            if "demographics" in frames:
                result["demographics_distributions"] = demographics_distribution(
                    frames["demographics"], considered_flagged, considered_count, matchable_count,
                    remove_na_values_in_demographics)
    considered.unpersist()
    get_logger().info("Statistics over %d datasets, %d findings", len(frames), len(errors))
    return result

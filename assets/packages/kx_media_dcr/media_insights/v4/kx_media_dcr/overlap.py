"""Users present in both datasets, and the noisy overlap statistics per audience type."""
import json
import os
from typing import List, Optional, Tuple

from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from .error import MediaDcrError
from .logger import get_logger
from .timing import timed, with_timer_report
from .utils import Noise, write_parquet


def matched_users(matching: DataFrame, audiences: DataFrame) -> DataFrame:
    """(user_id, audience_type, matching_id): several matching ids of one user count once per
    audience type, with the smallest id kept."""
    joined = matching.join(audiences, "matching_id")
    return joined.groupBy("user_id", "audience_type").agg(F.min("matching_id").alias("matching_id"))


def overlap_counts(matched: DataFrame, audiences: DataFrame) -> List[Tuple[str, int, int]]:
    """(audience type, advertiser ids, matched users) per audience type, in type order. The
    advertiser size counts distinct matching ids; a row without one names nobody (countDistinct
    skips nulls, and a type holding only such rows counts 0)."""
    advertiser = {r["audience_type"]: r["n"]
                  for r in audiences.groupBy("audience_type").agg(F.countDistinct("matching_id").alias("n")).collect()}
    overlap = {r["audience_type"]: r["count"] for r in matched.groupBy("audience_type").count().collect()}
    return [(t, advertiser[t], overlap.get(t, 0)) for t in sorted(t for t in advertiser if t is not None)]


def statistics_path(overlap_path: Optional[str]) -> str:
    """The statistics table written next to the overlap by `overlap_basic`."""
    if overlap_path is None or not os.path.exists(overlap_path):
        raise MediaDcrError.from_safe("No overlap statistics available as input")
    return os.path.join(os.path.dirname(overlap_path), "overlap_statistics.parquet")


def read_statistics(ss: SparkSession, overlap_path: Optional[str]) -> list:
    """The rows of the overlap statistics, in type order."""
    return ss.read.parquet(statistics_path(overlap_path)).orderBy("audience_type").collect()


def activatable(statistics: list) -> list:
    """The statistics rows of the types whose users may be handed out: those whose published
    overlap size is above 0. A smaller overlap than the minimum is zeroed in the statistics, and
    a user list of it would reveal what the zero hides."""
    return [row for row in statistics if (row["overlap_size"] or 0) > 0]


def require_activatable(ss: SparkSession, overlap_path: Optional[str], audience_type: str) -> None:
    """Refuses a type that the statistics do not list with an overlap above 0."""
    if audience_type not in {row["audience_type"] for row in activatable(read_statistics(ss, overlap_path))}:
        raise MediaDcrError.from_safe("The overlap of the requested audience type is too small to be activated")


@with_timer_report
@timed("overlap_basic")
def overlap_basic(matching_path: str, audiences_path: str, output_dir: str, temp_dir: str, ss: SparkSession,
                  min_overlap_size_in_statistics: Optional[int] = None, add_noise: bool = True,
                  hide_absolute_values_from_insights: bool = False, timer_ref=None) -> None:
    noise = Noise(add_noise)
    threshold = min_overlap_size_in_statistics or 0
    audiences = ss.read.parquet(audiences_path)
    matched = matched_users(ss.read.parquet(matching_path), audiences)
    write_parquet(matched, temp_dir, output_dir, "overlap.parquet")
    # Noise is drawn in the order of the type texts, so one seed gives one result.
    statistics = []
    for audience_type, advertiser_count, overlap_count in overlap_counts(matched, audiences):
        advertiser_size = noise(advertiser_count)
        overlap_size = noise(overlap_count)
        statistics.append((audience_type, advertiser_size, overlap_size if overlap_size >= threshold else 0))
    table = ss.createDataFrame(statistics, "audience_type string, advertiser_size long, overlap_size long")
    write_parquet(table, temp_dir, output_dir, "overlap_statistics.parquet")
    if hide_absolute_values_from_insights:
        entries = [{"audience_type": row[0]} for row in statistics]
    else:
        entries = [{"audience_type": t, "advertiser_size": a, "overlap_size": min(o, a)} for t, a, o in statistics]
    with open(os.path.join(output_dir, "overlap.json"), "w") as overlap_file:
        json.dump({"overlap_statistics": entries}, overlap_file, indent=2)
    get_logger().info("Overlap computed for %d audience types", len(statistics))

"""Users of the publisher that the advertiser's audiences reach, and their counts per
audience type."""
import json
import os
import shutil
from typing import Dict, Optional

from pyspark.sql import SparkSession
from pyspark.sql import functions as F

from .error import MediaDcrError
from .logger import get_logger
from .minimums import MIN_AUDIENCE_SIZE
from .privacy import FigureNoise, GroupDigest, hide_below, spark_digest_columns
from .rounding import round_audience_size
from .utils import write_parquet

OVERLAP = "overlap.parquet"
OVERLAP_METADATA = "overlap.metadata.json"
OVERLAP_STATISTICS = "overlap_statistics.json"
# What the noisy count measures: the publisher users an audience type reaches.
OVERLAP_FIGURE = "overlap"


def overlap_basic(audiences_path: str, matching_path: str, output_dir: str, temp_dir: str, add_noise: bool,
                  ss: SparkSession, min_overlap_size_in_statistics: Optional[int] = None) -> Dict[str, dict]:
    """Writes "overlap.parquet" (user_id, audience_type, matching_id: one row per publisher user
    and audience type, with the smallest matching id) and "overlap.metadata.json" (per audience
    type the advertiser's distinct matching ids and the overlap's users: noisy, drawn from the
    task's secret and the overlap's members, and 0 below `min_overlap_size_in_statistics`, by
    default the minimum audience size). The secret
    is read before any work, and a computation that fails leaves nothing in the output."""
    noise = FigureNoise(add_noise)
    written = [os.path.join(output_dir, OVERLAP), os.path.join(output_dir, OVERLAP_METADATA)]
    try:
        minimum = MIN_AUDIENCE_SIZE if min_overlap_size_in_statistics is None else min_overlap_size_in_statistics
        return _overlap(audiences_path, matching_path, output_dir, temp_dir, noise, minimum, ss)
    except BaseException:
        for path in written:
            _remove(path)
        raise


def _remove(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


def _overlap(audiences_path: str, matching_path: str, output_dir: str, temp_dir: str, noise: FigureNoise,
             minimum: int, ss: SparkSession) -> Dict[str, dict]:
    audiences = ss.read.parquet(audiences_path).select("matching_id", "audience_type").where(
        F.col("audience_type").isNotNull())
    matching = ss.read.parquet(matching_path).select("user_id", "matching_id")
    overlap = (matching.join(audiences, "matching_id").groupBy("user_id", "audience_type")
               .agg(F.min("matching_id").alias("matching_id")).cache())
    # Staged under temp_dir and copied, so no working files of the writer land in the output.
    write_parquet(overlap.coalesce(1), temp_dir, output_dir, OVERLAP)
    # The advertiser's distinct matching ids per type: a repeated row or one without an id is
    # no user of the audience.
    advertiser = {r["audience_type"]: r["n"] for r in
                  audiences.groupBy("audience_type").agg(F.countDistinct("matching_id").alias("n")).collect()}
    # One row per user and type: the count and the membership digest of each type's overlap.
    matched = {r["audience_type"]: GroupDigest.from_halves(r["_digest_low"], r["_digest_high"], r["_digest_members"])
               for r in overlap.groupBy("audience_type").agg(
                   *spark_digest_columns(F.col("user_id"), noise.secret)).collect()}
    overlap.unpersist()
    entries = {}
    for audience_type in sorted(advertiser):
        group = matched.get(audience_type)
        true_count = group.members if group is not None else 0
        count = noise.count(OVERLAP_FIGURE, group, true_count) if true_count else 0
        entries[audience_type] = {"advertiser_count": advertiser[audience_type],
                                  "overlap_count": hide_below(count, minimum, 0)}
    with open(os.path.join(output_dir, OVERLAP_METADATA), "w") as target:
        json.dump({"audiences": entries}, target)
    get_logger().info("Overlap of %d audience types", len(entries))
    return entries


def overlap_statistics(output_dir: str, overlap_dir: str, hide_absolute_values_from_insights: bool) -> dict:
    """Writes "overlap_statistics.json": per audience type the rounded advertiser and overlap
    sizes, or only the types when absolute values are hidden."""
    try:
        with open(os.path.join(overlap_dir, OVERLAP_METADATA)) as source:
            audiences = json.load(source)["audiences"]
        rows = [(t, int(v["advertiser_count"]), int(v["overlap_count"])) for t, v in sorted(audiences.items())]
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        raise MediaDcrError.from_safe("The overlap has not been computed") from None
    entries = []
    for audience_type, advertiser_count, overlap_count in rows:
        entry = {"audience_type": audience_type}
        if not hide_absolute_values_from_insights:
            entry["advertiser_size"] = round_audience_size(advertiser_count)
            # The overlap's count is noisy and hidden below the minimum already.
            entry["overlap_size"] = round_audience_size(min(overlap_count, advertiser_count))
        entries.append(entry)
    result = _checked({"overlap_statistics": entries})
    with open(os.path.join(output_dir, OVERLAP_STATISTICS), "w") as target:
        json.dump(result, target)
    return result


def _checked(result: dict) -> dict:
    """The statistics as they are written; a revision that checks their form before they are
    written replaces this."""
    return result

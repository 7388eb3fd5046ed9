"""Users of the publisher that the advertiser's audiences reach, and their counts per
audience type."""
import json
import os
from typing import Dict

from pyspark.sql import SparkSession
from pyspark.sql import functions as F

from .error import MediaDcrError
from .logger import get_logger
from .rounding import round_audience_size
from .utils import Noise, write_parquet

OVERLAP = "overlap.parquet"
OVERLAP_METADATA = "overlap.metadata.json"
OVERLAP_STATISTICS = "overlap_statistics.json"


def overlap_basic(audiences_path: str, matching_path: str, output_dir: str, temp_dir: str, add_noise: bool,
                  ss: SparkSession) -> Dict[str, dict]:
    """Writes "overlap.parquet" (user_id, audience_type, matching_id: one row per publisher user
    and audience type, with the smallest matching id) and "overlap.metadata.json" (per audience
    type the advertiser's distinct matching ids and the overlap's users)."""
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
    matched = {r["audience_type"]: r["count"] for r in overlap.groupBy("audience_type").count().collect()}
    overlap.unpersist()
    # The package's noise, seeded from the computation's hash, drawn in the order of the type
    # texts so that one seed gives one result.
    noise = Noise(add_noise)
    entries = {}
    for audience_type in sorted(advertiser):
        count = noise(matched.get(audience_type, 0))
        entries[audience_type] = {"advertiser_count": advertiser[audience_type], "overlap_count": count}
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

"""Users of the publisher that the advertiser's audiences reach, and their counts per
audience type."""
import json
import os
from typing import Dict, Optional

from pyspark.sql import SparkSession
from pyspark.sql import functions as F

from .error import MediaDcrError
from .ingest import read_parquet
from .logger import get_logger
from .minimums import MIN_AUDIENCE_SIZE
from .privacy import (DROPPED_MEMBERSHIPS, FigureNoise, RequestKey, dropped_memberships, hide_below, spark_bounded,
                      spark_dropped_memberships, spark_kept_flags, spark_user_types_past_bound, upload_secret)
from .publisher_data import RECORDED, bound, read_datasets, record
from .request_keys import REQUEST_KEY, type_request_keys
from .rounding import round_audience_size
from .limits import MAX_AUDIENCE_TYPES, check_limit
from .node_failures import fail_closed
from .utils import write_parquet

OVERLAP = "overlap.parquet"
OVERLAP_METADATA = "overlap.metadata.json"
OVERLAP_STATISTICS = "overlap_statistics.json"
# Whether the overlap statistics tell the memberships the bound of types dropped: the rooms whose
# overlap reads the uploads as validated are told nowhere else, so they tell them whether or not
# absolute values are hidden (a fact of the upload and the secret alone, none of the publisher's).
STATISTICS_TELL_DROPPED = True
# What the noisy count measures: the publisher users an audience type reaches.
OVERLAP_FIGURE = "overlap"


def overlap_basic(audiences_path: str, matching_path: str, output_dir: str, temp_dir: str, add_noise: bool,
                  ss: SparkSession, min_overlap_size_in_statistics: Optional[int] = None) -> Dict[str, dict]:
    """Writes "overlap.parquet" (user_id, audience_type, matching_id: one row per publisher user
    and audience type, with the smallest matching id) and "overlap.metadata.json" (per audience
    type the advertiser's distinct matching ids, the overlap's users: noisy, drawn from the
    task's secret, the ids uploaded for the type and the matching data, and 0 below
    `min_overlap_size_in_statistics`, by default the minimum audience size; and the type's
    request key, which later computations draw the noise of the type's figures from; and the
    key of the matching data the draws are bound to; and per type the memberships the bound of
    types an id counts in dropped, `privacy.DROPPED_MEMBERSHIPS`, which the overlap statistics
    tell). An upload of more than MAX_AUDIENCE_TYPES
    types is refused before any work. The secret is read before any work, and a computation
    that fails leaves nothing in the output."""
    noise = FigureNoise(add_noise)
    minimum = MIN_AUDIENCE_SIZE if min_overlap_size_in_statistics is None else min_overlap_size_in_statistics
    with fail_closed([os.path.join(output_dir, OVERLAP), os.path.join(output_dir, OVERLAP_METADATA)]):
        return _overlap(audiences_path, matching_path, output_dir, temp_dir, noise, minimum, ss)


def _overlap(audiences_path: str, matching_path: str, output_dir: str, temp_dir: str, noise: FigureNoise,
             minimum: int, ss: SparkSession) -> Dict[str, dict]:
    # The advertiser's upload and the publisher's matching data are read as every upload is:
    # checked strictly first, Parquet as CSV.
    audiences = read_parquet(ss, audiences_path, ["matching_id", "audience_type"], "audiences").where(
        F.col("audience_type").isNotNull())
    # Every type's figures, key and metadata cost work: the number of types is bounded first.
    check_limit(audiences.select("audience_type").distinct().count(), MAX_AUDIENCE_TYPES, "audience types",
                "The advertiser's upload")
    # An id counts in at most TYPES_PER_ID of the upload's types, chosen by a keyed draw of the
    # task's secret (as the ingestion keeps them, with noise or without: the same choice again
    # keeps the same types).
    # The choice is made once, on the distinct rows held for the jobs that read it: the count of
    # the memberships it drops per type, the matching and the types' keys.
    secret = upload_secret()
    flagged = spark_kept_flags(audiences.dropDuplicates(), secret).cache()
    per_type = spark_dropped_memberships(flagged).collect()
    dropped = dropped_memberships([row["audience_type"] for row in per_type],
                                  {row["audience_type"]: int(row["dropped"]) for row in per_type})
    audiences = spark_bounded(flagged)
    matching = read_parquet(ss, matching_path, ["user_id", "matching_id"], "matching")
    # Every draw is keyed by the matching data the overlap reads, so a refresh draws afresh.
    data = read_datasets(ss, matching=matching_path)
    noise = bound(noise, data)
    # A publisher user counts in at most TYPES_PER_ID of the upload's types too, by the same
    # keyed rank over the user, however many of its matching ids the upload holds: every count
    # and every node after the overlap reads the pairs it keeps.
    pairs = (matching.join(audiences, "matching_id").groupBy("user_id", "audience_type")
             .agg(F.min("matching_id").alias("matching_id")))
    overlap = spark_user_types_past_bound(pairs, secret).cache()
    # Staged under temp_dir and copied, so no working files of the writer land in the output.
    write_parquet(overlap.coalesce(1), temp_dir, output_dir, OVERLAP)
    # The advertiser's distinct matching ids per type (a repeated row or one without an id is no
    # user of the audience) key the noise of the type: never which of them matched.
    uploads = type_request_keys(audiences, noise.secret)
    keys = {t: key for t, (key, _) in uploads.items()}
    advertiser = {t: ids for t, (_, ids) in uploads.items()}
    # One row per user and type: the count of each type's overlap.
    matched = {r["audience_type"]: r["n"] for r in overlap.groupBy("audience_type").count()
               .withColumnRenamed("count", "n").collect()}
    overlap.unpersist()
    flagged.unpersist()
    entries = {}
    for audience_type in sorted(advertiser):
        # A type that reaches nobody is drawn like any other.
        count = overlap_count(noise, keys[audience_type], matched.get(audience_type, 0))
        entries[audience_type] = {"advertiser_count": advertiser[audience_type],
                                  "overlap_count": hide_below(count, minimum, 0),
                                  REQUEST_KEY: keys[audience_type].hex()}
    with open(os.path.join(output_dir, OVERLAP_METADATA), "w") as target:
        json.dump({"audiences": entries, RECORDED: record(data), DROPPED_MEMBERSHIPS: dropped}, target)
    get_logger().info("Overlap of %d audience types", len(entries))
    return entries


def overlap_count(noise: FigureNoise, type_key: bytes, users: int) -> int:
    """The noisy count of the publisher users a type reaches, a type that reaches nobody
    included. Every decision on the size of a type's overlap is taken on this value."""
    return noise.count(OVERLAP_FIGURE, RequestKey(type_key), users)


def overlap_statistics(output_dir: str, overlap_dir: str, hide_absolute_values_from_insights: bool) -> dict:
    """Writes "overlap_statistics.json": per audience type the rounded advertiser and overlap
    sizes, and the memberships of each type the bound of types an id counts in dropped as the
    upload was read (`privacy.DROPPED_MEMBERSHIPS`, exact: the upload and the secret alone). With
    absolute values hidden the entries hold only the types, and the dropped memberships are told
    all the same: they count the requester's own upload, nothing of the publisher's data."""
    try:
        with open(os.path.join(overlap_dir, OVERLAP_METADATA)) as source:
            metadata = json.load(source)
        audiences = metadata["audiences"]
        rows = [(t, int(v["advertiser_count"]), int(v["overlap_count"])) for t, v in sorted(audiences.items())]
        dropped = {str(t): int(count) for t, count in metadata[DROPPED_MEMBERSHIPS].items()}
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        raise MediaDcrError.from_safe("The overlap has not been computed") from None
    entries = []
    for audience_type, advertiser_count, overlap_users in rows:
        entry = {"audience_type": audience_type}
        if not hide_absolute_values_from_insights:
            entry["advertiser_size"] = round_audience_size(advertiser_count)
            # The overlap's count is noisy and hidden below the minimum already.
            entry["overlap_size"] = round_audience_size(min(overlap_users, advertiser_count))
        entries.append(entry)
    result = {"overlap_statistics": entries}
    if STATISTICS_TELL_DROPPED:
        result[DROPPED_MEMBERSHIPS] = dropped
    result = _checked(result)
    with open(os.path.join(output_dir, OVERLAP_STATISTICS), "w") as target:
        json.dump(result, target)
    return result


def _checked(result: dict) -> dict:
    """The statistics as they are written; a revision that checks their form before they are
    written replaces this."""
    return result

"""Users present in both datasets, the noisy overlap statistics per audience type, and what the
overlap keeps beside it for the nodes that draw over it: the digests of the ids uploaded per
type, and those of the publisher's data behind it.

Every draw is keyed by the publisher's data that the computation reads (`PublisherData`), built
once where the data are read: each dataset's digest is one aggregation in Spark
(`privacy.spark_data_digest`), and no row reaches the driver. A node whose output feeds other
nodes' draws records the digests of the publisher's data behind that output: the overlap those
of the matching data, the training data those of every dataset it was built from, the scores
those of the training data. A node that reads such an output binds its draws to the recorded
digests, so a figure that two nodes draw (a seed's size, an exclusion size) is drawn from one
secret by both, and a refresh of any dataset behind it draws afresh everywhere.
"""
import json
import os
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from .error import MediaDcrError
from .group_keys import PUBLISHER_REQUEST, publisher_key, type_key, upload_entry  # noqa: F401
from .logger import get_logger
from .ingest import check_audience_types
from .node_failures import fail_closed
from .privacy import (DataDigest, FigureNoise, GroupDigest, PublisherData, clip_count, digests_entry,
                      spark_data_digest, spark_digest_columns, spark_user_types_past_bound, upload_secret)
from .privacy import digests_from_entry as recorded_digests
from .timing import timed, with_timer_report
from .utils import write_parquet

# The names of the published overlap figures.
ADVERTISER_FIGURE = "overlap.advertiser_size"
OVERLAP_FIGURE = "overlap"
# The digests of the ids uploaded per audience type, kept beside the overlap for the nodes
# that publish other figures of the types.
UPLOADS_FILE = "audience_type_uploads.json"
# The file beside a node's output that records the digests of the publisher's data behind it.
DATA_FILE = "publisher_data.json"
UNAVAILABLE = "The digests of the publisher's data behind the input are not available"
# The most bytes a file of recorded digests may hold: one entry per dataset read.
MAX_DATA_FILE = 1 << 16


def spark_digests(frames: Mapping[str, Any]) -> Dict[str, DataDigest]:
    """{dataset name: digest} of Spark data frames, one aggregation each."""
    return {name: spark_data_digest(frame) for name, frame in sorted(frames.items())}


def publisher_data(digests: Mapping[str, DataDigest]) -> PublisherData:
    return PublisherData(**dict(digests))


def digests_from_entry(entry: Optional[Mapping[str, Any]], required: Sequence[str] = ()) -> Dict[str, DataDigest]:
    """The digests `digests_entry` kept, naming at least the datasets `required`; a safe error
    where they are missing or malformed, so that no node draws without them. The record is
    read exactly as `digests_entry` writes it: a non-empty object of dataset names, each an
    object of exactly "total" (the digits of a number below 2**64) and "rows" (a whole number
    of at least 0). Anything else (a dataset left out, a sign, a fraction, a truth value, a
    number out of range, another key) is refused rather than read as some or no digest: a
    draw keyed by a digest that is not the data's would not draw afresh when they change."""
    if not isinstance(entry, Mapping) or not entry or any(name not in entry for name in required):
        raise MediaDcrError.from_safe(UNAVAILABLE)
    for name, record in entry.items():
        if not (isinstance(name, str) and name and isinstance(record, Mapping) and set(record) == {"total", "rows"}
                and _is_total(record["total"]) and _is_rows(record["rows"])):
            raise MediaDcrError.from_safe(UNAVAILABLE)
    digests = recorded_digests(entry)
    if digests is None:
        raise MediaDcrError.from_safe(UNAVAILABLE)
    return digests


def _is_total(value: Any) -> bool:
    return (isinstance(value, str) and 0 < len(value) <= 20 and value.isascii() and value.isdigit()
            and int(value) < 1 << 64)


def _is_rows(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def write_digests(output_dir: str, digests: Mapping[str, DataDigest]) -> str:
    path = os.path.join(output_dir, DATA_FILE)
    with open(path, "w") as data_file:
        json.dump(digests_entry(digests), data_file)
    return path


def read_digests(node_dir: str, required: Sequence[str] = ()) -> Dict[str, DataDigest]:
    """The digests recorded in a node's output folder (`write_digests`), naming at least the
    datasets `required`."""
    path = os.path.join(node_dir, DATA_FILE)
    if not os.path.isfile(path):
        raise MediaDcrError.from_safe(UNAVAILABLE)
    with open(path, "rb") as data_file:
        text = data_file.read(MAX_DATA_FILE + 1)
    try:
        if len(text) > MAX_DATA_FILE:
            raise ValueError("too long")
        entry = json.loads(text.decode("utf-8"))
    except (ValueError, RecursionError):
        raise MediaDcrError.from_safe(UNAVAILABLE) from None
    return digests_from_entry(entry, required)


def upload_from_entry(entry) -> GroupDigest:
    """The digest `upload_entry` kept; a safe error when it is missing or malformed."""
    try:
        return GroupDigest(int(entry["total"]), int(entry["members"]))
    except (TypeError, KeyError, ValueError):
        raise MediaDcrError.from_safe("The audience types' uploads are not available") from None


def read_uploads(overlap_path: Optional[str]) -> Dict[str, GroupDigest]:
    """{audience type: digest of its uploaded ids} kept by `overlap_basic` beside the overlap."""
    path = os.path.join(os.path.dirname(statistics_path(overlap_path)), UPLOADS_FILE)
    if not os.path.exists(path):
        raise MediaDcrError.from_safe("The audience types' uploads are not available")
    with open(path) as uploads_file:
        return {t: upload_from_entry(entry) for t, entry in json.load(uploads_file).items()}


def grouped_counts(frame: DataFrame, key: Sequence[str], counted: str) -> Dict[tuple, int]:
    """key values -> count of the group's distinct `counted` values, in key order, from one
    aggregation; a missing member names nobody."""
    rows = (frame.select(*key, counted).where(F.col(counted).isNotNull()).distinct()
            .groupBy(*key).agg(F.count(F.lit(1)).alias("_members")).collect())
    counts = {tuple(row[k] for k in key): int(row["_members"]) for row in rows}
    return dict(sorted(counts.items(), key=lambda item: tuple("" if v is None else str(v) for v in item[0])))


def matched_users(matching: DataFrame, audiences: DataFrame, secret: bytes) -> DataFrame:
    """(user_id, audience_type, matching_id): several matching ids of one user count once per
    audience type, with the smallest id kept, and one user counts in at most TYPES_PER_ID of
    the upload's types (`privacy.spark_user_types_past_bound`, keyed with `secret`), however
    many of its ids the upload holds: every node after the overlap reads these pairs."""
    joined = matching.join(audiences, "matching_id")
    pairs = joined.groupBy("user_id", "audience_type").agg(F.min("matching_id").alias("matching_id"))
    return spark_user_types_past_bound(pairs, secret)


def grouped_digests(frame: DataFrame, key: Sequence[str], counted: str, secret: bytes) -> Dict[tuple, GroupDigest]:
    """key values -> digest of the group's distinct `counted` values (its `members` is the exact
    count), in key order, from one aggregation over the distinct (key, member) rows; a missing
    member names nobody."""
    pairs = frame.select(*key, counted).where(F.col(counted).isNotNull()).distinct()
    rows = pairs.groupBy(*key).agg(*spark_digest_columns(F.col(counted), secret)).collect()
    digests = {tuple(row[k] for k in key): GroupDigest.from_halves(row["_digest_low"], row["_digest_high"],
                                                                  row["_digest_members"]) for row in rows}
    return dict(sorted(digests.items(), key=lambda item: tuple("" if v is None else str(v) for v in item[0])))


def overlap_counts(matched: DataFrame, audiences: DataFrame, secret: bytes) -> List[Tuple[str, GroupDigest, GroupDigest]]:
    """(audience type, digest of its advertiser ids, digest of its matched users) per audience
    type, in type order; a digest's `members` is the exact count. The advertiser size counts
    distinct matching ids (a row without one names nobody, and a type holding only such rows
    counts 0); a type without matched users gets the empty digest."""
    types = sorted(r["audience_type"] for r in audiences.select("audience_type").distinct().collect()
                   if r["audience_type"] is not None)
    advertiser = grouped_digests(audiences, ["audience_type"], "matching_id", secret)
    overlap = grouped_digests(matched, ["audience_type"], "user_id", secret)
    empty = GroupDigest(0, 0)
    return [(t, advertiser.get((t,), empty), overlap.get((t,), empty)) for t in types]


def published_sizes(noise: FigureNoise, audience_type: str, advertiser: GroupDigest, overlap: GroupDigest,
                    minimum: int) -> Tuple[int, int]:
    """(advertiser size, overlap size) as published: each with its own figure's noise drawn for
    the type's key (the digest of its uploaded ids and `advertiser`; never its name, nor which
    of them matched), 0 below the minimum, and the overlap never above the advertiser size that
    contains it. An empty group is drawn like any other: a type that reaches nobody must not be
    told apart from one that reaches one user by a 0 that no draw could have given."""
    key = type_key(advertiser, audience_type)
    sizes = []
    for figure, group in ((ADVERTISER_FIGURE, advertiser), (OVERLAP_FIGURE, overlap)):
        size = noise.count(figure, key, group.members)
        sizes.append(size if size >= minimum else 0)
    return sizes[0], clip_count(sizes[1], sizes[0])


def overlap_data(overlap_path: Optional[str]) -> dict:
    """The digests of the publisher's data behind the overlap (its matching data), which
    `overlap_basic` records beside it: every draw over the overlap is keyed by them."""
    return read_digests(os.path.dirname(statistics_path(overlap_path)), required=("matching",))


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


# The smallest published overlap whose users are handed out.
MIN_LIST_SIZE = 150


def require_activatable(ss: SparkSession, overlap_path: Optional[str], audience_type: str) -> None:
    """Refuses a type that the statistics do not list with a published (noisy) overlap of at
    least MIN_LIST_SIZE."""
    if audience_type not in {row["audience_type"] for row in read_statistics(ss, overlap_path)
                             if (row["overlap_size"] or 0) >= MIN_LIST_SIZE}:
        raise MediaDcrError.from_safe("The overlap of the requested audience type is too small to be activated")


@with_timer_report
@timed("overlap_basic")
def overlap_basic(matching_path: str, audiences_path: str, output_dir: str, temp_dir: str, ss: SparkSession,
                  min_overlap_size_in_statistics: Optional[int] = None, add_noise: bool = True,
                  hide_absolute_values_from_insights: bool = False, timer_ref=None) -> None:
    # The secret is read first: without it nothing is written. The draws are keyed by the
    # matching data too, whose digest is recorded beside the overlap for the nodes that draw
    # over it. An upload of more than MAX_AUDIENCE_TYPES types is refused before any work.
    # Which types a user of many matching ids keeps is drawn from the task's secret, with noise
    # or without, as the ingestion draws an id's.
    FigureNoise(add_noise)
    secret = upload_secret()
    threshold = min_overlap_size_in_statistics or 0
    audiences = ss.read.parquet(audiences_path)
    check_audience_types(audiences)
    matching = ss.read.parquet(matching_path)
    with timer_ref.nested("publisher_data"):
        digests = spark_digests({"matching": matching})
    noise = FigureNoise(add_noise, data=publisher_data(digests))
    names = ["overlap.parquet", DATA_FILE, UPLOADS_FILE, "overlap_statistics.parquet", "overlap.json"]
    with fail_closed([os.path.join(output_dir, name) for name in names]):
        write_parquet(matched_users(matching, audiences, secret), temp_dir, output_dir, "overlap.parquet")
        write_digests(output_dir, digests)
        matched = ss.read.parquet(os.path.join(output_dir, "overlap.parquet"))
        counts = overlap_counts(matched, audiences, noise.secret)
        statistics = [(t, *published_sizes(noise, t, advertiser, overlap, threshold))
                      for t, advertiser, overlap in counts]
        with open(os.path.join(output_dir, UPLOADS_FILE), "w") as uploads_file:
            json.dump({t: upload_entry(advertiser) for t, advertiser, _ in counts}, uploads_file)
        table = ss.createDataFrame(statistics, "audience_type string, advertiser_size long, overlap_size long")
        write_parquet(table, temp_dir, output_dir, "overlap_statistics.parquet")
        if hide_absolute_values_from_insights:
            entries = [{"audience_type": row[0]} for row in statistics]
        else:
            entries = [{"audience_type": t, "advertiser_size": a, "overlap_size": o} for t, a, o in statistics]
        with open(os.path.join(output_dir, "overlap.json"), "w") as overlap_file:
            json.dump({"overlap_statistics": entries}, overlap_file, indent=2)
    get_logger().info("Overlap computed for %d audience types", len(statistics))

"""Users and their attributes: which users an audience holds, after its filters and its
combinations with other audiences. Filter values reach Spark as literals, never as SQL text."""
import json
import math
import os
from typing import Dict, List, Optional

from pyspark.sql import Column, DataFrame, SparkSession
from pyspark.sql import functions as F

from .audience import ALL_PUBLISHER_USERS, Audience, AudienceFilters, RequestedAudience
from .error import MediaDcrError
from .publisher_data import RECORDED, record

# Attribute names of filters: the segments dataset gives "interest", the demographics
# dataset "age" and "gender".
SEGMENT_ATTRIBUTE = "interest"
DEMOGRAPHIC_ATTRIBUTES = ("age", "gender")
SCORED_USERS = "scored_users.parquet"
# Beside the scored users: the id of the seed audience they were scored for.
SCORED_SEED = "scored_seed.json"
# Beside an audience user list: its target's id and its size.
USERS_METADATA = "users.metadata.json"


def _present(path: Optional[str]) -> bool:
    return path is not None and os.path.exists(path)


def user_attributes(ss: SparkSession, segments_path: Optional[str], demographics_path: Optional[str]) -> DataFrame:
    """(user_id, attribute, value) of every known attribute value of every user."""
    parts = []
    if _present(segments_path):
        segments = ss.read.parquet(segments_path)
        parts.append(segments.select("user_id", F.lit(SEGMENT_ATTRIBUTE).alias("attribute"),
                                     F.col("segment").cast("string").alias("value")))
    if _present(demographics_path):
        demographics = ss.read.parquet(demographics_path)
        for name in DEMOGRAPHIC_ATTRIBUTES:
            if name in demographics.columns:
                parts.append(demographics.select("user_id", F.lit(name).alias("attribute"),
                                                 F.col(name).cast("string").alias("value")))
    if not parts:
        return ss.createDataFrame([], "user_id string, attribute string, value string")
    frame = parts[0]
    for part in parts[1:]:
        frame = frame.unionByName(part)
    return frame.where(F.col("value").isNotNull() & (F.col("value") != "")).distinct()


def _condition(values: Column, operator: str, wanted: List[str]) -> Column:
    wanted_array = F.array(*[F.lit(v) for v in sorted(set(wanted))]).cast("array<string>")
    common = F.size(F.array_intersect(values, wanted_array))
    if operator == "contains_any_of":
        return common > 0
    if operator == "contains_none_of":
        return common == 0
    if operator == "contains_all_of":
        return common == len(set(wanted))
    if operator == "empty":
        return F.size(values) == 0
    return F.size(values) > 0


def apply_filters(users: DataFrame, filters: Optional[AudienceFilters], attributes: DataFrame) -> DataFrame:
    """The users (one column, user_id) that meet the filters; no filters keep every user."""
    if filters is None or not filters.filters:
        return users
    names = sorted({f.attribute for f in filters.filters})
    unknown = [n for n in names if n != SEGMENT_ATTRIBUTE and n not in DEMOGRAPHIC_ATTRIBUTES]
    if unknown:
        raise MediaDcrError.from_safe("Audience filters refer to an unknown attribute")
    # The pivoted columns get positional names, so no attribute text is ever parsed as a name.
    column = {name: f"attribute_{i}" for i, name in enumerate(names)}
    per_user = (attributes.where(F.col("attribute").isin(names))
                .groupBy("user_id").pivot("attribute", names).agg(F.collect_set("value"))
                .toDF("user_id", *[column[n] for n in names]))
    frame = users.join(per_user, "user_id", "left")
    empty = F.array().cast("array<string>")
    conditions = [_condition(F.coalesce(F.col(column[f.attribute]), empty), f.operator, f.values)
                  for f in filters.filters]
    combined = conditions[0]
    for condition in conditions[1:]:
        combined = (combined & condition) if filters.boolean_op == "and" else (combined | condition)
    return frame.where(combined).select("user_id")


def lookalike_users(seed: DataFrame, audience: Audience, scored: Optional[DataFrame],
                    scored_seed_ref: Optional[str] = None) -> DataFrame:
    """The best scored users, `reach` percent of the candidates: every scored user, less the
    seed users when the audience leaves them out."""
    if scored is None:
        raise MediaDcrError.from_safe("Lookalike audiences need the scored users of their seed audience")
    if scored_seed_ref is None or audience.source_ref != scored_seed_ref:
        raise MediaDcrError.from_safe("A lookalike audience must have as its source the seed audience "
                                      "the users were scored for")
    candidates = scored.select("user_id", "score")
    if audience.exclude_seed_audience:
        candidates = candidates.join(seed, "user_id", "left_anti")
    size = math.ceil(candidates.count() * audience.reach / 100)
    return candidates.orderBy(F.col("score").desc(), F.col("user_id")).limit(size).select("user_id")


def scored_seed_users(scored: DataFrame) -> DataFrame:
    """The seed users among the scored users (one column, user_id)."""
    return scored.where(F.col("is_seed")).select("user_id").distinct()


def release(frame: DataFrame) -> None:
    """Frees the blocks that a local checkpoint of `frame` holds. Spark offers no public call
    for this; where its internals differ, the blocks stay until the session ends."""
    try:
        frame._jdf.queryExecution().analyzed().rdd().unpersist(False)
    except Exception:  # noqa: BLE001 - freeing early is an optimisation only
        pass


def audience_users(requested: RequestedAudience, overlap: DataFrame, all_users: DataFrame, attributes: DataFrame,
                   scored: Optional[DataFrame] = None, scored_seed_ref: Optional[str] = None) -> DataFrame:
    """The distinct users of the requested audience; each dependency is built once, before
    the audiences that use it, and held as data (a local checkpoint), so an audience that
    refers to others several times never copies their plans. The result is checkpointed
    too: `release` it once it is used."""
    built: Dict[str, DataFrame] = {ALL_PUBLISHER_USERS: all_users.select("user_id").distinct()}
    held: Dict[str, DataFrame] = {}
    try:
        for audience in requested.order:
            if audience.kind == "advertiser":
                users = overlap.where(F.col("audience_type") == F.lit(audience.audience_type)).select("user_id").distinct()
            elif audience.kind == "lookalike":
                # A seed that the request does not build is the one the users were scored for.
                seed = built.get(audience.source_ref)
                if seed is None and scored is not None:
                    seed = scored_seed_users(scored)
                users = lookalike_users(seed, audience, scored, scored_seed_ref)
            else:
                users = apply_filters(built[audience.source_ref], audience.filters, attributes)
                for combinator in audience.combine:
                    other = apply_filters(built[combinator.source_ref], combinator.filters, attributes)
                    if combinator.operator == "intersect":
                        users = users.intersect(other)
                    elif combinator.operator == "union":
                        users = users.union(other).distinct()
                    else:
                        users = users.subtract(other)
            users = users.localCheckpoint(eager=True)
            held[audience.id] = built[audience.id] = users
        return held.pop(requested.target_ref)
    finally:
        for frame in held.values():
            release(frame)


def read_scored_users(ss: SparkSession, scored_users_dir: Optional[str]) -> Optional[DataFrame]:
    if scored_users_dir is None:
        return None
    path = os.path.join(scored_users_dir, SCORED_USERS)
    return ss.read.parquet(path) if os.path.exists(path) else None


def read_scored_seed_ref(scored_users_dir: Optional[str]) -> Optional[str]:
    """The id of the seed audience the users in `scored_users_dir` were scored for, if recorded."""
    if scored_users_dir is None:
        return None
    try:
        with open(os.path.join(scored_users_dir, SCORED_SEED), encoding="utf-8") as source:
            record = json.load(source)
    except (OSError, ValueError):
        return None
    target_ref = record.get("target_ref") if isinstance(record, dict) else None
    return target_ref if isinstance(target_ref, str) else None


def record_scored_seed(seed_audience_path: str, output_dir: str, seed_key: Optional[bytes] = None,
                       data=None) -> None:
    """Notes beside the scored users the id of their seed audience, taken from the metadata of
    its user list (without that metadata no id is noted and no lookalike uses the scores), the
    key of the seed list's request, which the figures of the scores draw their noise from, and
    the key of the publisher's data those draws are bound to."""
    try:
        with open(os.path.join(os.path.dirname(seed_audience_path), USERS_METADATA), encoding="utf-8") as source:
            metadata = json.load(source)
    except (OSError, ValueError):
        metadata = None
    target_ref = metadata.get("target_ref") if isinstance(metadata, dict) else None
    if isinstance(target_ref, str) or seed_key is not None:
        recorded = {"target_ref": target_ref if isinstance(target_ref, str) else None,
                    "request_key": None if seed_key is None else seed_key.hex()}
        if data is not None:
            recorded[RECORDED] = record(data)
        with open(os.path.join(output_dir, SCORED_SEED), "w", encoding="utf-8") as target:
            json.dump(recorded, target)

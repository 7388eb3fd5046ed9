"""Users and their attributes: which users an audience holds, after its filters and its
combinations with other audiences. Filter values reach Spark as literals, never as SQL text."""
import contextlib
import json
import os
import shutil
import tempfile
from typing import Dict, Iterator, List, Optional

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
from pyspark.sql import Column, DataFrame, SparkSession
from pyspark.sql import functions as F

from .audience import ALL_PUBLISHER_USERS, Audience, AudienceFilters, RequestedAudience
from .error import MediaDcrError
from .privacy import FigureNoise, rank_users, reach_count
from .publisher_data import RECORDED, bound, read_recorded, record
from .request_keys import KEY_MISSING, read_key
from .parquet_check import check_upload, read_upload, upload_files

# Attribute names of filters: the segments dataset gives "interest", the demographics
# dataset "age" and "gender".
SEGMENT_ATTRIBUTE = "interest"
DEMOGRAPHIC_ATTRIBUTES = ("age", "gender")
SCORED_USERS = "scored_users.parquet"
# Beside the scored users: the id of the seed audience they were scored for.
SCORED_SEED = "scored_seed.json"
# Beside an audience user list: its target's id and its size.
USERS_METADATA = "users.metadata.json"
# The purpose of the ranking of one scoring's users: its lookalike statistics and its lookalike
# lists rank them alike (`scored_ranking`), and a lookalike list takes its users by "rank".
LOOKALIKE_RANKING = "lookalike"
RANK = "rank"


def _present(path: Optional[str]) -> bool:
    return path is not None and os.path.exists(path)


UNKNOWN_ATTRIBUTE = "Audience filters refer to an unknown attribute"


def schema_attributes(segments_path: Optional[str], demographics_path: Optional[str]) -> List[str]:
    """The attributes the publisher's data hold, read from the datasets' schemas alone (no Spark
    work): "interest" where the segments dataset is there, "age" and "gender" where the
    demographics dataset holds them."""
    import pyarrow.dataset as ds

    known = [SEGMENT_ATTRIBUTE] if _present(segments_path) else []
    if _present(demographics_path):
        # The part files as every reader of an upload takes them (`upload_files`: no link).
        columns = ds.dataset(upload_files(demographics_path, "demographics"), format="parquet").schema.names
        known += [name for name in DEMOGRAPHIC_ATTRIBUTES if name in columns]
    return known


def check_filter_attributes(requested: RequestedAudience, segments_path: Optional[str],
                            demographics_path: Optional[str]) -> None:
    """Refuses, before any Spark work, a request whose audiences to build filter on an attribute
    the publisher's data do not hold."""
    known = schema_attributes(segments_path, demographics_path)
    for audience in requested.order:
        for block in [audience.filters] + [combinator.filters for combinator in audience.combine]:
            if block is not None and any(f.attribute not in known for f in block.filters):
                raise MediaDcrError.from_safe(UNKNOWN_ATTRIBUTE)


def user_attributes(ss: SparkSession, segments_path: Optional[str], demographics_path: Optional[str]) -> DataFrame:
    """(user_id, attribute, value) of every known attribute value of every user."""
    parts = []
    # The publisher's uploads are checked as every upload is before any is read.
    check_upload(segments_path, "segments", ["user_id", "segment"])
    check_upload(demographics_path, "demographics", ["user_id"], optional=DEMOGRAPHIC_ATTRIBUTES)
    if _present(segments_path):
        segments = read_upload(ss, segments_path, "segments")
        parts.append(segments.select("user_id", F.lit(SEGMENT_ATTRIBUTE).alias("attribute"),
                                     F.col("segment").cast("string").alias("value")))
    if _present(demographics_path):
        demographics = read_upload(ss, demographics_path, "demographics")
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


def _balanced(conditions: List[Column], operator: str) -> Column:
    """The conditions joined by `operator` as a balanced tree: an expression as deep as the
    logarithm of their number, which Spark analyses and evaluates without deep recursion."""
    while len(conditions) > 1:
        pairs = [conditions[i:i + 2] for i in range(0, len(conditions), 2)]
        conditions = [(pair[0] & pair[1] if operator == "and" else pair[0] | pair[1]) if len(pair) == 2 else pair[0]
                      for pair in pairs]
    return conditions[0]


def _condition(values: Column, operator: str, wanted: List[str]) -> Column:
    """Whether a user's values of an attribute (`values`, an array) meet one filter: a test of
    each wanted value, joined as a balanced tree (no value wanted: "contains_any_of" holds for
    nobody, "contains_none_of" and "contains_all_of" for everyone)."""
    if operator == "empty":
        return F.size(values) == 0
    if operator == "not_empty":
        return F.size(values) > 0
    tests = [F.array_contains(values, F.lit(v)) for v in sorted(set(wanted))]
    if operator == "contains_all_of":
        return _balanced(tests, "and") if tests else F.lit(True)
    held = _balanced(tests, "or") if tests else F.lit(False)
    return held if operator == "contains_any_of" else ~held


# Every attribute a filter may name, in the order of their positional columns.
ATTRIBUTES = (SEGMENT_ATTRIBUTE,) + DEMOGRAPHIC_ATTRIBUTES


class AttributeTable:
    """Per user, the set of values of each attribute (one column per attribute, named by its
    position, so no attribute text is ever parsed as a name), built once for every filter of a
    request and held as data. `release` frees it."""

    def __init__(self, attributes: DataFrame):
        self._attributes = attributes
        self._table: Optional[DataFrame] = None

    def column(self, name: str) -> Column:
        return F.col(f"attribute_{ATTRIBUTES.index(name)}")

    def table(self) -> DataFrame:
        if self._table is None:
            per_user = (self._attributes.where(F.col("attribute").isin(list(ATTRIBUTES)))
                        .groupBy("user_id").pivot("attribute", list(ATTRIBUTES)).agg(F.collect_set("value"))
                        .toDF("user_id", *[f"attribute_{i}" for i in range(len(ATTRIBUTES))]))
            self._table = per_user.localCheckpoint(eager=True)
        return self._table

    def release(self) -> None:
        if self._table is not None:
            release(self._table)
            self._table = None


def filter_condition(filters: Optional[AudienceFilters], table: AttributeTable) -> Optional[Column]:
    """The condition a block of filters puts on the columns of `table`; None for no filters."""
    if filters is None or not filters.filters:
        return None
    if any(f.attribute not in ATTRIBUTES for f in filters.filters):
        raise MediaDcrError.from_safe(UNKNOWN_ATTRIBUTE)
    empty = F.array().cast("array<string>")
    conditions = [_condition(F.coalesce(table.column(f.attribute), empty), f.operator, f.values)
                  for f in filters.filters]
    return _balanced(conditions, filters.boolean_op)


def apply_filters(users: DataFrame, filters: Optional[AudienceFilters], attributes) -> DataFrame:
    """The users (one column, user_id) that meet the filters; no filters keep every user.
    `attributes` is the request's `AttributeTable` (or the attribute rows, for one block)."""
    table = attributes if isinstance(attributes, AttributeTable) else AttributeTable(attributes)
    condition = filter_condition(filters, table)
    if condition is None:
        return users
    return users.join(table.table(), "user_id", "left").where(condition).select("user_id")


def lookalike_users(seed: DataFrame, audience: Audience, scored: Optional[DataFrame],
                    scored_seed_ref: Optional[str] = None) -> DataFrame:
    """The best scored users, `reach` percent of the candidates: every scored user, less the
    seed users when the audience leaves them out, as many as the reach selects of them
    (`privacy.reach_count`, the rule of every cut of a ranking at a reach)."""
    if scored is None:
        raise MediaDcrError.from_safe("Lookalike audiences need the scored users of their seed audience")
    if scored_seed_ref is None or audience.source_ref != scored_seed_ref:
        raise MediaDcrError.from_safe("A lookalike audience must have as its source the seed audience "
                                      "the users were scored for")
    if RANK not in scored.columns:
        raise MediaDcrError.from_safe(KEY_MISSING)
    candidates = scored.select("user_id", RANK)
    if audience.exclude_seed_audience:
        candidates = candidates.join(seed, "user_id", "left_anti")
    size = reach_count(audience.reach, candidates.count())
    # The scoring's ranking: users of equal score in its keyed tie order, never by id.
    return candidates.orderBy(F.col(RANK)).limit(size).select("user_id")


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
    attributes = AttributeTable(attributes)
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
                users = _combined(audience, built, attributes)
            users = users.localCheckpoint(eager=True)
            held[audience.id] = built[audience.id] = users
        return held.pop(requested.target_ref)
    finally:
        for frame in held.values():
            release(frame)
        attributes.release()


# How one combination moves a user's membership, by the code 2 * operator + whether the user is
# in the combined audience (operators: 0 intersect, 1 union, 2 diff): kept as it was, set, or
# cleared.
_KEPT_CODES = (1, 2, 4)
_SET_CODE = 3
_OPERATOR_CODES = {"intersect": 0, "union": 1, "diff": 2}


def _union_balanced(frames: List[DataFrame]) -> DataFrame:
    """The rows of every frame (all of one schema), united pairwise so the plan stays shallow."""
    while len(frames) > 1:
        frames = [frames[i].unionByName(frames[i + 1]) if i + 1 < len(frames) else frames[i]
                  for i in range(0, len(frames), 2)]
    return frames[0]


def _combined(audience: Audience, built: Dict[str, DataFrame], attributes: AttributeTable) -> DataFrame:
    """The users of a rule-based audience: its source filtered, then each combination in turn,
    evaluated in one pass over the users of the audiences it reads. Each such user carries the
    set of those audiences it is in; its membership starts as whether it is in the source and
    meets the source's filters, and each combination in turn keeps, sets or clears it (a fold
    over an array, whose plan does not grow with the combinations), so the work grows linearly
    with the users and the combinations."""
    if not audience.combine:
        return apply_filters(built[audience.source_ref], audience.filters, attributes)
    refs = list(dict.fromkeys([audience.source_ref] + [c.source_ref for c in audience.combine]))
    position = {ref: k for k, ref in enumerate(refs)}
    tagged = _union_balanced([built[ref].select("user_id", F.lit(k).alias("_audience")) for k, ref in enumerate(refs)])
    users = tagged.groupBy("user_id").agg(F.collect_set("_audience").alias("_audiences"))
    blocks = [audience.filters] + [c.filters for c in audience.combine]
    if any(block is not None and block.filters for block in blocks):
        users = users.join(attributes.table(), "user_id", "left")

    def member(ref: str, filters: Optional[AudienceFilters]) -> Column:
        inside = F.array_contains(F.col("_audiences"), position[ref])
        condition = filter_condition(filters, attributes)
        return inside if condition is None else inside & condition

    codes = F.array(*[F.lit(2 * _OPERATOR_CODES[c.operator]) + member(c.source_ref, c.filters).cast("int")
                      for c in audience.combine])
    kept = F.aggregate(codes, member(audience.source_ref, audience.filters),
                       lambda inside, code: F.when(code.isin(*_KEPT_CODES), inside).otherwise(code == _SET_CODE))
    return users.where(kept).select("user_id")


def scored_ranking(scores, user_ids, noise: FigureNoise, seed_key: Optional[bytes]) -> np.ndarray:
    """The positions of one scoring's users ranked best first, users of equal score in the keyed
    tie order of the privacy module, drawn from the secret bound to the publisher's data the
    scoring read (`noise`) and the seed list's request: a reach that cuts a block of tied users
    keeps a part of it drawn afresh for every upload, never the first ids or rows."""
    return rank_users(scores, user_ids, noise.secret, seed_key, LOOKALIKE_RANKING)


@contextlib.contextmanager
def ranked_scored_users(ss: SparkSession, scored_users_dir: Optional[str], temp_dir: str,
                        noise: FigureNoise) -> Iterator[Optional[DataFrame]]:
    """The scored users in `scored_users_dir` (user_id, is_seed) with their place in the
    scoring's ranking ("rank", 0 the best; `scored_ranking`, keyed by the seed list's request the
    scoring recorded), staged under `temp_dir` for the time of the block; None where nothing was
    scored. Scores without the recorded key and data get no rank: their ties cannot be drawn,
    and a lookalike of them is refused."""
    path = None if scored_users_dir is None else os.path.join(scored_users_dir, SCORED_USERS)
    if path is None or not os.path.exists(path):
        yield None
        return
    recorded = os.path.join(scored_users_dir, SCORED_SEED)
    seed_key, data = read_key(recorded), read_recorded(recorded)
    if seed_key is None or data is None:
        # No rank: a lookalike of these scores is refused (`lookalike_users`).
        yield ss.read.parquet(path)
        return
    try:
        table = pq.read_table(path, columns=["user_id", "score", "is_seed"])
        scores = np.asarray(table.column("score").to_numpy(zero_copy_only=False), dtype=float)
        users = table.column("user_id").to_numpy(zero_copy_only=False)
    except (OSError, KeyError, ValueError, TypeError, pa.ArrowException):
        raise MediaDcrError.from_safe("The scored users hold no usable scores") from None
    ranks = np.empty(len(scores), dtype=np.int64)
    ranks[scored_ranking(scores, users, bound(noise, data), seed_key)] = np.arange(len(scores))
    os.makedirs(temp_dir, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="ranked_scores_", dir=temp_dir)
    try:
        staged = os.path.join(folder, SCORED_USERS)
        pq.write_table(table.select(["user_id", "is_seed"]).append_column(RANK, pa.array(ranks)), staged)
        yield ss.read.parquet(staged)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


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

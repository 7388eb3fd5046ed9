"""Noise and minimums for every figure a computation publishes that is derived from user counts.

One rule serves every computation:
- The noise of a figure is drawn from the task's secret (RESULT_HASH_HASH), the figure's name
  and the key of the group it describes as the requester defined it (`RequestKey`): a digest
  of the ids uploaded for the audience type, or of a list's definition, with the group's own
  key parts. Which of the uploaded users matched never steers a draw, so two figures that are
  equal tell nothing about whether a user is in the publisher's data. Two figures never share
  a draw, and an exact re-upload publishes the same values.
- A set of ids is summarised, order free, by the sum of a keyed hash of each distinct id and
  the count of ids (`GroupDigest`). The key comes from the secret, so nobody can choose ids
  whose hashes collide.
- Every draw is also keyed by the publisher's data that the computation reads
  (`PublisherData`: an order-free digest of each dataset's rows, `DataDigest`). The noise,
  the folds and every training choice come from the secret bound to that digest
  (`bind_data`, `FigureNoise(data=...)`), so a refresh of the publisher's data draws afresh
  for every figure: the same draw never serves a count before and after a user left, whose
  difference would be exact. A publication of the same rows again, in any order, binds the
  same secret and publishes the same values. Members' hashes (the digests of uploads) stay
  keyed by the task's secret alone, so the keys one node records for the next do not move.
- Every count is drawn, a count of nobody included: a group of the publisher's data (a
  segment, a demographic value, a type's overlap, a list) is published from its draw whether
  or not a matched user is in it, and every decision on it is taken on that draw. A group of
  nobody that never showed, beside a group of one that shows now and then, would tell that
  its one user is a member.
- Every decision on a count (a model, an offer, a list, a row shown) is taken on its noisy
  value.
- Every random choice of training and evaluation (balancing and nearest-neighbour samples,
  library seeds, folds, tie-breaks) is drawn from the secret and the request key of the
  audience it serves (`training_seed`, `training_rng`), never from a constant, a type's
  position or the users that matched: an exact re-upload reproduces every model figure, and an
  upload that adds one id retrains afresh whether or not that id matched.
- A computation that adds noise fails closed without a well-formed secret: noise drawn from
  anything a reader of this package could replay protects nothing.
- Users of equal score are ranked in one keyed order (`tie_order`): a hash of each user's id
  keyed with a draw from the secret bound to the publisher's data, the request key of the
  audience, the scope and the purpose of the ranking. Every ranking (a list, a point per
  reach, a curve, an offer, any cut of ranked users) takes its order from `ranked_order`, best
  first and ties by those keys, never from the order of the rows or of the ids: a block of
  users tied at one score is cut at a place drawn afresh for every upload, so whether one more
  training row split the block tells nothing.
- A rate of a model's quality (a curve's point, an area under it, a Jaccard score) is a share of
  held-out users: one user more or fewer among n moves it by up to 1 / n, and a rate of exactly
  0 or 1 (an audience the features separate) has no sampling spread to hide that move. Rates
  are rounded to a step (`rate_step`) of at least twice the move, judged on the noisy counts of
  the users measured. A published curve has a fixed shape (`roc_points`): one point at each
  share of the ranked users in CURVE_REACHES, the same for every upload, so neither its rates
  nor its number of points, nor where they fall, follow one user or the number of distinct
  scores a model gives.
"""
import hashlib
import math
import os
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence

import numpy as np

from .error import MediaDcrError
from .published_figures import drawn

SECRET_VARIABLE = "RESULT_HASH_HASH"
SECRET_MISSING = "Noise cannot be drawn: the computation's secret is missing or malformed"
NOISE_SCALE = 10.0
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")
_MASK64 = (1 << 64) - 1
_NOISE_DOMAIN = b"kx-figure-noise/1\0"
_MEMBER_DOMAIN = b"kx-member-key/1\0"
_REQUEST_DOMAIN = b"kx-request-key/1\0"
_DEFINITION_DOMAIN = b"kx-definition/1\0"
_FOLD_DOMAIN = b"kx-fold-key/1\0"
_TRAINING_DOMAIN = b"kx-training-draw/1\0"
_DATA_DOMAIN = b"kx-publisher-data/1\0"
_BOUND_DOMAIN = b"kx-data-bound-secret/1\0"
# The member key when no noise is added: nothing is drawn from it, so it need not be secret.
_PLAIN_SECRET = b"\0" * 4


def read_secret(missing_text: str = SECRET_MISSING) -> bytes:
    """The task's secret: the bytes of the hexadecimal text in RESULT_HASH_HASH.

    The text is taken exactly as the worker sets it: an even number of hexadecimal digits, at
    least eight (four bytes), and nothing else, not even surrounding spaces. Anything else is
    malformed and fails with `missing_text`, the same way in every computation."""
    text = os.environ.get(SECRET_VARIABLE)
    if text is None or len(text) < 8 or len(text) % 2 or not _HEX_DIGITS.issuperset(text):
        raise MediaDcrError.from_safe(missing_text)
    return bytes.fromhex(text)


def legacy_seed(secret: bytes) -> int:
    """The first four bytes of the secret read little endian: the seed of the generators that
    draw no published noise (samples and splits that must differ between tasks)."""
    return int.from_bytes(secret[:4], "little")


def member_key(secret: bytes) -> str:
    """Sixteen characters that key the hash of members, derived from the task's secret (of a
    secret bound to the publisher's data, the task's secret it was bound from)."""
    return hashlib.sha256(_MEMBER_DOMAIN + task_secret(secret)).hexdigest()[:16]


class DataDigest:
    """The order-free digest of one dataset's rows: the sum, modulo 2**64, of a 64-bit hash of
    each row (its values in the dataset's column order) and the number of rows. The
    same rows in any order give the same digest; a row more, less or changed gives another.
    Digests of parts of a dataset add up to the digest of the whole (`+`)."""

    __slots__ = ("total", "rows")

    def __init__(self, total: int = 0, rows: int = 0):
        self.total = int(total) & _MASK64
        self.rows = int(rows)

    @classmethod
    def from_halves(cls, low_sum: int, high_sum: int, rows: int) -> "DataDigest":
        return cls((int(high_sum) << 32) + int(low_sum), rows)

    @classmethod
    def from_key(cls, key: bytes) -> "DataDigest":
        """The digest whose `key()` is `key`."""
        return cls(int.from_bytes(key[:8], "little"), int.from_bytes(key[8:], "little"))

    def __add__(self, other: "DataDigest") -> "DataDigest":
        return DataDigest(self.total + other.total, self.rows + other.rows)

    def key(self) -> bytes:
        return self.total.to_bytes(8, "little") + self.rows.to_bytes(8, "little")

    def __eq__(self, other) -> bool:
        return isinstance(other, DataDigest) and self.key() == other.key()

    def __hash__(self) -> int:
        return hash(self.key())

    def __repr__(self) -> str:
        return f"DataDigest(rows={self.rows})"


def _row_hashes(columns: Sequence) -> np.ndarray:
    """The 64-bit hash of each row of equally long columns, each value hashed as text."""
    import pandas as pd

    rows = len(columns[0]) if columns else 0
    combined = np.zeros(rows, dtype=np.uint64)
    for values in columns:
        values = np.asarray(values, dtype=object)
        if pd.api.types.infer_dtype(values, skipna=False) != "string":
            values = _as_text(values)
        hashed = pd.util.hash_array(values, categorize=False)
        combined = combined * np.uint64(0x100000001B3) + hashed
    return combined


def rows_digest(rows: Iterable[Sequence], chunk: int = 100_000) -> DataDigest:
    """The digest of a dataset given as rows (sequences of equal length), hashed in chunks so
    that no more than `chunk` rows are held at once."""
    digest = DataDigest()
    batch: List[Sequence] = []
    for row in rows:
        batch.append(row)
        if len(batch) >= chunk:
            digest += _batch_digest(batch)
            batch = []
    return digest + _batch_digest(batch) if batch else digest


def _batch_digest(batch: List[Sequence]) -> DataDigest:
    width = max(len(row) for row in batch)
    columns = [[row[i] if i < len(row) else None for row in batch] for i in range(width)]
    return frame_digest_of_columns(columns)


def frame_digest_of_columns(columns: Sequence) -> DataDigest:
    """The digest of a dataset given as its columns (equally long sequences, in order)."""
    hashes = _row_hashes(list(columns))
    return DataDigest(int(hashes.sum(dtype=np.uint64)), len(hashes))


def frame_digest(frame, columns: Optional[Sequence[str]] = None) -> DataDigest:
    """The digest of a data frame's rows over `columns` (all of them by default)."""
    names = list(frame.columns) if columns is None else list(columns)
    return frame_digest_of_columns([frame[name].to_numpy(dtype=object) for name in names])


# The column that holds the text a missing value is hashed as, beside the columns digested.
_NULL_TEXT_COLUMN = "_digest_null_text"
# The column types hashed as the values they store rather than as their text.
_BINARY_HASHED = ("float", "double")
# The column of each row's hash beside the columns digested (`hashed_rows`), and the names of
# its sums (`digest_sums`).
ROW_HASH = "_digest_row_hash"
DIGEST_SUMS = _DIGEST_LOW, _DIGEST_HIGH, _DIGEST_ROWS = "_digest_low_sum", "_digest_high_sum", "_digest_rows"


def spark_data_digest(frame) -> DataDigest:
    """The digest of a Spark data frame's rows, computed in the engine by one aggregation (no
    row reaches the driver). Rows are hashed by Spark's 64-bit xxhash of their values in
    column order: a float or a double as the value it stores (its IEEE bits, as the engine
    hashes them: -0.0 as 0.0 and every NaN as one NaN), each followed by a mark where it is
    missing (the engine's hash passes over a missing value); a value of any other type as its
    text, a missing one as a text no value has. So the same data give the same digest on any
    machine, any change of a value changes it, and a table of embeddings is hashed without
    formatting a number as text, which cost eight times a plain read of the table. A digest
    from Spark is compared only with digests from Spark. The row's hash is written as one
    expression text, so a frame of thousands of columns costs one call to build."""
    hashed, column = hashed_rows(frame)
    return summed_digest(hashed.agg(*digest_sums(column)).collect()[0])


def hashed_rows(frame, column: str = ROW_HASH):
    """(the frame with a column of each row's hash over the frame's own columns, as
    `spark_data_digest` hashes it, that column's name: `column`, or with as many "_" after it
    as make it a name the frame does not hold). The sums of the column (`digest_sums`), taken
    by whatever aggregation or observation reads every row once, are the frame's digest
    (`summed_digest`)."""
    from pyspark.sql import functions as F

    # The hash's and the mark's columns take names no column of the frame has (Spark's names
    # are compared without case), so that neither stands in for a column digested.
    taken = {name.lower() for name in frame.columns}
    while column.lower() in taken:
        column += "_"
    taken.add(column.lower())
    marker = _NULL_TEXT_COLUMN
    while marker.lower() in taken:
        marker += "_"
    texts = ", ".join(_hashed_value(field, marker) for field in frame.schema.fields)
    hashed = frame.withColumn(marker, F.lit("\0null")).withColumn(column, F.expr(f"xxhash64({texts})"))
    return hashed.drop(marker), column


def digest_sums(column: str = ROW_HASH) -> list:
    """The aggregates over a column of row hashes (`hashed_rows`) that `summed_digest` reads:
    the sums of its low and high halves and the rows, named apart from other aggregates."""
    from pyspark.sql import functions as F

    return [F.sum(F.col(column).bitwiseAND(F.lit(0xFFFFFFFF))).alias(_DIGEST_LOW),
            F.sum(F.shiftrightunsigned(F.col(column), 32)).alias(_DIGEST_HIGH),
            F.count(F.lit(1)).alias(_DIGEST_ROWS)]


def summed_digest(sums) -> DataDigest:
    """The digest of the rows whose `digest_sums` are `sums` (a row, or an observation's
    mapping, of them)."""
    return DataDigest.from_halves(sums[_DIGEST_LOW] or 0, sums[_DIGEST_HIGH] or 0, sums[_DIGEST_ROWS] or 0)


def _hashed_value(field, marker: str) -> str:
    """The arguments of the row's hash that stand for the column `field` (`marker`: the column
    of the mark of a missing value)."""
    name, mark = sql_name(field.name), sql_name(marker)
    if field.dataType.typeName() in _BINARY_HASHED:
        return f"{name}, CASE WHEN {name} IS NULL THEN {mark} END"
    element = getattr(field.dataType, "elementType", None)
    if field.dataType.typeName() == "array" and element.typeName() in _BINARY_HASHED:
        # A list of numbers (the stored embeddings) hashes as its values would as columns of
        # their own: the engine's hash of a list chains its elements' hashes in order, and of a
        # pair each part's, passing over a missing part, so each value is followed by its mark
        # where it is missing; a missing list is marked as a whole.
        # A list of no missing value hashes as itself, the same hash without a pair made per
        # value: the hash passes over whichever of the two forms is missing. Whether a list
        # holds a missing value is told by one plain scan for a NaN, which is false for a list
        # of neither and missing for one of a missing value but no NaN; only a list holding a
        # NaN is looked at value by value (a lambda over every value of every list costs a
        # third of the read).
        nan = f"CAST('NaN' AS {element.simpleString()})"
        holes = (f"CASE array_contains({name}, {nan}) WHEN false THEN false "
                 f"WHEN true THEN exists({name}, x -> x IS NULL) ELSE {name} IS NOT NULL END")
        return (f"IF({holes}, NULL, {name}), "
                f"IF({holes}, transform({name}, x -> struct(x, CASE WHEN x IS NULL THEN {mark} END)), NULL), "
                f"CASE WHEN {name} IS NULL THEN {mark} END")
    return f"coalesce(CAST({name} AS STRING), {mark})"


def sql_name(name: str) -> str:
    """`name` quoted as a column name of a Spark SQL expression."""
    return "`" + name.replace("`", "``") + "`"


def digests_entry(digests: Mapping[str, DataDigest]) -> Dict[str, Dict[str, Any]]:
    """Digests by dataset name as kept in the JSON files between nodes (the total as text, as it
    may exceed a reader's integers)."""
    return {name: {"total": str(digest.total), "rows": digest.rows} for name, digest in sorted(digests.items())}


def digests_from_entry(entry: Any) -> Optional[Dict[str, DataDigest]]:
    """The digests `digests_entry` kept; None where they are missing or malformed."""
    if not isinstance(entry, Mapping):
        return None
    try:
        return {str(name): DataDigest(int(value["total"]), int(value["rows"])) for name, value in entry.items()}
    except (TypeError, KeyError, ValueError):
        return None


class PublisherData:
    """The digest of the publisher's datasets one computation reads, by dataset name. A figure's
    draw is keyed by it (`bind_data`), so a refresh of any of them draws afresh and the same
    data published again draw the same. A dataset the computation does not read is not named;
    one it reads but finds empty or absent is named with the empty digest."""

    __slots__ = ("_datasets",)

    def __init__(self, **datasets: DataDigest):
        self._datasets = dict(datasets)

    def with_dataset(self, name: str, digest: DataDigest) -> "PublisherData":
        return PublisherData(**{**self._datasets, name: digest})

    def names(self) -> List[str]:
        return sorted(self._datasets)

    def key(self) -> bytes:
        material = hashlib.sha256(_DATA_DOMAIN)
        for name in sorted(self._datasets):
            encoded = name.encode("utf-8")
            material.update(len(encoded).to_bytes(8, "little") + encoded + self._datasets[name].key())
        return material.digest()

    def __eq__(self, other) -> bool:
        return isinstance(other, PublisherData) and self.key() == other.key()

    def __hash__(self) -> int:
        return hash(self.key())

    def __repr__(self) -> str:
        return f"PublisherData({', '.join(self.names())})"


class BoundSecret(bytes):
    """The task's secret bound to the publisher's data: the bytes every draw, fold and
    training choice is derived from, with the task's secret kept (`raw`) for the hashes of
    members."""

    raw: bytes

    def __new__(cls, secret: bytes, data: "PublisherData"):
        raw = task_secret(secret)
        material = hashlib.sha256(_BOUND_DOMAIN + len(raw).to_bytes(2, "little") + raw + data.key()).digest()
        bound = super().__new__(cls, material)
        bound.raw = raw
        return bound


def bind_data(secret: bytes, data: Optional["PublisherData"]) -> bytes:
    """The secret a computation over `data` (the publisher's datasets it reads) derives its
    draws from; the task's secret itself where no data are given."""
    return secret if data is None else BoundSecret(secret, data)


def task_secret(secret: bytes) -> bytes:
    """The task's secret behind a possibly bound one."""
    return getattr(secret, "raw", secret)


class GroupDigest:
    """The order-free summary of a group's distinct members: the sum, modulo 2**64, of their
    keyed 64-bit hashes, and their count. Built from the two 32-bit halves' sums so engines
    that add signed 64-bit integers (Spark, SQLite) never overflow."""

    __slots__ = ("total", "members")

    def __init__(self, total: int, members: int):
        self.total = int(total) & _MASK64
        self.members = int(members)

    @classmethod
    def from_halves(cls, low_sum: int, high_sum: int, members: int) -> "GroupDigest":
        return cls((int(high_sum) << 32) + int(low_sum), members)

    def key(self) -> bytes:
        return self.total.to_bytes(8, "little") + self.members.to_bytes(8, "little")

    def __eq__(self, other) -> bool:
        return isinstance(other, GroupDigest) and self.key() == other.key()

    def __hash__(self) -> int:
        return hash(self.key())

    def __repr__(self) -> str:
        return f"GroupDigest(members={self.members})"


def _as_text(ids) -> np.ndarray:
    import pandas as pd

    return pd.Series(ids, dtype=object).astype(str).to_numpy(dtype=object)


def member_hashes(ids, secret: bytes) -> np.ndarray:
    """The keyed 64-bit hash of each id (as text), vectorised."""
    import pandas as pd

    values = _as_text(ids)
    if len(values) == 0:
        return np.zeros(0, dtype=np.uint64)
    return pd.util.hash_array(values, hash_key=member_key(secret), categorize=False)


def group_digest(ids: Iterable, secret: bytes) -> GroupDigest:
    """The digest of the group made of the distinct ids given."""
    distinct = np.unique(_as_text(list(ids)).astype(str)).astype(object)
    hashes = member_hashes(distinct, secret)
    low = int((hashes & np.uint64(0xFFFFFFFF)).astype(np.int64).sum())
    high = int((hashes >> np.uint64(32)).astype(np.int64).sum())
    return GroupDigest.from_halves(low, high, len(distinct))


def group_digests(frame, keys: Sequence[str], id_column: str, secret: bytes):
    """One row per group of `frame` (grouped by `keys`) with its digest in column "digest" and
    its count of distinct ids in "members"; rows with a missing id count for nothing."""
    import pandas as pd

    keys = list(keys)
    pairs = frame[keys + [id_column]].dropna(subset=[id_column]).drop_duplicates()
    hashes = member_hashes(pairs[id_column].to_numpy(), secret)
    halves = pd.DataFrame({
        "_low": (hashes & np.uint64(0xFFFFFFFF)).astype(np.int64),
        "_high": (hashes >> np.uint64(32)).astype(np.int64),
    }, index=pairs.index)
    grouped = pd.concat([pairs[keys], halves], axis=1).groupby(keys, dropna=False, sort=True)
    sums = grouped.agg(_low=("_low", "sum"), _high=("_high", "sum"), members=("_low", "size")).reset_index()
    sums["digest"] = [GroupDigest.from_halves(low, high, members)
                      for low, high, members in zip(sums["_low"], sums["_high"], sums["members"])]
    return sums.drop(columns=["_low", "_high"])


def spark_digest_columns(id_column, secret: bytes) -> list:
    """Aggregate expressions giving a group's digest halves ("_digest_low", "_digest_high") and
    its count of rows ("_digest_members") in Spark; the rows aggregated must hold each member
    of a group once. `GroupDigest.from_halves(row._digest_low, row._digest_high,
    row._digest_members)` then gives the digest. Hashes are Spark's 64-bit xxhash of the key and
    the id as text, so a digest from Spark is compared only with digests from Spark."""
    from pyspark.sql import functions as F

    hashed = F.xxhash64(F.lit(member_key(secret)), id_column.cast("string"))
    low = hashed.bitwiseAND(F.lit(0xFFFFFFFF))
    high = F.shiftrightunsigned(hashed, 32)
    return [F.sum(low).alias("_digest_low"), F.sum(high).alias("_digest_high"),
            F.count(F.lit(1)).alias("_digest_members")]


class RequestKey:
    """The key of a published group taken from what the requester sent, never from which of
    those users matched: the digest of the ids uploaded for the audience type (normalised as
    matching reads them, see `upload_digest`) or of a list's definition (`definition_digest`),
    and the group's own key parts (the type, a segment, a demographic value, a reach...).

    Two requests that send the same ids draw the same noise for the same group; a request that
    adds or removes one id draws afresh for every group of that type, whether or not the id
    matched a publisher user, so equal figures tell nothing about membership."""

    __slots__ = ("_key",)

    def __init__(self, request, *parts):
        material = hashlib.sha256(_REQUEST_DOMAIN)
        material.update(_request_bytes(request))
        material.update(key_parts(*parts))
        self._key = material.digest()

    @classmethod
    def of_digest(cls, key: bytes) -> "RequestKey":
        """The request key whose `key()` is `key` (a digest `RequestKeyPrefix` finished)."""
        made = cls.__new__(cls)
        made._key = key
        return made

    def key(self) -> bytes:
        return self._key

    def __eq__(self, other) -> bool:
        return isinstance(other, RequestKey) and self._key == other._key

    def __hash__(self) -> int:
        return hash(self._key)

    def __repr__(self) -> str:
        return "RequestKey()"


def key_parts(*parts) -> bytes:
    """The bytes a request key hashes for its group's parts, in order: each part's encoding
    preceded by its length. The parts of a key that follow a `RequestKeyPrefix` are encoded
    once with this and reused for every request that shares them."""
    encoded = [_part_bytes(part) for part in parts]
    return b"".join(len(item).to_bytes(8, "little") + item for item in encoded)


class RequestKeyPrefix:
    """The request keys of one request whose first parts are the same: the request and those
    parts are hashed once, and each key extends a copy of that hash by its remaining parts
    (`key_parts`). `RequestKeyPrefix(request, *first).key(*rest)` is exactly
    `RequestKey(request, *first, *rest)`: the same bytes are hashed in the same order."""

    __slots__ = ("_state",)

    def __init__(self, request, *parts):
        self._state = hashlib.sha256(_REQUEST_DOMAIN)
        self._state.update(_request_bytes(request))
        self._state.update(key_parts(*parts))

    def key(self, *parts) -> RequestKey:
        return self.key_of(key_parts(*parts))

    def key_of(self, encoded_parts: bytes) -> RequestKey:
        """The key of the remaining parts given as `key_parts` encoded them."""
        material = self._state.copy()
        material.update(encoded_parts)
        return RequestKey.of_digest(material.digest())


def _request_bytes(request) -> bytes:
    if request is None:
        return b"\0"
    if isinstance(request, (bytes, bytearray)):
        return b"b" + len(request).to_bytes(8, "little") + bytes(request)
    return b"k" + request.key()


def _part_bytes(part) -> bytes:
    if part is None:
        return b"n"
    if isinstance(part, bool):
        return b"t" if part else b"f"
    if isinstance(part, (int, np.integer)):
        return b"i" + str(int(part)).encode("ascii")
    if isinstance(part, (float, np.floating)):
        return b"r" + repr(float(part)).encode("ascii")
    if isinstance(part, (bytes, bytearray)):
        return b"b" + bytes(part)
    if isinstance(part, (GroupDigest, RequestKey)):
        return b"k" + part.key()
    return b"s" + str(part).encode("utf-8")


def upload_digest(ids: Iterable, secret: bytes) -> GroupDigest:
    """The digest of the distinct ids a requester uploaded for a group, as text: the caller
    passes them normalised the way matching reads them (trimmed, lower-cased, hashed... as
    its ingestion does), so a re-upload of the same users in another order or case keys the
    same noise. Which of them matched plays no part."""
    return group_digest((value for value in ids if value is not None), secret)


def definition_digest(definition) -> bytes:
    """The digest of a definition the requester sent (a rule-based audience, a list request):
    canonical JSON, keys sorted, so the same definition always gives the same bytes."""
    import json

    text = json.dumps(definition, sort_keys=True, separators=(",", ":"), ensure_ascii=True, default=str)
    return hashlib.sha256(_DEFINITION_DOMAIN + text.encode("ascii")).digest()


# How many of the publisher's scopes one seed user's row trains and gates in, for one audience
# type. Each scope learns its own model and draws its own gate and bound ("lookalike.scope_seed",
# the counts of seeds of the model's parts), keyed by the users each count holds; a publisher's
# data of many scopes, each leaving the seed's part a distinct set of users, would make one
# request as many decisions on that seed as there are scopes. Past the bound, the seed's rows of
# its other scopes are left out of the type's training, gates and evaluations (as if the user
# were not matchable there; they are still scored), so one upload's models rest on at most this
# many scopes of each seed. Two: a publisher of one or two scopes loses nothing, and two
# decisions at a keep rate of about 48% against 31% leave the one-sided Fisher p of about 20
# targets above 0.01 (the cost at more scopes is measured in the reference's privacy section).
SCOPES_PER_SEED = 2
_SCOPES_DOMAIN = b"kx-scopes-per-seed/1\0"


def _scopes_key(secret: bytes) -> str:
    return hashlib.sha256(_SCOPES_DOMAIN + task_secret(secret)).hexdigest()[:16]


def kept_seed_scopes(ids, scopes, secret: bytes, per_seed: int = SCOPES_PER_SEED) -> np.ndarray:
    """Which of the (seed id, scope) rows of one audience type train: for each id, the rows of
    its `per_seed` scopes of the smallest hash of (id, scope) keyed with the task's secret (a
    pair given twice is kept or dropped whole). The choice reads the secret, the id and its
    scopes alone, never the upload or which other ids matched, so every type and every upload
    keeps the same scopes of a user, and a requester who knows its ids cannot tell which. Only
    the ids of more than `per_seed` scopes are hashed: an ordinary publisher's data costs one
    count per id. Refuses, with the safe text of a missing secret, a secret that is not one."""
    if not isinstance(secret, (bytes, bytearray)) or len(secret) < 4:
        raise MediaDcrError.from_safe(SECRET_MISSING)
    import pandas as pd

    id_texts, scope_texts = _as_text(ids), _as_text(scopes)
    kept = np.ones(len(id_texts), dtype=bool)
    if len(id_texts) == 0:
        return kept
    codes = pd.factorize(id_texts)[0]
    scope_codes, scope_names = pd.factorize(scope_texts)
    # The distinct scopes of each id: a pair given twice counts once.
    pairs = codes.astype(np.int64) * len(scope_names) + scope_codes
    distinct_pairs = np.unique(pairs)
    many = np.bincount(distinct_pairs // len(scope_names), minlength=codes.max() + 1) > per_seed
    chosen = np.flatnonzero(many[codes])
    if len(chosen) == 0:
        return kept
    key = _scopes_key(secret)
    id_hashes = pd.util.hash_array(id_texts[chosen], hash_key=key, categorize=False)
    scope_hashes = pd.util.hash_array(np.asarray(scope_names, dtype=object), hash_key=key, categorize=False)
    # Both halves are keyed; the mix of their exclusive or orders an id's scopes by a draw
    # nobody without the secret can tell.
    draws = pd.util.hash_array(id_hashes ^ scope_hashes[scope_codes[chosen]])
    sub_codes, sub_scopes = codes[chosen], scope_codes[chosen]
    order = np.lexsort((sub_scopes, draws, sub_codes))
    sorted_codes, sorted_scopes = sub_codes[order], sub_scopes[order]
    first_of_id = np.r_[True, sorted_codes[1:] != sorted_codes[:-1]]
    new_pair = first_of_id | np.r_[True, sorted_scopes[1:] != sorted_scopes[:-1]]
    pair_number = np.cumsum(new_pair)
    rank = pair_number - pair_number[first_of_id][np.cumsum(first_of_id) - 1]
    kept[chosen[order]] = rank < per_seed
    return kept


# The column marking, in a scope's rows, those of seed users past the bound on the scopes a seed
# learns in: a type's gates, support counts and training leave them out; they are still scored.
PAST_BOUND = "past_bound"


def learned_rows(frame):
    """The rows of a scope's frame a model learns from or a gate counts: all but those marked
    PAST_BOUND."""
    return frame[~frame[PAST_BOUND].to_numpy()] if PAST_BOUND in frame.columns else frame


# The request part of the key of a figure that describes the publisher's own data (its user
# total, its segments' sizes, a scope's users): no requester can vary it, so it is fixed.
PUBLISHER_REQUEST = b"publisher-data"
# The noisy count of the users a gate on a type's other users starts from, per scope (media
# insights, lookalike) or of the whole scored table (AB): a figure of the publisher's data alone.
SCOPE_USERS_FIGURE = "lookalike.scope_users"
SCORED_USERS_FIGURE = "lookalike.scored_users"


def noisy_others(noise: "FigureNoise", figure: str, users: int, noisy_seeds: int, *parts) -> int:
    """The noisy count of a group's users other than one type's seeds, on which a gate decides
    whether the type has enough of them to learn from: the group's users (`users`, every one of
    them, seeds past a bound included) counted once for the publisher's data, a draw of `figure`
    keyed by the publisher's data and the group's `parts` alone, less the type's own noisy count
    of its seeds (`noisy_seeds`). That draw is the same in every type, list and upload, so a
    person whom a type does not hold enters it once, however many types and uploads are gated on
    the group; a seed moves the type's own seed count besides."""
    return noise.count(figure, RequestKey(PUBLISHER_REQUEST, *parts), users) - noisy_seeds


def seeds_past_bound(seed_ids: Mapping[str, Sequence], secret: bytes,
                     per_seed: int = SCOPES_PER_SEED) -> Dict[str, np.ndarray]:
    """Per scope that loses any, the positions among its seed rows (`seed_ids[scope]`: one type's
    seed ids as the scope's rows hold them) of those past the bound (`kept_seed_scopes`)."""
    names = list(seed_ids)
    lengths = [len(seed_ids[name]) for name in names]
    if not sum(lengths):
        return {}
    ids = np.concatenate([np.asarray(seed_ids[name], dtype=object) for name in names])
    kept = kept_seed_scopes(ids, np.repeat(np.array(names, dtype=object), lengths), secret, per_seed)
    past, start = {}, 0
    for name, length in zip(names, lengths):
        dropped = np.flatnonzero(~kept[start:start + length])
        start += length
        if len(dropped):
            past[name] = dropped
    return past


def judged_past_bound(held_out_ids: Mapping[str, Sequence], secret: bytes,
                      per_user: int = SCOPES_PER_SEED) -> Dict[str, np.ndarray]:
    """Per scope that loses any, the positions among its held-out rows (`held_out_ids[scope]`:
    the ids of the users whose held-out rows its own figures read, as its rows hold them) of
    the users whom its evaluation leaves out. A held-out user is judged in every scope that holds it, so a
    publisher's data of many scopes would make each scope's held-out counts and rates one more
    figure of that user; each held-out user, seed or not, is judged in at most `per_user`
    scopes. The choice is `kept_seed_scopes`' over the scopes that hold the user, which read
    the id, its scopes and the secret alone: a seed and the same user as one of the others are
    judged in the same scopes, so the label never changes which scope counts the user, and a
    seed is judged in the scopes it trains in. Past its scopes, a user's rows are left out of
    that scope's own held-out counts, rates and curves, as if it were not there. The figures
    after the merge are not per scope: they count a user once, by its best score over every
    scope, whichever scopes judge it."""
    return seeds_past_bound(held_out_ids, secret, per_user)


# How many of one upload's audience types one id counts in. An upload may hold up to
# MAX_AUDIENCE_TYPES types, and nothing else stops a requester from placing one person in many
# near-copies of one type (the same users, the target and one id of its own each), each a
# decision of the noisy rules: one upload would be worth as many requests. Past the bound, an
# id's other memberships are dropped as the upload is read, before matching, so everything one
# upload publishes rests on at most this many types of each person. Two: one decision keeps a
# tied part for about 48% of members against 31% of ids of nobody, so two or three of them
# leave the one-sided Fisher p of about 20 targets above 0.01, where 64 did not; an ordinary
# upload, whose users are in one to five types, loses the memberships past the second of an id
# (the cost is measured in the reference's privacy section).
TYPES_PER_ID = 2
_TYPES_DOMAIN = b"kx-types-per-id/1\0"


def upload_secret() -> bytes:
    """The secret of a node that reads an upload and draws no noise of its own: the task's
    secret, read and checked as every noisy computation reads it, so a node without a
    well-formed one fails closed before it keeps anything. Which types an id keeps is drawn
    from it, so a requester who knows its ids cannot tell which of them an id keeps."""
    return read_secret()


def _types_key(secret: bytes) -> str:
    return hashlib.sha256(_TYPES_DOMAIN + task_secret(secret)).hexdigest()[:16]


def _membership_texts(ids, types) -> np.ndarray:
    """One text per (id, type) pair, the id's length first so no two pairs give the same text."""
    id_texts, type_texts = _as_text(ids), _as_text(types)
    return np.array([f"{len(i)}:{i}{t}" for i, t in zip(id_texts, type_texts)], dtype=object)


def kept_memberships(ids, types, secret: bytes, per_id: int = TYPES_PER_ID) -> np.ndarray:
    """Which of the (id, type) pairs of one upload count: for each id, the `per_id` types of the
    smallest hash of (id, type) keyed with the secret (a pair given twice counts once, both rows
    kept or both dropped). The choice depends on the upload and the secret alone, never on
    which ids matched, so the same upload keeps the same pairs."""
    id_texts = _as_text(ids)
    if len(id_texts) == 0:
        return np.zeros(0, dtype=bool)
    import pandas as pd

    hashes = pd.util.hash_array(_membership_texts(id_texts, types), hash_key=_types_key(secret), categorize=False)
    codes = pd.factorize(id_texts)[0]
    order = np.lexsort((hashes, codes))
    sorted_codes, sorted_hashes = codes[order], hashes[order]
    first_of_id = np.r_[True, sorted_codes[1:] != sorted_codes[:-1]]
    new_pair = first_of_id | np.r_[True, sorted_hashes[1:] != sorted_hashes[:-1]]
    pair_number = np.cumsum(new_pair)
    rank = pair_number - pair_number[first_of_id][np.cumsum(first_of_id) - 1]
    kept = np.empty(len(id_texts), dtype=bool)
    kept[order] = rank < per_id
    return kept


def drop_types_past_bound(cursor, pairs_query: str, table: str, secret: bytes,
                          per_id: int = TYPES_PER_ID) -> Dict[str, int]:
    """Deletes from the SQLite table `table` (a name of the package's own) the rows of the pairs
    `kept_memberships` drops; `pairs_query` selects (rowid, id text, type text) of its rows,
    those of ids of more than `per_id` types at least, with `per_id` as its one parameter.
    Returns the rows deleted per type text (types of none left out), counted as they are chosen."""
    rows = cursor.execute(pairs_query, (per_id,)).fetchall()
    if not rows:
        return {}
    rowids, ids, types = zip(*rows)
    kept = kept_memberships(ids, types, secret, per_id)
    dropped = [(rowid,) for rowid, keep in zip(rowids, kept) if not keep]
    per_type: Dict[str, int] = {}
    for audience_type, keep in zip(types, kept):
        if not keep:
            per_type[audience_type] = per_type.get(audience_type, 0) + 1
    cursor.executemany(f"DELETE FROM {table} WHERE rowid = ?", dropped)
    return per_type


# The key, in the ingestion report of the audiences (every lineage's), of the memberships (an
# id's distinct types) the bound of types an id counts in drops as the upload is read, per type.
DROPPED_MEMBERSHIPS = "memberships_dropped_per_type"


def dropped_memberships(types: Iterable[Optional[str]], dropped: Mapping[str, int]) -> Dict[str, int]:
    """The ingestion report's entry `DROPPED_MEMBERSHIPS`: for every type of the upload (`types`,
    each named once or more), in text order, how many of its memberships the bound dropped
    (`dropped`, per type, as the SQL or Spark form of `kept_memberships` counted them), 0 where
    it dropped none. It is an exact function of the upload and the task's secret alone, never of
    the publisher's data or of which ids matched, so the advertiser is told it exactly: a
    type's memberships kept and dropped add up to those uploaded. The drop after matching (a
    publisher user of several matching ids in more types than the bound) is not told: it
    depends on the publisher's data."""
    return {audience_type: int(dropped.get(audience_type, 0))
            for audience_type in sorted({one for one in types if one is not None})}


def spark_types_past_bound(frame, secret: bytes, id_column: str = "matching_id", type_column: str = "audience_type",
                           per_id: int = TYPES_PER_ID):
    """`frame` with the memberships `kept_memberships`' rule drops turned into rows of a missing
    id, in Spark: a rank of each id's types by Spark's 64-bit hash of (id, type) keyed with the
    secret (so a choice from Spark is compared only with choices from Spark), over a window of
    the id. A missing id never matches and names nobody, as an empty one of the upload does, and
    its row keeps the type one of the upload's types: a type whose every id keeps others is still
    listed, with the figures of a type of nobody."""
    return spark_bounded(spark_kept_flags(frame, secret, id_column, type_column, per_id), id_column)


# The column `spark_kept_flags` adds: whether the row's membership counts.
SPARK_KEPT = "_type_kept"


def spark_kept_flags(frame, secret: bytes, id_column: str = "matching_id", type_column: str = "audience_type",
                     per_id: int = TYPES_PER_ID):
    """`frame` with the column SPARK_KEPT: whether `kept_memberships`' rule, in Spark (the rank
    `spark_types_past_bound` takes), keeps the row's membership; a row of a missing id is kept.
    `spark_bounded` turns the flags into the bounded frame, and `spark_dropped_memberships`
    counts the memberships dropped from the same flags, so that the choice is made once."""
    from pyspark.sql import functions as F

    rank = "_types_rank"
    kept = F.col(id_column).isNull() | (F.col(rank) <= per_id)
    return (frame.withColumn(rank, _spark_types_rank(id_column, type_column, secret))
            .withColumn(SPARK_KEPT, kept).drop(rank))


def spark_bounded(flagged, id_column: str = "matching_id"):
    """The frame `spark_kept_flags` flagged, each membership it drops a row of a missing id."""
    from pyspark.sql import functions as F

    return (flagged.withColumn(id_column, F.when(F.col(SPARK_KEPT), F.col(id_column))).drop(SPARK_KEPT)
            .dropDuplicates())


def spark_dropped_memberships(flagged, type_column: str = "audience_type"):
    """The aggregation of the frame `spark_kept_flags` flagged (one row a distinct membership)
    into one row per type: its rows ("rows") and the memberships dropped ("dropped"), for
    `dropped_memberships`."""
    from pyspark.sql import functions as F

    return flagged.groupBy(type_column).agg(F.count(F.lit(1)).alias("rows"),
                                            F.count_if(~F.col(SPARK_KEPT)).alias("dropped"))


def spark_user_types_past_bound(matched, secret: bytes, user_column: str = "user_id",
                                type_column: str = "audience_type", per_user: int = TYPES_PER_ID):
    """`matched`, the (publisher user, type) pairs one upload matched (a row a pair), without
    the pairs past the bound of types one user counts in: for each user, the `per_user` types of
    the smallest keyed hash of (user, type), the rank `spark_types_past_bound` takes of an id's
    types. A user whom several matching ids name counts in as many types as a user of one id,
    however many types the upload places each of its ids in; a user matched by its own id alone
    keeps the types its id kept. A type whose users all keep others stays one of the upload's
    types (the types are those uploaded), with the figures of a type of nobody. A row of no
    user names nobody and is kept as it is."""
    from pyspark.sql import functions as F

    rank = "_user_types_rank"
    kept = F.col(user_column).isNull() | (F.col(rank) <= per_user)
    return matched.withColumn(rank, _spark_types_rank(user_column, type_column, secret)).where(kept).drop(rank)


def _spark_types_rank(id_column: str, type_column: str, secret: bytes):
    """The rank of each row's type among the types of its id (or user), by Spark's 64-bit hash
    of (id, type) keyed with the secret, the type's name breaking a tie."""
    from pyspark.sql import Window
    from pyspark.sql import functions as F

    draw = F.xxhash64(F.lit(_types_key(secret)), F.col(id_column).cast("string"), F.col(type_column).cast("string"))
    return F.dense_rank().over(Window.partitionBy(id_column).orderBy(draw, F.col(type_column)))


def keyed_folds(ids, secret: bytes, folds: int = 5) -> np.ndarray:
    """The fold (0 to folds - 1) of each id, from a hash keyed with the secret: a requester who
    knows its ids cannot tell which of them a fold holds (fold 0 is the held-out share where
    one share is held out)."""
    values = _as_text(ids)
    if len(values) == 0:
        return np.zeros(0, dtype=np.int64)
    import pandas as pd

    hashes = pd.util.hash_array(values, hash_key=_fold_key(secret), categorize=False)
    return (hashes % np.uint64(folds)).astype(np.int64)


def spark_keyed_fold(id_column, secret: bytes, folds: int = 5):
    """The Spark column of `keyed_folds`' rule for an id column (Spark's own 64-bit hash, so a
    fold from Spark is compared only with folds from Spark)."""
    from pyspark.sql import functions as F

    hashed = F.xxhash64(F.lit(_fold_key(secret)), id_column.cast("string"))
    return F.pmod(hashed, F.lit(folds))


def _fold_key(secret: bytes) -> str:
    return hashlib.sha256(_FOLD_DOMAIN + secret).hexdigest()[:16]


def _training_material(secret: bytes, request, purpose: str, parts) -> bytes:
    material = hashlib.sha256(_TRAINING_DOMAIN)
    material.update(len(secret).to_bytes(2, "little") + secret)
    material.update(RequestKey(request, purpose, *parts).key())
    return material.digest()


def training_seed(secret: bytes, request, purpose: str, *parts) -> int:
    """The seed (0 to 2**31 - 1, which every library takes) of one random choice of training or
    evaluation for the audience the requester defined: `request` is its request key (a
    `RequestKey`, a `GroupDigest` or the digest bytes of its upload or definition), `purpose`
    names the choice ("balance", "knn_sample", "boosting"...) and `parts` the group within it
    (a scope, a batch, a fold). Two choices never share a seed; an exact re-upload gets the
    same seeds, and one more uploaded id, matched or not, gets fresh ones."""
    return int.from_bytes(_training_material(secret, request, purpose, parts)[:4], "little") & 0x7FFFFFFF


def training_rng(secret: bytes, request, purpose: str, *parts) -> np.random.Generator:
    """A generator for one random choice of training or evaluation, keyed as `training_seed`
    is (from all 256 bits of the keyed digest)."""
    return np.random.default_rng(int.from_bytes(_training_material(secret, request, purpose, parts), "little"))


# Each row a gradient-boosted or linear model learns from weighs a keyed draw of mean 1 and
# spread ROW_WEIGHT_SPREAD (a gamma draw). Balancing the classes draws nothing where they stand
# in a whole ratio (equal, four to one, ten or more to one), and a gradient-boosted model at its
# defaults ignores its seed, so without the weights the same matched users trained the same
# model: an upload with one more id of nobody gave exactly the list of the upload without it.
# The weights make every training draw, whatever the ratio; the spread between trainings is what
# hides one seed user more or less. A draw per row costs far less than sampling rows per tree.
ROW_WEIGHT_SPREAD = 0.5


def row_weights(rng: np.random.Generator, rows: int) -> np.ndarray:
    """The weights of `rows` training rows (mean 1, spread ROW_WEIGHT_SPREAD), drawn from `rng`,
    a generator keyed by the secret, the audience's request and the publisher's data."""
    return rng.gamma(1 / ROW_WEIGHT_SPREAD ** 2, ROW_WEIGHT_SPREAD ** 2, size=rows)


class TrainingDraws:
    """The random choices of one audience's training and evaluation: `request` is its request
    key, `parts` say which of its models the choices serve (a model kind, a scope). A choice is
    named by its purpose and the parts that tell it apart (a fold, a batch) and drawn by
    `training_seed`/`training_rng` from the secret, the request, the purpose, `parts` and those
    parts, so no two choices share a draw."""

    __slots__ = ("secret", "request", "parts")

    def __init__(self, secret: bytes, request, *parts):
        self.secret, self.request, self.parts = secret, request, parts

    def seed(self, purpose: str, *parts) -> int:
        """A library's seed for one choice."""
        return training_seed(self.secret, self.request, purpose, *self.parts, *parts)

    def rng(self, purpose: str, *parts) -> np.random.Generator:
        """A generator for one choice."""
        return training_rng(self.secret, self.request, purpose, *self.parts, *parts)

    def row_weights(self, rows: int, *parts) -> np.ndarray:
        """The keyed weights (`row_weights`) of the `rows` rows one model learns from."""
        return row_weights(self.rng("row_weights", *parts), rows)

    def key(self, purpose: str, *parts) -> bytes:
        """Thirty-two bytes for one choice that hashes each user's id (`keyed_folds`): a user's
        fold then follows from the secret, the request and the user alone, never from the other
        users matched, and nobody who knows the ids can tell the folds."""
        return self.rng(purpose, *parts).bytes(32)


# The held-out users of an evaluation. A type's seeds are held out by a fold keyed with its
# upload, so that a near-copy upload holds out afresh. Its other users (every matchable user the
# type does not hold) are held out by one fold of the task's secret alone, the same in every
# type, list and upload: a person whom no type holds is held out everywhere or nowhere, and the
# counts of the held-out others start from draws of the publisher's data, once per scope,
# however many types are evaluated on it. The count of a scope's held-out others is the users of
# the others' fold its own figures judge ("held_out.scope_users", keyed by the publisher's data
# and the scope) less the type's seeds among them ("held_out.fold_seeds", keyed by the type);
# after the merge, each user of the others' fold is counted in one home scope (the first of its
# judged scopes), the merged others being those whose home scope the type evaluated: the sum of
# those scopes' "held_out.home_users" less the type's seeds among them.
HELD_OUT_SCOPE_FIGURE = "held_out.scope_users"
HELD_OUT_HOME_FIGURE = "held_out.home_users"
HELD_OUT_SEEDS_FIGURE = "held_out.fold_seeds"
_OTHERS_FOLD = "held_out_others"


def others_fold_key(secret: bytes) -> bytes:
    """The key of the held-out fold of every type's other users (`held_out_rows`): a draw from
    the task's secret alone, so every type, list and upload holds out the same other users."""
    return TrainingDraws(secret, PUBLISHER_REQUEST).key(_OTHERS_FOLD)


def held_out_rows(ids, seeds, seed_fold_key: bytes, others_key: bytes, folds: int = 5) -> np.ndarray:
    """True for the rows held out of training to measure a model: a seed's row (`seeds` true)
    where its id falls in fold 0 of `keyed_folds` under the type's `seed_fold_key`, any other
    row where its id does under `others_key` (`others_fold_key`). A user is held out in every
    scope or in none, for each label it has."""
    ids = np.asarray(ids, dtype=object)
    seeds = np.asarray(seeds, dtype=bool)
    held = np.zeros(len(ids), dtype=bool)
    if len(ids) == 0:
        return held
    others = ~seeds
    if others.any():
        held[others] = keyed_folds(ids[others], others_key, folds) == 0
    if seeds.any():
        held[seeds] = keyed_folds(ids[seeds], seed_fold_key, folds) == 0
    return held


def spark_held_out(id_column, seed_column, seed_fold_key: bytes, others_key: bytes, folds: int = 5):
    """The Spark column of `held_out_rows`' rule (true where held out), `seed_column` a boolean
    column."""
    from pyspark.sql import functions as F

    return F.when(seed_column, spark_keyed_fold(id_column, seed_fold_key, folds) == 0) \
        .otherwise(spark_keyed_fold(id_column, others_key, folds) == 0)


def home_past_bound(held_ids: Mapping[str, Sequence], secret: bytes) -> Dict[str, np.ndarray]:
    """Per scope that loses any, the positions among `held_ids[scope]` (the ids of a scope's
    users of the others' fold) of those whose home scope is another: the first of the scopes
    `judged_past_bound` keeps (one scope of each user, by the id, its scopes and the secret)."""
    return seeds_past_bound(held_ids, secret, 1)


def noisy_held_out_others(noise: "FigureNoise", users: int, fold_seeds: int, key, scope) -> int:
    """The noisy count of one scope's held-out others for the type of request key `key`: the
    scope's users of the others' fold that its figures judge (`users`), drawn once for the
    publisher's data and the scope, less the type's noisy count of its seeds among them
    (`fold_seeds`)."""
    seeds = noise.count(HELD_OUT_SEEDS_FIGURE, RequestKey(key, "scope", scope), fold_seeds)
    return noisy_others(noise, HELD_OUT_SCOPE_FIGURE, users, seeds, "scope", scope)


def noisy_merged_others(noise: "FigureNoise", home_users: Mapping[Any, int], fold_seeds: int, key) -> int:
    """The noisy count of the held-out others after the merge for the type of request key
    `key`: the users of the others' fold whose home scope the type evaluated, each scope's
    (`home_users[scope]`) drawn once for the publisher's data and the scope, summed, less the
    type's noisy count of its seeds among them (`fold_seeds`). Its noise is the sum of
    `len(home_users) + 1` draws (`summed_scale`)."""
    users = sum(noise.count(HELD_OUT_HOME_FIGURE, RequestKey(PUBLISHER_REQUEST, "scope", scope), int(count))
                for scope, count in sorted(home_users.items(), key=lambda item: str(item[0])))
    return users - noise.count(HELD_OUT_SEEDS_FIGURE, RequestKey(key, "merged"), fold_seeds)


def summed_scale(scale: float, draws: int) -> float:
    """The scale a step's margin reads for a count that sums `draws` draws of `scale`: their
    spread grows with the square root of their number."""
    return scale * math.sqrt(max(1, draws))


class FigureDraws:
    """The draws of one figure under one secret: the secret and the figure's name, the prefix
    of every draw's hash input, are hashed once, and each draw extends a copy of that hash by
    its group's key. `FigureDraws(secret, figure).laplace(group, scale)` is exactly
    `laplace(secret, figure, group, scale)`."""

    __slots__ = ("_state",)

    def __init__(self, secret: bytes, figure: str):
        # Every draw names a figure of the registry (`published_figures`); any other name is a
        # fault of the package, raised before anything is drawn.
        self._state = hashlib.sha256(
            _NOISE_DOMAIN + len(secret).to_bytes(2, "little") + secret + drawn(figure).encode("utf-8") + b"\0")

    def uniform(self, group) -> float:
        """A number strictly between 0 and 1, a function of the secret, the figure and the group
        (a `GroupDigest` or `RequestKey`; None for the figure alone)."""
        material = self._state.copy()
        if group is not None:
            material.update(group.key())
        bits = int.from_bytes(material.digest()[:8], "little") >> 11
        return (bits + 0.5) * 2.0 ** -53

    def laplace(self, group, scale: float = NOISE_SCALE) -> float:
        """One Laplace draw of location 0 and the given scale for the figure of the group."""
        centred = self.uniform(group) - 0.5
        return -scale * math.copysign(1.0, centred) * math.log1p(-2.0 * abs(centred))


def _uniform(secret: bytes, figure: str, group: Optional[GroupDigest]) -> float:
    """A number strictly between 0 and 1, a function of the secret, the figure and the group."""
    return FigureDraws(secret, figure).uniform(group)


def laplace(secret: bytes, figure: str, group: Optional[GroupDigest], scale: float = NOISE_SCALE) -> float:
    """One Laplace draw of location 0 and the given scale for the figure of the group."""
    return FigureDraws(secret, figure).laplace(group, scale)


class FigureNoise:
    """Noise for the figures of one computation. Disabled noise changes nothing and needs no
    secret; enabled noise reads the secret once, up front, so a computation fails before it
    writes anything."""

    def __init__(self, enabled: bool = True, scale: float = NOISE_SCALE, secret: Optional[bytes] = None,
                 missing_text: str = SECRET_MISSING, data: Optional[PublisherData] = None):
        self.enabled = bool(enabled)
        self.scale = float(scale)
        if not self.enabled:
            secret = _PLAIN_SECRET if secret is None else secret
        else:
            secret = read_secret(missing_text) if secret is None else secret
        # Every draw, fold and training choice derived from `secret` is keyed by the
        # publisher's data the computation reads; members' hashes stay keyed by the task's.
        self.secret = bind_data(secret, data)
        self.data = data

    def draw(self, figure: str, group: Optional[GroupDigest]) -> float:
        return laplace(self.secret, figure, group, self.scale) if self.enabled else 0.0

    def count(self, figure: str, group: Optional[GroupDigest], value) -> int:
        """The published count: value plus the figure's noise, at least 0, rounded half to even.
        A count of nobody is drawn like any other: callers never skip the draw at 0."""
        value = 0 if value is None else int(value)
        if not self.enabled:
            # Checked without noise too, so a room run without noise fails on the same name.
            drawn(figure)
            return value
        return noisy_round(value + self.draw(figure, group))

    def figure(self, figure: str) -> "FigureCounts":
        """The counts of one figure, its draws' common hash input taken once: for loops that
        publish the figure for many groups. `figure(f).count(group, value)` is exactly
        `count(f, group, value)`."""
        return FigureCounts(self, figure)

    def digest(self, ids: Iterable) -> GroupDigest:
        return group_digest(ids, self.secret)

    def bound_to(self, data) -> "FigureNoise":
        """This computation's noise (its secret read up front, or none drawn) with every draw,
        fold and training choice keyed by the publisher's `data` (a `PublisherData`, or what an
        earlier node recorded of it): a refresh of the data draws afresh."""
        return FigureNoise(self.enabled, self.scale, secret=task_secret(self.secret) if self.enabled else None,
                           data=data)


class FigureCounts:
    """The published counts of one figure of a `FigureNoise` (see `FigureNoise.figure`)."""

    __slots__ = ("enabled", "scale", "secret", "figure", "_draws")

    def __init__(self, noise: FigureNoise, figure: str):
        self.enabled, self.scale, self.secret, self.figure = noise.enabled, noise.scale, noise.secret, drawn(figure)
        self._draws = FigureDraws(noise.secret, figure) if noise.enabled else None

    def count(self, group, value) -> int:
        """The published count of the group, as `FigureNoise.count` gives it."""
        value = 0 if value is None else int(value)
        if not self.enabled:
            return value
        # `noisy_round` written out: this runs once for each group of a figure.
        return int(round(max(value + self._draws.laplace(group, self.scale), 0.0)))


def noisy_round(value: float) -> int:
    return int(round(max(value, 0.0)))


def shown(count: Optional[int], minimum: int) -> bool:
    """Whether a (noisy) count may be published: at or above the minimum, and not 0."""
    return count is not None and count > 0 and count >= minimum


def hide_below(count: Optional[int], minimum: int, hidden=None):
    """The count where it may be published, `hidden` otherwise."""
    return count if shown(count, minimum) else hidden


def clip_share(share: Optional[float]) -> Optional[float]:
    """A share of a group within [0, 1]; missing stays missing."""
    if share is None or (isinstance(share, float) and math.isnan(share)):
        return share
    return min(1.0, max(0.0, float(share)))


def clip_count(count: int, container: int) -> int:
    """A count of a part of a group never above the (published) size of the group."""
    return max(0, min(int(count), int(container)))


def share_of(part: Optional[int], whole: Optional[int], digits: int = 2) -> Optional[float]:
    """The share of a group that a part of it is (a recall, a precision), from two published
    (noised, minimum-checked) counts, within [0, 1] and rounded so that it carries no more
    than the counts do; missing where either count is missing or the whole is not positive."""
    if whole is None or part is None or whole <= 0:
        return None
    return round(clip_share(part / whole), digits)


# The least noisy count of held-out seed users and of other held-out users for which a model's
# quality is published at all.
QUALITY_MINIMUM = 150
# Rates of a model's quality are published to this many decimals at most.
RATE_DIGITS = 2
# The steps a model-quality rate is rounded to, finest first. A step is admitted from a noisy
# count of STEP_MARGIN_SCALES noise scales above 2 / step (and from the minimum): the exact count
# then exceeds 2 / step unless its draw was that far off (once in some 40,000 draws), and one
# user moves a share of it by under half a step.
RATE_STEPS = (0.01, 0.02, 0.05)
STEP_MARGIN_SCALES = 10


def rate_step(noisy_count: int, scale: float = NOISE_SCALE, minimum: int = QUALITY_MINIMUM) -> float:
    """The step the rates measured on a group of users of this noisy count (its noise of
    `scale`) are rounded to: the finest of RATE_STEPS whose least count, the larger of `minimum`
    and 2 / step plus STEP_MARGIN_SCALES scales, the count reaches; the coarsest below them all.
    A rate that two groups (seed users and other users, say) share is judged on the smaller."""
    for step in RATE_STEPS:
        if noisy_count >= max(minimum, round(2 / step) + STEP_MARGIN_SCALES * scale):
            return step
    return RATE_STEPS[-1]


def published_rate(value: Optional[float], step: Optional[float] = None) -> Optional[float]:
    """A rate of a model's quality (a share of users, an area under a curve) within [0, 1],
    rounded to RATE_DIGITS places, or to a multiple of `step` (see `rate_step`); missing stays
    missing."""
    share = clip_share(value)
    if share is None or math.isnan(share):
        return share
    if step is None or step <= 10 ** -RATE_DIGITS:
        return round(share, RATE_DIGITS)
    return round(round(share / step) * step, RATE_DIGITS)


def published_curve(fpr: Sequence[float], tpr: Sequence[float], step: Optional[float] = None,
                    **per_point: Sequence) -> dict:
    """A curve as published: its false- and true-positive rates ("fpr", "tpr") rounded
    (`published_rate`, to `step`), every point kept, with each further list of one value per
    point (`per_point`, by name) as it is. The points are those of a fixed grid (`roc_points`):
    a curve cut to the corners of its rounded points had as many points as the data gave it,
    and one held-out user more could add one."""
    rounded = {"fpr": [published_rate(v, step) for v in fpr], "tpr": [published_rate(v, step) for v in tpr]}
    return {**rounded, **{name: list(values) for name, values in per_point.items()}}


# ---------------------------------------------------------------- ranking and its ties

# The purpose of the draw that orders users of equal score (`tie_order`).
TIE_PURPOSE = "tie_break"


def tie_order(user_ids, secret: bytes, key, *parts) -> np.ndarray:
    """The keys (unsigned 64-bit) by which users of equal score are ranked, lowest first: a hash
    of each user's id (as text) keyed with a draw from `secret` (the task's secret bound to the
    publisher's data the ranking reads, `bind_data`), the audience's request key `key` (the
    type's upload key) and `parts` (the scope and the purpose of the ranking, say "audience" or
    "evaluation"). Which users of a tied block a cut keeps then changes with every upload, one
    more id of nobody included, as the scores do, and never follows the ids or the rows alone;
    the same upload over the same data ranks alike. Costs one hash per user."""
    hash_key = training_rng(secret, key, TIE_PURPOSE, *parts).bytes(8).hex()
    values = _as_text(np.asarray(user_ids, dtype=object))
    if len(values) == 0:
        return np.zeros(0, dtype=np.uint64)
    import pandas as pd

    return pd.util.hash_array(values, hash_key=hash_key, categorize=False)


# The step to which scores are rounded before they are ranked, in log-odds: a score p ranks by
# log(p / (1 - p)) rounded to a whole number of RANK_STEP. A boosted model's score is the
# logistic of a sum of leaf values, and what one seed user's training row still moves under the
# bound of `seed_bound` (a leaf of too few seeds scores as its tree's root, where one seed is one
# value of a median) is a shift of that sum: the same in log-odds at every score, so the step
# that hides it is one step in log-odds wherever the scores lie. On the tied block, split or
# whole, of 1,000 seeds among 6,000 users, a member moves its block by at most 3.2e-3 in
# log-odds in every lineage that trains a boosted model (by 4e-7 in score there, near 1e-4):
# RANK_STEP = ln 2 / 16 = 0.0433, the odds in sixteen steps to each doubling, keeps that under a
# tenth of a step. A step of 0.001 in score was 0.004 in log-odds near 0.5 and 10 near 1e-4,
# where an unbalanced training (AB's, of a seed share near 1e-3) puts most users, so it tied
# most of them; in log-odds a score of 1e-4 is told from 1.05e-4, and near 0.5 the step is
# 0.011 in score, finer than any difference a model's quality rests on.
# The step is found without a logarithm, so that it is the same on every machine (a vector
# logarithm rounds its last bit by the processor's instructions, and a score at a step's edge
# would rank on another step elsewhere): the odds p / (1 - p) are one division of correctly
# rounded numbers, their binary exponent is exact, and the steps within each doubling are a
# search in RANK_EDGES, the sixteen edges 2 ** ((2j - 1) / 32) computed once in decimal.
RANK_STEPS_PER_DOUBLING = 16
RANK_STEP = math.log(2) / RANK_STEPS_PER_DOUBLING
# The steps a ranking tells apart, of odds 2 ** -1000 to 2 ** 40 (a score of 1 - 9e-13): a
# score beyond ranks with the last of them, so that every step maps back to a score of its own
# (`published_scores`). A score of 0 (or below) and one of 1 (or above) are steps of their own,
# below and above all others.
RANK_LOWEST = -1000 * RANK_STEPS_PER_DOUBLING
RANK_HIGHEST = 40 * RANK_STEPS_PER_DOUBLING


def _powers_of_two(numerators, denominator: int) -> np.ndarray:
    """2 ** (n / denominator) for each n (0 <= n <= denominator), as the nearest float64 of a
    40-digit decimal: the same table on every machine."""
    import decimal

    context = decimal.Context(prec=40)
    two = decimal.Decimal(2)
    return np.array([float(context.power(two, context.divide(decimal.Decimal(n), decimal.Decimal(denominator))))
                     for n in numerators], dtype=np.float64)


# The edges between the steps of one doubling of the odds, and the odds at each step's middle.
RANK_EDGES = _powers_of_two(range(1, 2 * RANK_STEPS_PER_DOUBLING, 2), 2 * RANK_STEPS_PER_DOUBLING)
RANK_MIDDLES = _powers_of_two(range(RANK_STEPS_PER_DOUBLING), RANK_STEPS_PER_DOUBLING)
# The search in RANK_EDGES as two lookups: the odds' doubling [1, 2) in 1,024 equal parts (whose
# edges are exact binary fractions), each part holding at most one edge (the edges lie 2% apart):
# the edges at or below the part's start, and the next edge, which a value in the part may reach.
_RANK_PARTS = 1024
_PART_EDGES_BELOW = np.searchsorted(RANK_EDGES, 1.0 + np.arange(_RANK_PARTS) / _RANK_PARTS, side="right")
_PART_NEXT_EDGE = np.append(RANK_EDGES, np.inf)[_PART_EDGES_BELOW]


def ranked_order(scores, ties, stepped: bool = False) -> np.ndarray:
    """The positions of the users ranked best first: by score rounded to RANK_STEP in log-odds
    (`ranking_scores`), highest first, users of equal rounded score by their tie keys
    (`tie_order`), lowest first. With `stepped` the scores are whole numbers of steps already
    (`ranking_scores`, or places made from them by rank) and rank as they are. Every ranking of
    users takes its order from here; none falls back to the order of the rows or of the ids. A
    score that is not a number ranks last. Costs one sort."""
    scores = np.asarray(scores, dtype=float)
    ties = np.asarray(ties)
    if ties.shape != scores.shape:
        raise ValueError("every ranked user needs one tie key")
    steps = scores if stepped else ranking_scores(scores)
    missing = np.isnan(steps)
    return np.lexsort((ties, -np.where(missing, 0.0, steps), missing))


def ranking_scores(scores) -> np.ndarray:
    """The scores as every ranking reads them: the whole number of RANK_STEP nearest to each
    score's log-odds (an edge between two steps goes to the higher), within RANK_LOWEST and
    RANK_HIGHEST; -inf for a score of 0 or below, inf for 1 or above, NaN for what is not a
    number. It never ranks a higher score lower. A ranking that places users by rank, say a
    merge of rankings, ranks these."""
    scores = np.asarray(scores, dtype=float)
    inside = (scores > 0) & (scores < 1)
    p = np.where(inside, scores, 0.5)
    mantissa, exponent = np.frexp(p / (1.0 - p))
    # odds = doubled * 2 ** (exponent - 1), doubled = 2 * mantissa in [1, 2), exact.
    doubled = 2.0 * mantissa
    part = ((doubled - 1.0) * _RANK_PARTS).astype(np.intp)
    within = _PART_EDGES_BELOW[part] + (doubled >= _PART_NEXT_EDGE[part])
    steps = np.clip((exponent.astype(np.float64) - 1) * RANK_STEPS_PER_DOUBLING + within, RANK_LOWEST, RANK_HIGHEST)
    return np.where(inside, steps, np.where(scores >= 1, np.inf, np.where(scores <= 0, -np.inf, np.nan)))


def step_scores(steps) -> np.ndarray:
    """The score at the middle of each step (`ranking_scores` of it gives the step back): odds
    of 2 ** (k / RANK_STEPS_PER_DOUBLING) for step k, from the table RANK_MIDDLES and an exact
    power of two, then odds / (1 + odds); 0 and 1 for the steps of 0 and 1, NaN for NaN."""
    steps = np.asarray(steps, dtype=float)
    finite = np.isfinite(steps)
    k = np.where(finite, steps, 0).astype(np.int64)
    doublings, within = np.divmod(k, RANK_STEPS_PER_DOUBLING)
    odds = np.ldexp(RANK_MIDDLES[within], doublings.astype(np.int32))
    return np.where(finite, odds / (1.0 + odds), np.where(steps > 0, 1.0, np.where(steps < 0, 0.0, np.nan)))


def published_scores(scores) -> np.ndarray:
    """The scores as a list of ranked users shows them: the score of the step its order reads
    (`step_scores` of `ranking_scores`), one score for each step and a step for each score shown,
    so a list is in the order of the scores it shows (users of one shown score in their tie
    keys' order) and shows no difference finer than the one its order ignores."""
    return step_scores(ranking_scores(scores))


def rank_users(scores, user_ids, secret: bytes, key, *parts) -> np.ndarray:
    """`ranked_order` of the users with the tie keys `tie_order` draws for them."""
    return ranked_order(scores, tie_order(user_ids, secret, key, *parts))


def reach_count(reach: float, users: int) -> int:
    """The number of the best-ranked of `users` that a reach (a percentage of them) selects:
    ceil(reach * users / 100), within 0 and `users`, in exact arithmetic for whole percentages
    (0.07 * 100 is not 7 in binary)."""
    if float(reach).is_integer():
        count = -(-int(reach) * users // 100)
    else:
        count = math.ceil(round(float(reach) * users / 100, 9))
    return min(max(count, 0), users)


def cut_score(ranked: np.ndarray, top: int, step: Optional[float] = None) -> float:
    """The threshold of a cut after the `top` best of the scores `ranked` (best first), as a
    rate is published: the mean score (at most 1 each) of the round(2 / step) users ranked
    nearest the cut, half of them selected (the band moved inward at either end of the
    ranking; every user where there are fewer), rounded to `step` (hundredths by default, see
    `published_rate`). One user's score, whatever it becomes, moves the mean by at most one over
    their number, half the step, as one user moves a rate of the points by at most half the step
    (`rate_step`); the score of the last user selected alone would jump across any gap
    in the scores at the cut as soon as one user more or fewer scores above it."""
    width = min(len(ranked), round(2 / (step if step else 10 ** -RATE_DIGITS)))
    start = min(max(top - (width + 1) // 2, 0), len(ranked) - width)
    return published_rate(float(np.minimum(ranked[start:start + width], 1.0).mean()), step)


# The shares (in percent) of the ranked held-out users at which a published ROC curve has its
# points: every whole percent from 0 (nobody selected, the point (0, 0)) to 100 (everyone, the
# point (1, 1)). The same 101 points for every upload and every model, whatever the number of
# distinct scores, so the curve's shape tells nothing; the grid is the whole reach percentages
# the offers list, and at the smallest held-out set whose quality is shown (twice the minimum)
# each step still selects three users more.
CURVE_REACHES = tuple(range(101))


def roc_points(scores, labels, ties, reaches: Sequence[float] = CURVE_REACHES,
               stepped: bool = False) -> Dict[str, List[float]]:
    """The exact ROC curve of scored users with their labels (1 for a seed user) at a fixed grid
    of reaches: for each, the best-ranked `reach_count` users (`ranked_order`, ties by `ties`)
    are selected, and the point is the share of the seed users among them ("tpr") and of the
    other users ("fpr"). `stepped` scores are whole numbers of steps (see `ranked_order`). Both
    lists are empty when the users are not of both kinds. Costs one sort."""
    labels = np.asarray(labels).astype(int)
    users, positives = len(labels), int(labels.sum())
    if users == 0 or positives in (0, users):
        return {"fpr": [], "tpr": []}
    hits = np.concatenate(([0], np.cumsum(labels[ranked_order(scores, ties, stepped)])))
    tops = np.array([reach_count(reach, users) for reach in reaches], dtype=np.int64)
    selected = hits[tops]
    return {"fpr": ((tops - selected) / (users - positives)).tolist(), "tpr": (selected / positives).tolist()}


def published_roc_curve(scores, labels, ties, step: Optional[float] = None, with_reach: bool = False) -> dict:
    """A ROC curve as published: `roc_points` at CURVE_REACHES with its rates rounded to `step`
    (`published_curve`), and with `with_reach` each point's share of the ranked users in percent
    ("reach"), the grid itself. Empty lists where the users are not of both kinds."""
    points = roc_points(scores, labels, ties)
    reach = {"reach": [float(r) for r in CURVE_REACHES] if points["fpr"] else []} if with_reach else {}
    return published_curve(points["fpr"], points["tpr"], step, **reach)


# What a room that hides absolute values withholds of a model's quality (null in its place): the
# counts of the users measured, and every figure that follows the users ranked at a share of
# them. At a share r of the held-out users the curve's rates give r = p tpr + (1 - p) fpr, so
# the seed's share p of them, and from the published population the withheld seed size, to
# within a few percent; the held-out counts give p (and, a fifth of the users being held out,
# the seed or overlap size) at once; a Jaccard score where everyone is selected is p itself, and
# the distances of the best-ranked users' embeddings turn where the seed users run out. The area
# under the curve, a share of pairs of a seed user and another user, tells nothing of p and is
# kept. Every lineage that publishes a model quality under a hiding setting applies this rule.
HIDDEN_QUALITY_FIELDS = ("fpr", "tpr", "reach", "scores", "rolling_full", "rolling_hundred", "test_set_size",
                         "test_set_positive_examples_size")
# Counts recorded beside an evaluation's figures (the users a sampled model learned from and
# was measured on), null too.
HIDDEN_QUALITY_GROUPS = ("sample_size",)


def hidden_evaluation(data: Optional[Dict[str, Any]]) -> Optional[Dict[str, Any]]:
    """One published evaluation (or offer curve) as a room that hides absolute values publishes
    it: every field of HIDDEN_QUALITY_FIELDS it has is null; the others are kept."""
    if not isinstance(data, dict):
        return data
    return {field: (None if field in HIDDEN_QUALITY_FIELDS else value) for field, value in data.items()}


def hidden_entry(entry: Any) -> Any:
    """One evaluation's entry ({"data": its figures, and what is recorded beside them}) as a room
    that hides absolute values publishes it: its figures as `hidden_evaluation` gives them, the
    counts of HIDDEN_QUALITY_GROUPS null."""
    if not isinstance(entry, dict):
        return entry
    hidden = {key: (None if key in HIDDEN_QUALITY_GROUPS else value) for key, value in entry.items()}
    if "data" in entry:
        hidden["data"] = hidden_evaluation(entry["data"])
    return hidden


def hidden_evaluations(evaluations: Any) -> Any:
    """A model's evaluations by name ({name: entry}) as a room that hides absolute values
    publishes them (`hidden_entry`); a null quality stays null."""
    if not isinstance(evaluations, dict):
        return evaluations
    return {name: hidden_entry(entry) for name, entry in evaluations.items()}

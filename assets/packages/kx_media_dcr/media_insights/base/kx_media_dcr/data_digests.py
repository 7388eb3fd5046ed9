"""The order-free digests of the publisher's data a computation reads.

Each dataset's rows are summed as 64-bit row hashes with their count (`DataDigest`; in the engine
for Spark, `spark_data_digest`), the same rows in any order giving the same digest and any
change another. The digests by dataset name (`PublisherData`) key every draw (`bind_data`): a
refresh of the data draws afresh, the same rows published again draw the same.
"""
import hashlib
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence

import numpy as np

from .member_digests import _MASK64, _as_text
from .secret_keys import _DATA_DOMAIN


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

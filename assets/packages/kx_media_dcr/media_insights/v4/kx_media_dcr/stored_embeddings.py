"""The embeddings as the package stores them between the nodes of a room: a user id, a scope and
the list column EMBEDDING, one list of non-null doubles per row, all of one width. Tables stored
before held one column per value (e0, e1, ...); `feature_rows` reads both, so every reader of a
stored table builds its feature matrix through this one function.

A list keeps a table of a thousand values a row one column wide: Spark's plans, shuffles and
Parquet writers cost per column, and a plan of thousands of columns runs outside whole-stage
code generation. The width is the length of the lists; the feature names (e0, e1, ...) stay
the names of the training index.

This module imports nothing of the package: it is shipped to the executors by value with the
scoring (`batch_scoring`), and its functions are pure."""
from typing import List, Optional, Sequence

import numpy as np
import pyarrow as pa

EMBEDDING = "embedding"
# The refusal of a stored table whose lists are not all of the expected width.
UNEQUAL_WIDTHS = "The stored embeddings do not all hold {} values"
# The values a block of `feature_rows` converts at a time from a table of columns.
BLOCK_VALUES = 1 << 22


class UnequalWidths(ValueError):
    """Raised where a stored table's lists are not all of the width asked for: its text is the
    safe refusal (`UNEQUAL_WIDTHS`)."""

    def __init__(self, width: int):
        super().__init__(UNEQUAL_WIDTHS.format(width))
        self.width = width


def stores_list(columns: Sequence[str]) -> bool:
    """Whether a stored table of these columns holds its embedding values as one list."""
    return EMBEDDING in columns


def stored_columns(columns: Sequence[str], features: Sequence[str]) -> List[str]:
    """The columns of a stored table (of `columns`) to read for the features `features`: the list
    where the table holds one, else the features' own columns."""
    if len(features) and stores_list(columns):
        return [EMBEDDING]
    return list(features)


def checked_width(lists: pa.Array, width: int) -> pa.Array:
    """The values of `lists` (a list array of `width` non-null values a row), flat in row order;
    `UnequalWidths` where a row is missing or holds another number of values, or a value is
    missing."""
    if isinstance(lists, pa.ChunkedArray):
        lists = lists.combine_chunks() if lists.num_chunks != 1 else lists.chunk(0)
    if not (pa.types.is_list(lists.type) or pa.types.is_large_list(lists.type)):
        raise UnequalWidths(width)
    if lists.null_count:
        raise UnequalWidths(width)
    offsets = np.asarray(lists.offsets)
    if len(lists) and np.any(np.diff(offsets) != width):
        raise UnequalWidths(width)
    values = lists.values.slice(offsets[0] if len(offsets) else 0, width * len(lists))
    if values.null_count:
        raise UnequalWidths(width)
    return values


def feature_rows(table, features: Sequence[str], dtype=np.float64) -> np.ndarray:
    """The features `features` of `table` (an Arrow table or a pandas frame) as one row-major
    matrix of `dtype`: from the list EMBEDDING (every row exactly `len(features)` values, else
    `UnequalWidths`) where the table holds one, else from a column per feature (a missing value
    is NaN, as a frame's conversion gives it). The matrix is the only copy of the rows."""
    width = len(features)
    rows = table.num_rows if isinstance(table, pa.Table) else len(table)
    columns = table.column_names if isinstance(table, pa.Table) else list(table.columns)
    if width and stores_list(columns):
        if not isinstance(table, pa.Table):
            return np.ascontiguousarray(_frame_rows(table[EMBEDDING], width), dtype=dtype)
        lists = table.column(EMBEDDING)
        if lists.num_chunks == 1:
            values = checked_width(lists.chunk(0), width).to_numpy(zero_copy_only=False)
            return np.ascontiguousarray(values.reshape(rows, width), dtype=dtype)
        # A table read in pieces is filled a piece at a time: its lists are never joined
        # into one more copy of every stored value.
        x = np.empty((rows, width), dtype=dtype)
        at = 0
        for chunk in lists.chunks:
            values = checked_width(chunk, width).to_numpy(zero_copy_only=False)
            x[at:at + len(chunk)] = values.reshape(len(chunk), width)
            at += len(chunk)
        return x
    x = np.empty((rows, width), dtype=dtype)
    if not width:
        return x
    if not isinstance(table, pa.Table):
        x[:] = table[list(features)].to_numpy(dtype=dtype)
        return x
    gathered = [table.column(name) for name in features]
    step = max(1, BLOCK_VALUES // width)
    block = np.empty((width, min(step, rows)), dtype=dtype)
    for start in range(0, rows, step):
        count = min(step, rows - start)
        for i, column in enumerate(gathered):
            block[i, :count] = column.slice(start, count).to_numpy(zero_copy_only=False)
        x[start:start + count] = block[:, :count].T
    return x


def _frame_rows(column, width: int) -> np.ndarray:
    """A frame's column of lists (arrays or lists of numbers, one a row) as one (rows, width)
    matrix; `UnequalWidths` where an entry is missing or holds another number of values."""
    entries = column.to_numpy(dtype=object)
    try:
        if len(entries) and np.any(np.fromiter((len(entry) for entry in entries), dtype=np.int64,
                                               count=len(entries)) != width):
            raise UnequalWidths(width)
        rows = np.stack(entries) if len(entries) else np.empty((0, width))
        if rows.dtype == object:
            rows = rows.astype(np.float64)
    except (TypeError, ValueError) as error:
        if isinstance(error, UnequalWidths):
            raise
        raise UnequalWidths(width) from None
    if np.isnan(rows).any():
        raise UnequalWidths(width)
    return rows


def first_width(paths: Sequence[str]) -> Optional[int]:
    """The length of the first list of a stored table's files (`paths`, in the table's order),
    read from the first rows alone; None where they hold no row."""
    import pyarrow.parquet as pq

    for path in paths:
        parquet = pq.ParquetFile(path)
        if not parquet.metadata.num_rows:
            continue
        for batch in parquet.iter_batches(batch_size=1, columns=[EMBEDDING]):
            if batch.num_rows:
                first = batch.column(0)[0]
                return None if not first.is_valid else len(first)
    return None

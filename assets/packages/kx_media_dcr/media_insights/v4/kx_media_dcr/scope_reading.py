"""The reading of a scope's rows from the training table's Arrow pieces: batches of BATCH_ROWS
rows in the table's order, cut by count alone whatever files and row groups Spark wrote
(`scope_batches`, `scope_tables`, `scope_pieces`), and each batch's feature matrix filled a
piece at a time by readers side by side within the training share of memory (`scope_matrices`,
`_fill_rows`, `largest_row_group`)."""
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Iterator, List, Sequence, Tuple

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.dataset as ds

from .batch_scoring import feature_matrix
from .error import MediaDcrError
from .memory_shares import training_memory
from .stored_embeddings import stored_columns

BATCH_ROWS = 200_000
# The stored values a batch's matrix is filled from at a time (`scope_matrices`).
PIECE_VALUES = 1 << 22
# What a reader of the training table holds at most, in copies of the row group it reads: the
# stored bytes it reads ahead and the lists it decodes, 2.1 to 3 times the row group's bytes
# measured at 22,000 rows of 1,024 values, with what Arrow keeps for reuse. The readers of a
# batch side by side hold at most PARALLEL_TRAINING_SHARE of the container's memory.
READ_COPIES = 5


def scope_batches(dataset: ds.Dataset, scope: str, columns: List[str], matchable_only: bool) -> Iterator[pd.DataFrame]:
    """The scope's rows (its matchable ones only, with `matchable_only`) in the table's order, in
    batches of BATCH_ROWS rows, the last holding the rest. The batches are cut by count alone,
    never where a file or row group of the table ends: those follow how Spark laid the table
    out, which follows the size of every input it read, other audience types' overlap included,
    and the batches a model learns from must follow the publisher's users alone."""
    for batch in scope_tables(dataset, scope, columns, matchable_only):
        yield batch.to_pandas()


def scope_tables(dataset: ds.Dataset, scope: str, columns: List[str], matchable_only: bool) -> Iterator[pa.Table]:
    """`scope_batches` as Arrow tables. The table is read one file at a time, in the dataset's
    order: a scan of the whole dataset reads files ahead of its consumer by rules of its own
    (a small table whole, even with its read-ahead settings at 0), so a slow consumer, a model
    learning from each batch, had up to 1.5 GB more of a table of 1,024 values waiting behind
    it. Reading a file at a time holds the batch being built and the file being read.
    While its consumer holds a batch, this generator holds none of it (it hands each batch
    over from a list it empties), only the rows read past it: so a batch the consumer has
    turned into a matrix and let go is freed before the model learns from that matrix."""
    pending, held, ready = [], 0, []
    for batch in scope_pieces(dataset, scope, columns, matchable_only, BATCH_ROWS):
        if not batch.num_rows:
            continue
        pending.append(batch)
        held += batch.num_rows
        del batch
        while held >= BATCH_ROWS:
            rows = pa.Table.from_batches(pending)
            ready.append(rows.slice(0, BATCH_ROWS))
            pending = rows.slice(BATCH_ROWS).to_batches()
            held -= BATCH_ROWS
            del rows
            yield ready.pop()
    if held:
        ready.append(pa.Table.from_batches(pending))
        pending = []
        yield ready.pop()


def scope_pieces(dataset: ds.Dataset, scope: str, columns: List[str], matchable_only: bool,
                 rows: int) -> Iterator[pa.RecordBatch]:
    """The scope's rows (its matchable ones only, with `matchable_only`) in the table's order, as
    Arrow record batches of at most `rows` rows, read one file at a time (`scope_tables`)."""
    condition = scope_condition(scope, matchable_only)
    for fragment in dataset.get_fragments(filter=condition):
        yield from fragment.to_batches(schema=dataset.schema, columns=columns, filter=condition, batch_size=rows)


def scope_condition(scope: str, matchable_only: bool) -> ds.Expression:
    """The filter of the scope's rows (its matchable ones only, with `matchable_only`)."""
    condition = ds.field("scope") == scope
    return condition & (ds.field("matchable") == 1) if matchable_only else condition


def scope_matrices(dataset: ds.Dataset, scope: str, features: List[str], dtype, readers: int = 1, skip: int = 0
                   ) -> Iterator[Tuple[np.ndarray, np.ndarray]]:
    """(user ids, feature matrix of `dtype`) of the scope's matchable rows in `scope_batches`'
    batches. Each batch's matrix is filled as the table is read, PIECE_VALUES stored values at
    a time: the stored values of a whole batch (doubles, twice the float32 matrix the trees
    learn from) are never held, only the matrix and the pieces being read. The files a batch
    spans are read side by side on up to `readers` threads (as many as READ_COPIES of the
    largest row group each fit in PARALLEL_TRAINING_SHARE of the container's memory), each into
    its own rows of the matrix (a file of a wide table decodes on one core: one file at a time
    kept three of four cores idle while a model waited for its batch); a file that two batches
    share is read for each. A file that holds other rows than it counted when the batches were cut (a table that
    changes as it is read) is refused, never cut differently. The first `skip` batches are cut
    but not read (a reader that has them already)."""
    width = len(features)
    columns = ["user_id", *stored_columns(dataset.schema.names, features)]
    condition = scope_condition(scope, True)
    fragments = list(dataset.get_fragments(filter=condition))
    counts = fragment_rows(fragments, condition)
    ends = np.cumsum(counts, dtype=np.int64)
    total = int(ends[-1]) if len(ends) else 0
    piece_rows = max(1, PIECE_VALUES // max(1, width))
    readers = min(readers, max(1, int(training_memory() // (READ_COPIES * max(1, largest_row_group(fragments))))))
    for first in range(skip * BATCH_ROWS, total, BATCH_ROWS):
        x = np.empty((min(BATCH_ROWS, total - first), width), dtype=dtype)
        last = first + len(x)
        # (fragment, its first and last row the batch takes, the batch's row they go to).
        parts = [(number, max(first, int(end) - count) - (int(end) - count), min(last, int(end)) - (int(end) - count),
                  max(first, int(end) - count) - first)
                 for number, (end, count) in enumerate(zip(ends, counts))
                 if count and int(end) - count < last and end > first]

        def fill(part) -> List[pa.ChunkedArray]:
            number, low, high, at = part
            return _fill_rows(fragments[number], counts[number], dataset.schema, columns, condition, features, dtype,
                              piece_rows, low, high, x[at:at + high - low])

        if readers <= 1 or len(parts) <= 1:
            users = [fill(part) for part in parts]
        else:
            with ThreadPoolExecutor(max_workers=min(readers, len(parts)), thread_name_prefix="read") as pool:
                users = list(pool.map(fill, parts))
        ids = pa.chunked_array([chunk for part in users for column in part for chunk in column.chunks],
                               type=dataset.schema.field("user_id").type)
        del users
        yield ids.to_numpy(zero_copy_only=False), x
        # The batch handed over is the consumer's alone once it asks for the next.
        x = ids = None


def largest_row_group(fragments: Sequence[Any]) -> int:
    """The most bytes any row group of the fragments holds once read (their footers' count)."""
    return max([fragment.metadata.row_group(group).total_byte_size for fragment in fragments
                for group in range(fragment.metadata.num_row_groups)] or [0])


def fragment_rows(fragments: Sequence[Any], condition: ds.Expression) -> List[int]:
    """The rows under `condition` of each fragment, counted from their scope and matchable columns."""
    return [fragment.count_rows(filter=condition) for fragment in fragments]


def _fill_rows(fragment, count: int, schema: pa.Schema, columns: List[str], condition: ds.Expression,
               features: List[str], dtype, piece_rows: int, low: int, high: int, x: np.ndarray
               ) -> List[pa.ChunkedArray]:
    """Fills `x` with the features of the rows `low` to `high` of the fragment's rows under
    `condition` (`count` of them when the batches were cut), read `piece_rows` at a time, and
    gives those rows' user ids. Rows past `high` are not read unless `high` is the fragment's
    last: then the fragment must end there."""
    users, seen = [], 0
    for piece in fragment.to_batches(schema=schema, columns=columns, filter=condition, batch_size=piece_rows):
        begin, stop = max(low, seen), min(high, seen + piece.num_rows)
        if begin < stop:
            part = pa.Table.from_batches([piece.slice(begin - seen, stop - begin)])
            x[begin - low:stop - low] = feature_matrix(part, features, dtype)
            users.append(part.column("user_id"))
        seen += piece.num_rows
        if seen > count or (seen >= high and high < count):
            break
    if seen != count if high == count else seen < high:
        raise MediaDcrError.from_safe("The training data has not been prepared")
    return users

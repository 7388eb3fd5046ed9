"""The publisher's embeddings in SQLite, for every revision of the package.

A user's embedding is stored as one value: a BLOB of its values as little-endian 64-bit floats
(`VECTOR_DTYPE`), beside the user id and the scope. No statement and no expression names one
column per value, so an embedding of any width up to `strict_input.MAX_EMBEDDING_VALUES` takes
the same statements (a column per value ended in SQLite's limits of expression depth and of
columns); the values are checked and converted in arrays, a batch of rows at a time.
"""
import json
import os
import time
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from . import privacy, publisher_data, strict_input
from .error import MediaDcrError
from .helper import determine_num_embeddings
from .logger import logger
from .matching_pairs import new_database
from .node_failures import fail_closed
from .table_batches import BATCH_SIZE, process_csv_batch

__all__ = ["ingest_embeddings", "embedding_width", "VECTOR_DTYPE", "vector_of", "scope_vectors"]

VECTOR_DTYPE = np.dtype("<f8")
# The table of the one number of values every stored embedding holds.
WIDTH_TABLE = "embedding_width"
# Values read per batch of rows: a batch of a wide table holds fewer rows.
BATCH_VALUES = 1 << 20


def ingest_embeddings(output_dir: str, csv_path: str) -> None:
    """Writes <output_dir>/embeddings.db: `embeddings` (`user_id`, `scope`, `vector`: the
    user's values, see `VECTOR_DTYPE`) and `embedding_width`, and the ingestion report
    "report.json". A table of more than `strict_input.MAX_EMBEDDING_VALUES` values a user is
    refused before any of it is stored. The table is read strictly (`strict_input.table_rows`):
    a row of another number of values than the first, a NUL, a broken quote, bytes that are not
    UTF-8 or a header line is refused with a safe error naming the line, and nothing is left
    behind. An embedding value that cannot be read as a finite number (a text that is no
    number, NaN, an infinity) or that is missing (an empty field) is stored as 0.0, and counted
    in the report, so that no model ever meets it."""
    start = time.time()
    count = determine_num_embeddings(csv_path)
    strict_input.check_embedding_width(count)
    report_path = os.path.join(output_dir, "report.json")
    with fail_closed([report_path]), new_database(os.path.join(output_dir, "embeddings.db"),
                                                               output_dir) as (cur, connection):
        cur.execute("CREATE TABLE embeddings (user_id TEXT NOT NULL, scope TEXT, vector BLOB NOT NULL)")
        cur.execute(f"CREATE TABLE {WIDTH_TABLE} (embedding_values INTEGER NOT NULL)")
        cur.execute(f"INSERT INTO {WIDTH_TABLE} VALUES (?)", (count,))
        report = {"num_ingested_rows": 0, "num_missing_values": 0, "num_unreadable_values": 0}
        publisher_data.store(cur, "embeddings", _insert_rows(cur, csv_path, count, report))
        with open(report_path, "w") as f:
            json.dump({"embeddings": report}, f, separators=(",", ":"))
        logger.debug("Ingested %d embedding rows with %d columns (%d values missing, %d unreadable)",
                     report["num_ingested_rows"], count, report["num_missing_values"], report["num_unreadable_values"])
        cur.execute("CREATE INDEX embeddings_scope_index ON embeddings (scope)")
        connection.commit()
        connection.close()
    logger.debug("Ingestion took %d seconds", int(time.time() - start))


def _insert_rows(cur, csv_path: str, count: int, report: Dict[str, int]) -> privacy.DataDigest:
    """Stores every row of the table as it is read, its values as one vector, and counts the
    rows and the missing and unreadable values into `report`; returns the digest of the rows
    (of their texts, as read)."""

    def store(rows: List[List[str]]) -> None:
        values, missing, unreadable = _read_values(rows)
        report["num_ingested_rows"] += len(rows)
        report["num_missing_values"] += missing
        report["num_unreadable_values"] += unreadable
        cur.executemany("INSERT INTO embeddings VALUES (?, ?, ?)",
                        ((row[0], row[1], vector.tobytes()) for row, vector in zip(rows, values)))

    header = ["user_id", "scope", *(f"e{i}" for i in range(count))]
    batch = max(1, min(BATCH_SIZE, BATCH_VALUES // len(header)))
    return process_csv_batch(csv_path, store, "embeddings", header, batch_rows=batch)


def _read_values(rows: Sequence[List[str]]) -> Tuple[np.ndarray, int, int]:
    """(the rows' embedding values as a matrix of `VECTOR_DTYPE`, values missing, values
    unreadable). Each value is read by the one grammar of a number every lineage shares
    (`strict_input.plain_number`): a number in the plain decimal form (padding around it
    allowed) is its value, and a number too large for a double or any other text (NaN, an
    infinity, "1_0", digits of other scripts, "1d") is unreadable; an empty value (or padding
    only) is missing. Both become 0.0. Plain numbers are converted in array operations, the
    batch at once or else a row at a time; only a row holding anything else is read value by
    value."""
    texts = [row[2:] for row in rows]
    values = _plain_values(texts)
    missing = 0
    if values is None:
        values = np.zeros((len(texts), len(texts[0]) if texts else 0), dtype=VECTOR_DTYPE)
        for i, row in enumerate(texts):
            plain = _plain_values(row)
            if plain is not None:
                values[i] = plain
                continue
            for j, text in enumerate(row):
                value = strict_input.plain_number(text)
                if value is None:
                    missing += strict_input.blank_value(text)
                    value = np.nan
                values[i, j] = value
    readable = np.isfinite(values)
    unreadable = int(values.size - np.count_nonzero(readable)) - missing
    values[~readable] = 0.0
    return values, missing, unreadable


def _plain_values(texts) -> Optional[np.ndarray]:
    """The texts (a row, or a list of rows) as an array where every one is a number in the plain
    decimal form (`strict_input.plain_numbers`; one past a double's range included, which the
    caller counts), else None."""
    if not all(strict_input.plain_numbers(row) for row in (texts if texts and isinstance(texts[0], list) else [texts])):
        return None
    return np.array(texts, dtype=VECTOR_DTYPE)


def embedding_width(cur, schema: str = "embeddings") -> int:
    """The number of values a user of the embeddings database attached as `schema` (the
    package's own name) holds. A database of the earlier form (a column per value, "e0", ...)
    has its columns counted."""
    if cur.execute(f"SELECT 1 FROM {schema}.sqlite_master WHERE name = ?", (WIDTH_TABLE,)).fetchone():
        return int(cur.execute(f"SELECT embedding_values FROM {schema}.{WIDTH_TABLE}").fetchone()[0])
    return len(cur.execute(f"PRAGMA {schema}.table_info(embeddings)").fetchall()) - 2


def vector_of(stored, width: int) -> np.ndarray:
    """A stored vector as an array of `width` values; NaN where the user has none (a user
    without a row)."""
    if stored is None:
        return np.full(width, np.nan)
    return np.frombuffer(stored, dtype=VECTOR_DTYPE)


def scope_vectors(cur, schema: str, scope: Optional[str]) -> Iterator[Tuple[str, bytes]]:
    """(user id, stored vector) of every embeddings row of the scope, in the order of the rows;
    rows of the earlier form (a column per value) are converted, their statement naming no
    column per value."""
    rows = cur.connection.cursor()
    try:
        columns = [row[1] for row in rows.execute(f"PRAGMA {schema}.table_info(embeddings)").fetchall()]
        if "vector" in columns:
            yield from rows.execute(f"SELECT user_id, vector FROM {schema}.embeddings WHERE scope IS ? ORDER BY rowid",
                                    (scope,))
            return
        for row in rows.execute(f"SELECT * FROM {schema}.embeddings WHERE scope IS ? ORDER BY rowid", (scope,)):
            values = np.array([0.0 if value is None else value for value in row[2:]], dtype=VECTOR_DTYPE)
            yield row[0], values.tobytes()
    finally:
        rows.close()


def check_vector(stored, width: int) -> None:
    """Refuses a stored vector that is not `width` values (a database altered after ingestion)."""
    if stored is not None and (not isinstance(stored, bytes) or len(stored) != width * VECTOR_DTYPE.itemsize):
        raise MediaDcrError.from_safe("The ingested embeddings hold a vector of another width")

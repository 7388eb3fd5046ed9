"""SQLite support: connections, attaching inputs, CSV import and export, the noise function."""
import csv
import os
import sqlite3
import time
import urllib.parse
from typing import Iterable, List, Optional, Sequence, Tuple

import numpy as np

from .error import MediaDcrError
from .logger import get_logger
from .sql import identifier, identifiers

NOISE_SCALE = 10.0
# Seeded by `seed_noise` before any draw; drawing without it fails.
_rng: Optional[np.random.Generator] = None


def create_cursor(db_path: str, temp_store_directory: str) -> Tuple[sqlite3.Cursor, sqlite3.Connection]:
    """Opens (creating if needed) a database for fast one-shot writing; inputs attach read-only."""
    os.environ["SQLITE_TMPDIR"] = temp_store_directory
    connection = sqlite3.connect("file:" + urllib.parse.quote(os.path.abspath(db_path)), uri=True)
    connection.execute("PRAGMA synchronous = OFF")
    connection.execute("PRAGMA journal_mode = OFF")
    return connection.cursor(), connection


def attach(cursor: sqlite3.Cursor, path: str, schema: str) -> None:
    """Attaches another node's database read-only under `schema` (a package name)."""
    if not os.path.exists(path):
        raise MediaDcrError(f"Cannot read from input node '{schema}' as it is not available")
    uri = "file:" + urllib.parse.quote(os.path.abspath(path)) + "?mode=ro"
    execute(cursor, f"ATTACH DATABASE ? AS {identifier(schema)}", (uri,))


def open_read_only(db_path: str) -> Tuple[sqlite3.Cursor, sqlite3.Connection]:
    if not os.path.exists(db_path):
        raise MediaDcrError(f"Cannot read from input node '{os.path.basename(db_path)}' as it is not available")
    connection = sqlite3.connect("file:" + urllib.parse.quote(os.path.abspath(db_path)) + "?mode=ro", uri=True)
    return connection.cursor(), connection


def execute(cursor: sqlite3.Cursor, query: str, args: Sequence = ()) -> sqlite3.Cursor:
    """Runs one statement; engine errors become safe errors. Logs plans and times at debug level."""
    logger = get_logger()
    debug = logger.isEnabledFor(10)
    try:
        if debug and query.lstrip().upper().startswith(("SELECT", "INSERT", "CREATE TABLE")):
            plan = cursor.execute("EXPLAIN QUERY PLAN " + query, args).fetchall()
            logger.debug("Query plan: %s", [row[-1] for row in plan])
        start = time.perf_counter()
        result = cursor.execute(query, args)
        if debug:
            logger.debug("Statement took %.3f s", time.perf_counter() - start)
        return result
    except sqlite3.Error as error:
        raise MediaDcrError.from_sqlite(error) from None


def create_table(cursor: sqlite3.Cursor, name: str, columns: Sequence[Tuple[str, str]]) -> None:
    """Creates `name` with (column, type) pairs; types come from the package's own set."""
    types = {"TEXT", "INTEGER", "REAL"}
    if any(kind not in types for _, kind in columns):
        raise ValueError("Unknown column type")
    body = ", ".join(f"{identifier(column)} {kind}" for column, kind in columns)
    execute(cursor, f"CREATE TABLE {identifier(name)} ({body})")


def assert_table_exists(cursor: sqlite3.Cursor, table: str) -> None:
    found = execute(cursor, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (table,)).fetchone()
    if not found:
        raise MediaDcrError(f"Cannot read from input node '{table}' as it is not available")


def get_column_names_from_cursor(cursor: sqlite3.Cursor) -> List[str]:
    return [description[0] for description in cursor.description]


def table_columns(cursor: sqlite3.Cursor, table: str, schema: str = "main") -> List[str]:
    rows = execute(cursor, f"SELECT name FROM {identifier(schema)}.pragma_table_info(?)", (table,)).fetchall()
    return [row[0] for row in rows]


def _csv_rows(path: str, width: int) -> Iterable[List[str]]:
    with open(path, newline="", encoding="utf-8", errors="strict") as source:
        for number, row in enumerate(csv.reader(source), start=1):
            if not row:
                continue
            if len(row) != width:
                raise MediaDcrError.from_import_failure(
                    f"row {number} has {len(row)} fields, expected {width}", "field count mismatch")
            yield row


def import_csv(cursor: sqlite3.Cursor, path: str, table_name: str) -> int:
    """Imports a header-less CSV file into an existing table with bound parameters; returns the rows."""
    columns = table_columns(cursor, table_name)
    if not columns:
        raise MediaDcrError(f"Cannot read from input node '{table_name}' as it is not available")
    placeholders = ", ".join("?" for _ in columns)
    query = f"INSERT INTO {identifier(table_name)} ({identifiers(columns)}) VALUES ({placeholders})"
    before = cursor.connection.total_changes
    try:
        cursor.executemany(query, _csv_rows(path, len(columns)))
    except UnicodeDecodeError:
        raise MediaDcrError.from_import_failure("the file is not UTF-8 text", "decode error") from None
    except csv.Error as error:
        raise MediaDcrError.from_import_failure("malformed CSV", str(error)) from None
    except sqlite3.Error as error:
        raise MediaDcrError.from_sqlite(error) from None
    return cursor.connection.total_changes - before


def import_csv_file(db_file: str, path: str, table_name: str) -> int:
    cursor, connection = create_cursor(db_file, os.path.dirname(os.path.abspath(db_file)))
    try:
        count = import_csv(cursor, path, table_name)
        connection.commit()
        return count
    finally:
        connection.close()


def write_csv(cursor: sqlite3.Cursor, path: str, query: str, args: Sequence = ()) -> int:
    """Writes the rows of `query` as header-less CSV; returns the number of rows."""
    count = 0
    with open(path, "w", newline="") as target:
        writer = csv.writer(target, lineterminator="\n")
        for row in execute(cursor, query, args):
            writer.writerow(row)
            count += 1
    return count


def write_csv_file(db_file: str, path: str, query: str, args: Sequence = ()) -> int:
    cursor, connection = open_read_only(db_file)
    try:
        return write_csv(cursor, path, query, args)
    finally:
        connection.close()


NOISE_SECRET = "RESULT_HASH_HASH"
SECRET_MISSING = "Noise cannot be drawn: the computation's secret is missing or malformed"
# Each noisy computation draws from its own stream of the task's secret, so that no two
# computations add the same noise to counts that could be compared.
OVERLAP_NOISE_STREAM = 1
INSIGHTS_NOISE_STREAM = 2
EXCLUSION_NOISE_STREAM = 3
SEED_AUDIENCE_NOISE_STREAM = 4


def generate_seed() -> int:
    """The first four bytes of RESULT_HASH_HASH (hexadecimal text the worker sets for the task),
    little endian. Noise must not be replayable from the package, so there is no fallback: an
    unset variable or one that is not hexadecimal text of at least four bytes fails."""
    text = os.environ.get(NOISE_SECRET, "").strip()
    if len(text) < 8 or len(text) % 2 or not all(c in "0123456789abcdefABCDEF" for c in text):
        raise MediaDcrError.from_safe(SECRET_MISSING)
    return int.from_bytes(bytes.fromhex(text[:8]), "little")


def seed_noise(stream: Optional[int] = None) -> None:
    """Seeds the noise generator from the task's secret (and the computation's stream)."""
    global _rng
    seed = generate_seed()
    _rng = np.random.default_rng(seed if stream is None else [seed, stream])


def add_noise(value) -> int:
    """Laplace noise of scale 10, clipped at 0, rounded half to even."""
    if value is None:
        value = 0
    if _rng is None:
        raise MediaDcrError.from_safe(SECRET_MISSING)
    return int(round(max(value + _rng.laplace(0.0, NOISE_SCALE), 0.0)))


def no_noise(value):
    return value


def create_udf_add_noise(connection: sqlite3.Connection, include_noise: bool) -> None:
    connection.create_function("add_noise", 1, add_noise if include_noise else no_noise)


def noise_function(include_noise: bool):
    return add_noise if include_noise else no_noise

"""SQLite support: connections, attaching inputs, CSV import and export, and the noise and
membership digests of published counts."""
import csv
import os
import sqlite3
import time
import urllib.parse
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from .error import MediaDcrError
from .logger import get_logger
from .privacy import (NOISE_SCALE, SECRET_MISSING, FigureNoise, GroupDigest, RequestKey, group_digests,  # noqa: F401
                      legacy_seed, read_secret)
from .group_keys import PUBLISHER_REQUEST, publisher_key, type_key, upload_entry  # noqa: F401
from .sql import identifier, identifiers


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


def csv_rows(path: str, width: int) -> Iterable[List[str]]:
    """The rows of a header-less CSV file of UTF-8 text, each of `width` fields."""
    with open(path, newline="", encoding="utf-8", errors="strict") as source:
        for number, row in enumerate(csv.reader(source), start=1):
            if not row:
                continue
            if len(row) != width:
                raise MediaDcrError.from_import_failure(
                    f"row {number} has {len(row)} fields, expected {width}", "field count mismatch")
            yield row


def import_rows(cursor: sqlite3.Cursor, table_name: str, columns: Sequence[str], rows: Iterable[Sequence]) -> int:
    """Inserts rows (read from a CSV file) into an existing table with bound parameters;
    returns the rows."""
    placeholders = ", ".join("?" for _ in columns)
    query = f"INSERT INTO {identifier(table_name)} ({identifiers(columns)}) VALUES ({placeholders})"
    before = cursor.connection.total_changes
    try:
        cursor.executemany(query, rows)
    except UnicodeDecodeError:
        raise MediaDcrError.from_import_failure("the file is not UTF-8 text", "decode error") from None
    except csv.Error as error:
        raise MediaDcrError.from_import_failure("malformed CSV", str(error)) from None
    except sqlite3.Error as error:
        raise MediaDcrError.from_sqlite(error) from None
    return cursor.connection.total_changes - before


def import_csv(cursor: sqlite3.Cursor, path: str, table_name: str) -> int:
    """Imports a header-less CSV file into an existing table with bound parameters; returns the rows."""
    columns = table_columns(cursor, table_name)
    if not columns:
        raise MediaDcrError(f"Cannot read from input node '{table_name}' as it is not available")
    return import_rows(cursor, table_name, columns, csv_rows(path, len(columns)))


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


def generate_seed() -> int:
    """The seed of samples and splits that must differ between tasks (never of published
    noise): the first four bytes of the task's secret, which must be well formed."""
    return legacy_seed(read_secret())


def figure_noise(include_noise: bool) -> FigureNoise:
    """The noise of one computation's figures; with noise on, the secret is read here, before
    the computation writes anything, and a missing or malformed one fails."""
    return FigureNoise(enabled=include_noise)


UPLOADS_TABLE = "audience_type_uploads"


def write_uploads(cursor: sqlite3.Cursor, uploads: Dict[int, GroupDigest]) -> None:
    """Keeps the digest of each audience type's uploaded ids (by type number) for the nodes that
    publish figures of the type later; the sum is kept as text, as it may exceed SQLite's
    integers."""
    execute(cursor, f"CREATE TABLE {identifier(UPLOADS_TABLE)} (audience_type INTEGER, total TEXT, members INTEGER)")
    cursor.executemany(f"INSERT INTO {identifier(UPLOADS_TABLE)} VALUES (?, ?, ?)",
                       [(number, str(d.total), d.members) for number, d in sorted(uploads.items())])


def read_uploads(cursor: sqlite3.Cursor, schema: str) -> Dict[int, GroupDigest]:
    """{type number: digest of its uploaded ids} as `write_uploads` kept them in the overlap
    database attached under `schema` (a package name)."""
    rows = execute(cursor, f"SELECT audience_type, total, members FROM {identifier(schema)}.{identifier(UPLOADS_TABLE)}")
    return {number: GroupDigest(int(total), members) for number, total, members in rows}


def upload_from_entry(entry: Any) -> GroupDigest:
    """The digest `upload_entry` kept; a safe error when it is missing or malformed."""
    try:
        return GroupDigest(int(entry["total"]), int(entry["members"]))
    except (TypeError, KeyError, ValueError):
        raise MediaDcrError.from_safe("The scored users do not name the upload of their audience type") from None


def published_count(noise: FigureNoise, figure: str, group, exact: int, minimum: int = 0, hidden=0):
    """A count as published: the figure's noise for the group (its request key), `hidden` below
    the minimum, and a group nobody is in never published as more than `hidden`."""
    if not exact:
        return hidden
    count = noise.count(figure, group, exact)
    return count if count >= max(minimum, 1) else hidden


def read_frame(cursor: sqlite3.Cursor, query: str, args: Sequence = ()):
    """The rows of `query` as a data frame named by its columns."""
    import pandas as pd

    cursor = execute(cursor, query, args)
    return pd.DataFrame(cursor.fetchall(), columns=[d[0] for d in cursor.description])


def digests_by(cursor: sqlite3.Cursor, query: str, key: str, id_column: str, secret: bytes,
               args: Sequence = ()) -> Dict[Any, Tuple[GroupDigest, int]]:
    """{key value: (digest of the group's distinct ids, their count)} over the rows of `query`."""
    frame = read_frame(cursor, query, args)
    if frame.empty:
        return {}
    groups = group_digests(frame, [key], id_column, secret)
    return {k: (d, int(n)) for k, d, n in zip(groups[key], groups["digest"], groups["members"])}

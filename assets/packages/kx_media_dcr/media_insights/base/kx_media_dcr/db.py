"""SQLite support: connections, attaching inputs, CSV import and export, the digests of the
publisher's data that every draw is keyed by, and the noise and membership digests of
published counts."""
import csv
import os
import sqlite3
import time
import urllib.parse
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from .error import MediaDcrError
from .logger import get_logger
from .privacy import (NOISE_SCALE, SECRET_MISSING, DataDigest, FigureCounts, FigureNoise, GroupDigest, PublisherData,  # noqa: F401
                      RequestKey, bind_data, digests_entry, digests_from_entry, frame_digest_of_columns, group_digests,
                      legacy_seed, read_secret, shown, task_secret)
from .table_rules import table_rows
from .group_keys import PUBLISHER_REQUEST, publisher_key, type_key, type_prefix, upload_entry  # noqa: F401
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
    types = {"TEXT", "INTEGER", "REAL", "BLOB"}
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


def csv_rows(path: str, table: str, columns: Sequence[str]) -> Iterable[List[str]]:
    """The rows of a participant's header-less CSV table of UTF-8 text, each of one value per
    column, read strictly (`strict_input.table_rows`): a row of another width, a NUL, a broken
    quote, bytes that are not UTF-8 or a header line spelling the columns fails with a safe error
    naming the table and the line, and blank lines are skipped."""
    return table_rows(path, table, len(columns), header=columns, wrong_width=WRONG_WIDTH)


# The text of a row of another number of values than its table has columns.
WRONG_WIDTH = "Data import failed: row {line} has {count} fields, expected {width}"


class RowsDigest:
    """The digest (`privacy.DataDigest`) of the rows that pass through `through`, taken in
    chunks as they are read, so that a dataset is hashed in the one pass that ingests it. The
    chunks are small: every row held while rows are read is scanned again by each of Python's
    garbage collections, which tripled the reading time of chunks of 100,000 rows."""

    def __init__(self, chunk: int = 2_000):
        self.digest, self._chunk = DataDigest(), chunk

    def through(self, rows: Iterable[Sequence]) -> Iterable[Sequence]:
        batch: List[Sequence] = []
        for row in rows:
            batch.append(row)
            if len(batch) >= self._chunk:
                self._add(batch)
                batch = []
            yield row
        if batch:
            self._add(batch)

    def _add(self, batch: List[Sequence]) -> None:
        width = len(batch[0])
        self.digest += frame_digest_of_columns([[row[i] for row in batch] for i in range(width)])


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


def import_csv(cursor: sqlite3.Cursor, path: str, table_name: str, table: str) -> int:
    """Imports the header-less CSV table `table` (its name in errors) into an existing table with
    bound parameters; returns the rows."""
    columns = table_columns(cursor, table_name)
    if not columns:
        raise MediaDcrError(f"Cannot read from input node '{table_name}' as it is not available")
    return import_rows(cursor, table_name, columns, csv_rows(path, table, columns))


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


def generate_seed(data: Optional[PublisherData] = None) -> int:
    """The seed of samples and splits that must differ between tasks (never of published
    noise): the first four bytes of the task's secret, which must be well formed, bound to the
    publisher's data the computation reads (`data`, where given)."""
    return legacy_seed(bind_data(read_secret(), data))


def figure_noise(include_noise: bool, data: Optional[PublisherData] = None) -> FigureNoise:
    """The noise of one computation's figures over the publisher's `data`; with noise on, the
    secret is read here, before the computation writes anything, and a missing or malformed one
    fails."""
    return FigureNoise(enabled=include_noise, data=data)


def with_data(noise: FigureNoise, data: Dict[str, DataDigest]) -> FigureNoise:
    """`noise` (its secret already read) keyed by the publisher's datasets a computation found
    it reads once its inputs are open ({dataset name: digest}): every draw, fold and training
    choice then follows those data, and a refresh of them draws afresh."""
    return noise.bound_to(PublisherData(**data))


# The digests of the publisher's datasets a database was built from: every node that reads the
# database keys its draws by them.
PUBLISHER_DATA_TABLE = "publisher_data"
NO_PUBLISHER_DATA = "The input '{}' does not name the publisher's data it was built from"


def write_publisher_data(cursor: sqlite3.Cursor, data: Dict[str, DataDigest]) -> None:
    """Keeps the digest of each publisher dataset (by name) that the database was built from."""
    execute(cursor, f"CREATE TABLE {identifier(PUBLISHER_DATA_TABLE)} (dataset TEXT, total TEXT, rows INTEGER)")
    cursor.executemany(f"INSERT INTO {identifier(PUBLISHER_DATA_TABLE)} VALUES (?, ?, ?)",
                       [(name, str(d.total), d.rows) for name, d in sorted(data.items())])


def read_publisher_data(cursor: sqlite3.Cursor, schema: str) -> Dict[str, DataDigest]:
    """{dataset name: digest} that `write_publisher_data` kept in the database attached under
    `schema` (a package name); a safe error where it kept none, so that no draw is taken
    without the data it counts."""
    found = execute(cursor, f"SELECT 1 FROM {identifier(schema)}.sqlite_master WHERE type = 'table' AND name = ?",
                    (PUBLISHER_DATA_TABLE,)).fetchone()
    if not found:
        raise MediaDcrError.from_safe(NO_PUBLISHER_DATA.format(schema))
    rows = execute(cursor, f"SELECT dataset, total, rows FROM {identifier(schema)}.{identifier(PUBLISHER_DATA_TABLE)}")
    return {name: DataDigest(int(total), count) for name, total, count in rows}


def publisher_data_entry(data: Dict[str, DataDigest]) -> Dict[str, Any]:
    """The digests of `write_publisher_data` as kept in the JSON files between nodes."""
    return digests_entry(data)


def publisher_data_from_entry(entry: Any, where: str) -> Dict[str, DataDigest]:
    """The digests `publisher_data_entry` kept in the file `where`; a safe error where they are
    missing, malformed or name no dataset: every node that writes them read at least one
    database, and an empty entry read as a digest would key the draws by no data at all."""
    data = digests_from_entry(entry)
    if not data:
        raise MediaDcrError.from_safe(NO_PUBLISHER_DATA.format(where))
    return data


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
    """A count as published: the figure's noise for the group (its request key), and `hidden`
    where the noisy count is 0 or under the minimum. A count of nobody is drawn like any other:
    a group of nobody that never showed, beside a group of one that shows now and then, would
    tell that its one user is a member."""
    count = noise.count(figure, group, exact)
    return count if shown(count, minimum) else hidden


def published_figure_count(counts: FigureCounts, group, exact: int, minimum: int = 0, hidden=0):
    """`published_count` of one figure's counts (`FigureNoise.figure`), for loops that publish
    the figure for many groups."""
    count = counts.count(group, exact)
    return count if shown(count, minimum) else hidden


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

"""Loads the published datasets into SQLite databases with integer-coded categories.

Texts that repeat (matching ids, audience types, segments, ages, genders) are replaced by
the row id of a map table, numbered in the order of the texts, so that later joins work on
integers. Raw rows are imported into temporary tables that vanish with the connection.

Every table is read strictly (`db.csv_rows`): a malformed row is refused with a safe error
naming the table and the line, never stored half or repaired, and an ingestion that fails
leaves nothing in its output. The ingestion of a publisher dataset keeps the digest of its
rows (`privacy.DataDigest`, order free) in its database, and every computation over the
database keys its draws by it, so that a refresh of the dataset draws afresh.

A row whose id (a matching id, a user id) is empty never matches: it is left out, and counted
as "rows_with_empty_id" in the report of the nodes that write one. The digest of a dataset is
that of every row read, those left out too.

A user's embedding is kept as one BLOB of fixed-width numbers (`EMBEDDING_DTYPE`, a missing
or unreadable value as NaN), so that a table of any width up to
`strict_input.MAX_EMBEDDING_VALUES` is one table of three columns, and no statement grows with
the values a user.
"""
import json
import math
import os
from contextlib import contextmanager
from typing import Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from .db import (RowsDigest, attach, create_cursor, create_table, csv_rows, execute, import_rows,
                 write_publisher_data)
from .helper import determine_num_embeddings
from .logger import get_logger
from .sql import identifier
from .limits import MAX_AUDIENCE_TYPES, check_embedding_width, check_limit
from .node_failures import fail_closed
from .privacy import DROPPED_MEMBERSHIPS, drop_types_past_bound, dropped_memberships, upload_secret
from .table_rules import blank_id, blank_value, plain_number, plain_numbers
from .timing import timed, with_timer_report

MISSING = "N/A"
# The columns of each dataset, in order, as its table names them (a first line that spells
# them is a header, which a table without one refuses).
AUDIENCE_COLUMNS = ("matching_id", "audience_type")
MATCHING_COLUMNS = ("user_id", "matching_id")
SEGMENT_COLUMNS = ("user_id", "segment")
DEMOGRAPHIC_COLUMNS = ("user_id", "age", "gender")
# The key of the report's count of rows left out for an empty id.
EMPTY_ID_COUNT = "rows_with_empty_id"
# How a user's embedding values are stored: 8-byte little-endian floats, one BLOB a row.
EMBEDDING_DTYPE = np.dtype("<f8")


@contextmanager
def _fresh_database(output_dir: str, name: str, *also: str):
    """(cursor, connection) of a new database `name` in `output_dir`; when the block fails, the
    database and the files `also` names there are removed, so nothing is left half written."""
    path = os.path.join(output_dir, name)
    if os.path.exists(path):
        os.remove(path)
    with fail_closed([path] + [os.path.join(output_dir, other) for other in also]):
        cursor, connection = create_cursor(path, output_dir)
        try:
            yield cursor, connection
        finally:
            connection.close()


def _raw_table(cursor, table: str, columns: Sequence[Tuple[str, str]]) -> None:
    body = ", ".join(f"{identifier(column)} {kind}" for column, kind in columns)
    execute(cursor, f"CREATE TEMP TABLE {identifier(table)} ({body})")


def _with_ids(rows: Iterable[List[str]], id_positions: Sequence[int], left_out: Dict[str, int]) -> Iterator[List[str]]:
    """The rows whose ids (at `id_positions`) are all non-empty once trimmed (`blank_id`); the others are counted in
    `left_out`[EMPTY_ID_COUNT]. An empty id would match every row of the other party whose id is
    empty, so it never matches."""
    for row in rows:
        if any(blank_id(row[position]) for position in id_positions):
            left_out[EMPTY_ID_COUNT] += 1
            continue
        yield row


def _import_raw(cursor, csv_path: str, dataset: str, table: str, columns: Sequence[str],
                rows: Optional[RowsDigest] = None, id_positions: Sequence[int] = (0,),
                left_out: Optional[Dict[str, int]] = None) -> int:
    """Imports the dataset's table into the temporary table `table` (text columns), leaving out
    the rows with an empty id (`_with_ids`); `rows`, where given, takes the digest of every row
    read."""
    _raw_table(cursor, table, [(column, "TEXT") for column in columns])
    read = csv_rows(csv_path, dataset, columns)
    read = rows.through(read) if rows is not None else read
    counts = {EMPTY_ID_COUNT: 0} if left_out is None else left_out
    return import_rows(cursor, table, columns, _with_ids(read, id_positions, counts))


def _within_type_limit(rows: Iterable[List[str]]) -> Iterator[List[str]]:
    """The audiences' rows, refused at the first row that brings the distinct audience types
    past MAX_AUDIENCE_TYPES: nothing after it is read, and nothing is built from the upload."""
    types = set()
    for row in rows:
        if row[1] not in types:
            types.add(row[1])
            check_limit(len(types), MAX_AUDIENCE_TYPES, "audience types", "The audiences table")
        yield row


def _keep_digest(cursor, dataset: str, rows: RowsDigest) -> None:
    write_publisher_data(cursor, {dataset: rows.digest})


def _map_table(cursor, map_table: str, column: str, raw_table: str, missing_row: bool = False) -> None:
    """Fills `map_table` with the distinct texts of `raw_table`.`column`, in text order. With
    `missing_row` the map also holds the row -1 for "N/A", the package's marker of a missing
    value, and a published "N/A" is that row rather than a value of its own."""
    create_table(cursor, map_table, [(column, "TEXT")])
    condition = f"WHERE {identifier(column)} <> ?" if missing_row else ""
    args = (MISSING,) if missing_row else ()
    execute(cursor, f"INSERT INTO {identifier(map_table)} ({identifier(column)}) "
                    f"SELECT DISTINCT {identifier(column)} FROM temp.{identifier(raw_table)} {condition} "
                    f"ORDER BY {identifier(column)}", args)
    if missing_row:
        execute(cursor, f"INSERT INTO {identifier(map_table)} (rowid, {identifier(column)}) VALUES (-1, ?)", (MISSING,))
    execute(cursor, f"CREATE UNIQUE INDEX {identifier(map_table + '_' + column)} "
                    f"ON {identifier(map_table)} ({identifier(column)})")


# The advertiser's rows of ids in more types than an id may count in, with their texts.
_PAIRS_PAST_BOUND = """
    SELECT a.rowid, m.matching_id, t.audience_type FROM advertiser a
    JOIN matching_ids m ON m.rowid = a.matching_id JOIN audience_type_map t ON t.rowid = a.audience_type
    WHERE a.matching_id IN (SELECT matching_id FROM advertiser GROUP BY matching_id HAVING COUNT(*) > ?)"""


@with_timer_report
@timed("ingest_audiences")
def ingest_audiences(output_dir: str, csv_path: str, timer_ref=None) -> None:
    """The advertiser's audiences; an upload of more than MAX_AUDIENCE_TYPES types is refused at
    the row that passes the limit, before anything is built from it. Rows with an empty
    matching id are left out and counted. An id of more than `privacy.TYPES_PER_ID` types keeps
    that many of them (`privacy.kept_memberships`, keyed with the task's secret, read before the
    upload: without one the ingestion fails closed); the report counts the rows as read, and
    the memberships the bound drops per type (`privacy.DROPPED_MEMBERSHIPS`)."""
    secret = upload_secret()
    with _fresh_database(output_dir, "audiences.db", "report.json") as (cursor, connection):
        _raw_table(cursor, "advertiser_raw", [(column, "TEXT") for column in AUDIENCE_COLUMNS])
        left_out = {EMPTY_ID_COUNT: 0}
        read = _within_type_limit(csv_rows(csv_path, "audiences", AUDIENCE_COLUMNS))
        import_rows(cursor, "advertiser_raw", AUDIENCE_COLUMNS, _with_ids(read, (0,), left_out))
        _map_table(cursor, "matching_ids", "matching_id", "advertiser_raw")
        _map_table(cursor, "audience_type_map", "audience_type", "advertiser_raw")
        num_raw = execute(cursor, "SELECT COUNT(*) FROM temp.advertiser_raw").fetchone()[0]
        create_table(cursor, "advertiser", [("matching_id", "INTEGER"), ("audience_type", "INTEGER")])
        execute(cursor, """
            INSERT INTO advertiser (matching_id, audience_type)
            SELECT DISTINCT m.rowid, a.rowid
            FROM temp.advertiser_raw r
            JOIN matching_ids m ON m.matching_id = r.matching_id
            JOIN audience_type_map a ON a.audience_type = r.audience_type
            ORDER BY m.rowid, a.rowid""")
        execute(cursor, "CREATE INDEX advertiser_matching_id ON advertiser (matching_id)")
        execute(cursor, "CREATE INDEX advertiser_audience_type ON advertiser (audience_type)")
        num_rows = execute(cursor, "SELECT COUNT(*) FROM advertiser").fetchone()[0]
        # An id counts in at most TYPES_PER_ID of the upload's types, chosen by a keyed draw.
        past_bound = drop_types_past_bound(cursor, _PAIRS_PAST_BOUND, "advertiser", secret)
        types = [row[0] for row in execute(cursor, "SELECT audience_type FROM audience_type_map")]
        dropped = dropped_memberships(types, past_bound)
        connection.commit()
        report = {"audiences": {"num_ingested_rows": num_rows, "num_deduplicated_rows": num_raw - num_rows,
                                **left_out, DROPPED_MEMBERSHIPS: dropped}}
        with open(os.path.join(output_dir, "report.json"), "w") as report_file:
            json.dump(report, report_file)
    get_logger().info("Ingested %d audience rows (%d duplicates dropped, %d memberships past the bound of types)",
                      num_rows, num_raw - num_rows, sum(dropped.values()))


@with_timer_report
@timed("ingest_matching")
def ingest_matching(output_dir: str, audiences_db_path: str, matching_csv_path: str, timer_ref=None) -> None:
    with _fresh_database(output_dir, "matching.db") as (cursor, connection):
        attach(cursor, audiences_db_path, "audiences")
        rows = RowsDigest()
        _import_raw(cursor, matching_csv_path, "matching", "publisher_raw", MATCHING_COLUMNS, rows, (0, 1))
        # One numbering for both datasets: the advertiser's ids keep their row ids, the
        # publisher's other ids follow in text order.
        create_table(cursor, "matching_ids", [("matching_id", "TEXT")])
        execute(cursor, "INSERT INTO matching_ids (rowid, matching_id) "
                        "SELECT rowid, matching_id FROM audiences.matching_ids ORDER BY rowid")
        execute(cursor, "CREATE UNIQUE INDEX matching_ids_matching_id ON matching_ids (matching_id)")
        execute(cursor, """
            INSERT INTO matching_ids (matching_id)
            SELECT DISTINCT r.matching_id FROM temp.publisher_raw r
            WHERE NOT EXISTS (SELECT 1 FROM matching_ids m WHERE m.matching_id = r.matching_id)
            ORDER BY r.matching_id""")
        create_table(cursor, "publisher", [("user_id", "TEXT"), ("matching_id", "INTEGER")])
        execute(cursor, """
            INSERT INTO publisher (user_id, matching_id)
            SELECT r.user_id, m.rowid FROM temp.publisher_raw r JOIN matching_ids m ON m.matching_id = r.matching_id""")
        execute(cursor, "CREATE INDEX publisher_user_id ON publisher (user_id)")
        execute(cursor, "CREATE INDEX publisher_matching_id ON publisher (matching_id)")
        _keep_digest(cursor, "matching", rows)
        count = execute(cursor, "SELECT COUNT(*) FROM publisher").fetchone()[0]
        connection.commit()
    get_logger().info("Ingested %d matching rows", count)


@with_timer_report
@timed("ingest_segments")
def ingest_segments(output_dir: str, csv_path: str, timer_ref=None) -> None:
    with _fresh_database(output_dir, "segments.db") as (cursor, connection):
        rows = RowsDigest()
        _import_raw(cursor, csv_path, "segments", "segments_raw", SEGMENT_COLUMNS, rows)
        _map_table(cursor, "segment_map", "segment", "segments_raw", missing_row=True)
        create_table(cursor, "segments", [("user_id", "TEXT"), ("segment", "INTEGER")])
        execute(cursor, """
            INSERT INTO segments (user_id, segment)
            SELECT r.user_id, m.rowid FROM temp.segments_raw r JOIN segment_map m ON m.segment = r.segment""")
        execute(cursor, "CREATE INDEX segments_user_id ON segments (user_id)")
        _keep_digest(cursor, "segments", rows)
        count = execute(cursor, "SELECT COUNT(*) FROM segments").fetchone()[0]
        connection.commit()
    get_logger().info("Ingested %d segment rows", count)


@with_timer_report
@timed("ingest_demographics")
def ingest_demographics(output_dir: str, csv_path: str, timer_ref=None) -> None:
    with _fresh_database(output_dir, "demographics.db") as (cursor, connection):
        rows = RowsDigest()
        _import_raw(cursor, csv_path, "demographics", "demographics_raw", DEMOGRAPHIC_COLUMNS, rows)
        for column in ("age", "gender"):
            map_table = column + "_map"
            create_table(cursor, map_table, [(column, "TEXT")])
            execute(cursor, f"INSERT INTO {identifier(map_table)} (rowid, {identifier(column)}) VALUES (-1, ?)",
                    (MISSING,))
            execute(cursor, f"INSERT INTO {identifier(map_table)} ({identifier(column)}) "
                            f"SELECT DISTINCT {identifier(column)} FROM temp.demographics_raw "
                            f"WHERE {identifier(column)} IS NOT NULL AND {identifier(column)} NOT IN ('', ?) "
                            f"ORDER BY {identifier(column)}", (MISSING,))
            execute(cursor, f"CREATE UNIQUE INDEX {identifier(map_table + '_value')} "
                            f"ON {identifier(map_table)} ({identifier(column)})")
        create_table(cursor, "demographics", [("user_id", "TEXT"), ("age", "INTEGER"), ("gender", "INTEGER")])
        execute(cursor, """
            INSERT INTO demographics (user_id, age, gender)
            SELECT r.user_id, COALESCE(a.rowid, -1), COALESCE(g.rowid, -1)
            FROM temp.demographics_raw r
            LEFT JOIN age_map a ON a.age = r.age AND a.rowid <> -1
            LEFT JOIN gender_map g ON g.gender = r.gender AND g.rowid <> -1""")
        execute(cursor, "CREATE INDEX demographics_user_id ON demographics (user_id)")
        _keep_digest(cursor, "demographics", rows)
        count = execute(cursor, "SELECT COUNT(*) FROM demographics").fetchone()[0]
        connection.commit()
    get_logger().info("Ingested %d demographics rows", count)


def embedding_names(count: int):
    return [f"e{i}" for i in range(count)]


def embedding_value(text: str, counts: Dict[str, int]) -> Optional[float]:
    """An embedding value as a finite number in the plain decimal form every lineage reads
    (`table_rules.plain_number`); an empty one (or padding only) is missing and anything else
    (text, NaN, an infinity, "1_0", digits of other scripts, "1d") is unreadable: both are
    stored as missing (NaN, read as 0.0 by the models) and counted."""
    if blank_value(text):
        counts["num_missing_values"] += 1
        return None
    value = plain_number(text)
    if value is None:
        counts["num_unreadable_values"] += 1
    return value


def embedding_vector(texts: Sequence[str], counts: Dict[str, int]) -> bytes:
    """A user's embedding values (texts) as stored: `EMBEDDING_DTYPE` numbers, missing and
    unreadable ones NaN (`embedding_value`, which counts them). A row of plain numbers, the
    usual one, is checked and converted at once."""
    if plain_numbers(texts):
        vector = np.array([float(text) for text in texts], dtype=EMBEDDING_DTYPE)
        if np.isfinite(vector).all():
            return vector.tobytes()
    values = [embedding_value(text, counts) for text in texts]
    return np.array([math.nan if value is None else value for value in values], dtype=EMBEDDING_DTYPE).tobytes()


def embedding_matrix(vectors: Iterable[bytes], rows: int, count: int) -> np.ndarray:
    """The stored embeddings `vectors` (at most `rows`, of `count` values each) as a matrix of one
    row a vector, filled as they are read, missing values 0.0."""
    matrix = np.empty((rows, count), dtype=np.float64)
    filled = 0
    for vector in vectors:
        matrix[filled] = np.frombuffer(vector, dtype=EMBEDDING_DTYPE)
        filled += 1
    matrix = matrix[:filled]
    return np.nan_to_num(matrix, copy=False, nan=0.0)


def _embedding_rows(path: str, columns: Sequence[str], counts: Dict[str, int], rows: RowsDigest) -> Iterator[list]:
    for row in _with_ids(rows.through(csv_rows(path, "embeddings", columns)), (0,), counts):
        yield [row[0], row[1], embedding_vector(row[2:], counts)]


# The table of the number of values a user the embeddings hold.
EMBEDDING_WIDTH_TABLE = "embedding_values"


@with_timer_report
@timed("ingest_embeddings")
def ingest_embeddings(output_dir: str, csv_path: str, timer_ref=None) -> None:
    """The publisher's embeddings (user id, scope, values), one stored vector a row; a table of
    more than `strict_input.MAX_EMBEDDING_VALUES` values a user is refused before any of it is
    read past its first line."""
    count = determine_num_embeddings(csv_path)
    check_embedding_width(count)
    columns = [("user_id", "TEXT"), ("scope", "TEXT"), ("vector", "BLOB")]
    names = [name for name, _ in columns]
    with _fresh_database(output_dir, "embeddings.db", "report.json") as (cursor, connection):
        _raw_table(cursor, "embeddings_raw", columns)
        counts = {"num_missing_values": 0, "num_unreadable_values": 0, EMPTY_ID_COUNT: 0}
        rows = RowsDigest()
        header = ["user_id", "scope"] + embedding_names(count)
        import_rows(cursor, "embeddings_raw", names, _embedding_rows(csv_path, header, counts, rows))
        create_table(cursor, "embeddings", columns)
        listed = ", ".join(identifier(name) for name in names)
        execute(cursor, f"INSERT INTO embeddings ({listed}) SELECT {listed} FROM temp.embeddings_raw "
                        f"ORDER BY scope, user_id")
        execute(cursor, "CREATE INDEX embeddings_scope_user_id ON embeddings (scope, user_id)")
        execute(cursor, "CREATE INDEX embeddings_user_id ON embeddings (user_id)")
        create_table(cursor, EMBEDDING_WIDTH_TABLE, [("num_values", "INTEGER")])
        execute(cursor, f"INSERT INTO {identifier(EMBEDDING_WIDTH_TABLE)} (num_values) VALUES (?)", (count,))
        _keep_digest(cursor, "embeddings", rows)
        stored = execute(cursor, "SELECT COUNT(*) FROM embeddings").fetchone()[0]
        connection.commit()
        report = {"embeddings": {"num_ingested_rows": stored, **counts}}
        with open(os.path.join(output_dir, "report.json"), "w") as report_file:
            json.dump(report, report_file)
    get_logger().info("Ingested %d embedding rows of %d dimensions (%d values missing, %d unreadable)", stored, count,
                      counts["num_missing_values"], counts["num_unreadable_values"])

"""Ingestion of the uploaded CSV datasets into SQLite databases.

Categorical texts are stored as integers through maps built here: audience
types are numbered 1, 2, 3, ... in order of first appearance; segments, ages
and genders start from "N/A" -> -1 and number new values 2, 3, ... in row
order. Matching ids are numbered by the row of their text in the working
table `matching_ids`, so that a publisher user and an advertiser row with the
same matching id join on the same integer.

The matching dataset is unique on the pair of user and matching id: a user may
have several matching ids (one person with two e-mail addresses) and a matching
id may stand for several users. Ingestion keeps every distinct pair, reads a
repeated pair once, and counts users, never ids, from there on. A row that is
not a pair fails with a clear message, and a failed ingestion leaves no
database behind.

Every table is read strictly (`strict_input.table_rows`): a row of the wrong number of values,
a NUL, a broken quote, bytes that are not UTF-8 or a header line is refused with a safe error
naming the table and the line, never stored half or repaired. The ingestion of a publisher
dataset keeps the digest of its rows beside them (`publisher_data`).
"""
import os
import time
from typing import Dict

from . import db, privacy, publisher_data, strict_input
from .embeddings import ingest_embeddings
from .logger import logger
from .matching_pairs import (MATCHING_HEADER, NOT_A_PAIR, create_publisher_table, ingest_publisher_batch,
                             insert_matching_ids, new_database)
from .table_batches import BATCH_SIZE, process_csv_batch

__all__ = [
    "BATCH_SIZE",
    "process_csv_batch",
    "ingest_matching_info",
    "ingest_segments",
    "ingest_demographics",
    "ingest_embeddings",
]

NA = "N/A"
NA_NUMBER = -1
# The columns of each table, whose names on a first line make it a header line.
SEGMENTS_HEADER = ("user_id", "segment")
DEMOGRAPHICS_HEADER = ("user_id", "age", "gender")
AUDIENCES_HEADER = ("matching_id", "audience_type")


def _number_new_values(mapping: Dict[str, int], values) -> None:
    """Gives every value not yet in `mapping` the map's size plus one."""
    for value in values:
        if value not in mapping:
            mapping[value] = len(mapping) + 1


def _na_map() -> Dict[str, int]:
    return {NA: NA_NUMBER}


def _create_advertiser_table(cur) -> None:
    db.create_table(cur, "advertiser", [("matching_id", "INTEGER NOT NULL"), ("audience_type", "INTEGER NOT NULL")])


# How a batch of the advertiser's rows is stored, each with its matching id's number.
_INSERT_ADVERTISER = "INSERT INTO advertiser (matching_id, audience_type) SELECT rowid, ? FROM matching_ids WHERE matching_id = ?"


def _create_matching_tables(cur) -> None:
    db.create_table(cur, "matching_ids", [("matching_id", "TEXT NOT NULL UNIQUE")])
    _create_advertiser_table(cur)
    cur.execute("CREATE INDEX advertiser_matching_id_index ON advertiser (matching_id)")
    db.create_table(
        cur, "audience_type_map", [("audience_type", "INTEGER NOT NULL PRIMARY KEY"), ("audience_type_str", "TEXT NOT NULL UNIQUE")]
    )


def _store_map(cur, table: str, mapping: Dict[str, int]) -> None:
    # Table names come from the package's own set.
    cur.executemany(f"INSERT INTO {table} VALUES (?, ?)", ((number, text) for text, number in mapping.items()))


def _insert_advertiser_rows(cur, audience_types: Dict[str, int], rows) -> int:
    """Stores a batch of the advertiser's (matching id, audience type) rows, numbering new
    matching ids and audience types; returns the number of rows given with a matching id (a row
    whose id is empty, once trimmed, is left out: an empty id never matches). An upload of more than
    MAX_AUDIENCE_TYPES types is refused as soon as one more appears."""
    pairs = [(row[0], row[1]) for row in rows if not strict_input.blank_id(row[0])]
    _number_new_values(audience_types, [audience_type for _, audience_type in pairs])
    check_audience_types(len(audience_types))
    insert_matching_ids(cur, [matching_id for matching_id, _ in pairs])
    cur.executemany(_INSERT_ADVERTISER, ((audience_types[audience_type], matching_id) for matching_id, audience_type in pairs))
    return len(pairs)


# The advertiser's rows of ids in more types than an id may count in, with their texts.
_PAIRS_PAST_BOUND = """
    SELECT a.rowid, m.matching_id, t.audience_type_str FROM advertiser a
    JOIN matching_ids m ON m.rowid = a.matching_id JOIN audience_type_map t ON t.audience_type = a.audience_type
    WHERE a.matching_id IN (SELECT matching_id FROM advertiser GROUP BY matching_id
                            HAVING COUNT(DISTINCT audience_type) > ?)"""


def bound_types_per_id(cur, secret: bytes) -> Dict[str, int]:
    """Drops the memberships past the `privacy.TYPES_PER_ID` types an id keeps of the upload
    (`privacy.kept_memberships` keyed with `secret`, the `privacy.upload_secret` the ingestion
    read before it read the upload), once `advertiser`, `matching_ids` and `audience_type_map`
    hold the whole upload and before anything is matched. Returns the ingestion report's entry
    of the memberships dropped per type (`privacy.dropped_memberships`)."""
    past_bound = privacy.drop_types_past_bound(cur, _PAIRS_PAST_BOUND, "advertiser", secret)
    types = [row[0] for row in cur.execute("SELECT audience_type_str FROM audience_type_map")]
    return privacy.dropped_memberships(types, past_bound)


def check_audience_types(count: int) -> None:
    """Refuses an upload of more audience types than MAX_AUDIENCE_TYPES, before any work on them."""
    strict_input.check_limit(count, strict_input.MAX_AUDIENCE_TYPES, "audience types", "The audiences upload")


def _ingest_matching_rows(cur, csv_path: str) -> None:
    """Reads the publisher's matching dataset into `publisher` and keeps its digest."""
    digest = process_csv_batch(csv_path, lambda rows: ingest_publisher_batch(cur, rows), "matching",
                               MATCHING_HEADER, NOT_A_PAIR)
    publisher_data.store(cur, "matching", digest)


def _finish(connection, start: float) -> None:
    connection.commit()
    connection.close()
    logger.debug("Ingestion took %d seconds", int(time.time() - start))


def ingest_matching_info(output_dir: str, audiences_csv_path: str, matching_csv_path: str) -> None:
    """Writes <output_dir>/matching.db: `publisher`, `advertiser`, `advertiser_ids` (the text
    of every uploaded id) and `audience_type_map`."""
    with new_database(os.path.join(output_dir, "matching.db"), output_dir) as (cur, connection):
        _ingest_matching_info(cur, connection, audiences_csv_path, matching_csv_path)


def _ingest_matching_info(cur, connection, audiences_csv_path: str, matching_csv_path: str) -> None:
    start = time.time()
    secret = privacy.upload_secret()
    _create_matching_tables(cur)
    create_publisher_table(cur)
    _ingest_matching_rows(cur, matching_csv_path)
    audience_types: Dict[str, int] = {}
    process_csv_batch(audiences_csv_path, lambda rows: _insert_advertiser_rows(cur, audience_types, rows), "audiences",
                      AUDIENCES_HEADER)
    _store_map(cur, "audience_type_map", audience_types)
    bound_types_per_id(cur, secret)
    cur.execute("CREATE TABLE advertiser_ids AS SELECT rowid AS matching_id, matching_id AS text FROM matching_ids "
                "WHERE rowid IN (SELECT matching_id FROM advertiser)")
    cur.execute("DROP TABLE matching_ids")
    _finish(connection, start)


def ingest_segments(output_dir: str, csv_path: str) -> None:
    """Writes <output_dir>/segments.db: `segments` and `segment_map`."""
    start = time.time()
    with new_database(os.path.join(output_dir, "segments.db"), output_dir) as (cur, connection):
        cur.execute("CREATE TABLE segment_map (segment INTEGER NOT NULL PRIMARY KEY, segment_str TEXT NOT NULL) "
                    "WITHOUT ROWID")
        db.create_table(cur, "segments", [("user_id", "TEXT NOT NULL"), ("segment", "INTEGER NOT NULL")])
        segments = _na_map()

        def ingest_batch(rows):
            pairs = [(row[0], row[1]) for row in rows]
            _number_new_values(segments, [segment for _, segment in pairs])
            cur.executemany("INSERT INTO segments VALUES (?, ?)", ((user, segments[segment]) for user, segment in pairs))

        publisher_data.store(cur, "segments", process_csv_batch(csv_path, ingest_batch, "segments", SEGMENTS_HEADER))
        _store_map(cur, "segment_map", segments)
        cur.execute("CREATE INDEX segments_user_id_index ON segments (user_id)")
        _finish(connection, start)


def _demographic(value: str) -> str:
    """The map key of an uploaded age or gender: its text."""
    return value


def ingest_demographics(output_dir: str, csv_path: str) -> None:
    """Writes <output_dir>/demographics.db: `demographics`, `age_mapping` and `gender_mapping`."""
    start = time.time()
    with new_database(os.path.join(output_dir, "demographics.db"), output_dir) as (cur, connection):
        logger.debug("Starting to create demographics table")
        db.create_table(cur, "demographics", [("user_id", "TEXT"), ("age", "INTEGER"), ("gender", "INTEGER")])
        cur.execute("CREATE TABLE age_mapping (age INTEGER NOT NULL PRIMARY KEY, age_str TEXT NOT NULL) WITHOUT ROWID")
        cur.execute("CREATE TABLE gender_mapping (gender INTEGER NOT NULL PRIMARY KEY, gender_str TEXT NOT NULL) "
                    "WITHOUT ROWID")
        ages, genders = _na_map(), _na_map()

        def ingest_batch(rows):
            triples = [(row[0], _demographic(row[1]), _demographic(row[2])) for row in rows]
            _number_new_values(ages, [age for _, age, _ in triples])
            _number_new_values(genders, [gender for _, _, gender in triples])
            cur.executemany(
                "INSERT INTO demographics VALUES (?, ?, ?)",
                ((user, ages[age], genders[gender]) for user, age, gender in triples),
            )

        digest = process_csv_batch(csv_path, ingest_batch, "demographics", DEMOGRAPHICS_HEADER)
        publisher_data.store(cur, "demographics", digest)
        _store_map(cur, "age_mapping", ages)
        _store_map(cur, "gender_mapping", genders)
        cur.execute("CREATE INDEX demographics_user_id_index ON demographics (user_id)")
        _finish(connection, start)

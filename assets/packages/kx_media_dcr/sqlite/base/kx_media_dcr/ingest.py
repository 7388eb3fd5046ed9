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
"""
import csv
import os
import time
from typing import Callable, Dict, List

from . import db
from .embeddings import ingest_embeddings
from .logger import logger
from .matching_pairs import create_publisher_table, ingest_publisher_batch, insert_matching_ids, new_database

__all__ = [
    "BATCH_SIZE",
    "process_csv_batch",
    "ingest_matching_info",
    "ingest_segments",
    "ingest_demographics",
    "ingest_embeddings",
]

BATCH_SIZE = 10000
NA = "N/A"
NA_NUMBER = -1


def process_csv_batch(csv_file_path: str, process_fn: Callable[[List[List[str]]], None]) -> None:
    """Calls `process_fn` with consecutive lists of up to BATCH_SIZE rows."""
    with open(csv_file_path, newline="", encoding="utf-8") as f:
        batch = []
        for row in csv.reader(f):
            batch.append(row)
            if len(batch) == BATCH_SIZE:
                process_fn(batch)
                batch = []
        if batch:
            process_fn(batch)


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
    matching ids and audience types; returns the number of rows given."""
    pairs = [(row[0], row[1]) for row in rows]
    insert_matching_ids(cur, [matching_id for matching_id, _ in pairs])
    _number_new_values(audience_types, [audience_type for _, audience_type in pairs])
    cur.executemany(_INSERT_ADVERTISER, ((audience_types[audience_type], matching_id) for matching_id, audience_type in pairs))
    return len(pairs)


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
    _create_matching_tables(cur)
    create_publisher_table(cur)
    process_csv_batch(matching_csv_path, lambda rows: ingest_publisher_batch(cur, rows))
    audience_types: Dict[str, int] = {}
    process_csv_batch(audiences_csv_path, lambda rows: _insert_advertiser_rows(cur, audience_types, rows))
    _store_map(cur, "audience_type_map", audience_types)
    cur.execute("CREATE TABLE advertiser_ids AS SELECT rowid AS matching_id, matching_id AS text FROM matching_ids "
                "WHERE rowid IN (SELECT matching_id FROM advertiser)")
    cur.execute("DROP TABLE matching_ids")
    _finish(connection, start)


def ingest_segments(output_dir: str, csv_path: str) -> None:
    """Writes <output_dir>/segments.db: `segments` and `segment_map`."""
    start = time.time()
    cur, connection = db.create_cursor(os.path.join(output_dir, "segments.db"), output_dir)
    cur.execute("CREATE TABLE segment_map (segment INTEGER NOT NULL PRIMARY KEY, segment_str TEXT NOT NULL) WITHOUT ROWID")
    db.create_table(cur, "segments", [("user_id", "TEXT NOT NULL"), ("segment", "INTEGER NOT NULL")])
    segments = _na_map()

    def ingest_batch(rows):
        pairs = [(row[0], row[1]) for row in rows]
        _number_new_values(segments, [segment for _, segment in pairs])
        cur.executemany("INSERT INTO segments VALUES (?, ?)", ((user, segments[segment]) for user, segment in pairs))

    process_csv_batch(csv_path, ingest_batch)
    _store_map(cur, "segment_map", segments)
    cur.execute("CREATE INDEX segments_user_id_index ON segments (user_id)")
    _finish(connection, start)


def _demographic(value: str) -> str:
    """The map key of an uploaded age or gender: its text."""
    return value


def ingest_demographics(output_dir: str, csv_path: str) -> None:
    """Writes <output_dir>/demographics.db: `demographics`, `age_mapping` and `gender_mapping`."""
    start = time.time()
    cur, connection = db.create_cursor(os.path.join(output_dir, "demographics.db"), output_dir)
    logger.debug("Starting to create demographics table")
    db.create_table(cur, "demographics", [("user_id", "TEXT"), ("age", "INTEGER"), ("gender", "INTEGER")])
    cur.execute("CREATE TABLE age_mapping (age INTEGER NOT NULL PRIMARY KEY, age_str TEXT NOT NULL) WITHOUT ROWID")
    cur.execute("CREATE TABLE gender_mapping (gender INTEGER NOT NULL PRIMARY KEY, gender_str TEXT NOT NULL) WITHOUT ROWID")
    ages, genders = _na_map(), _na_map()

    def ingest_batch(rows):
        triples = [(row[0], _demographic(row[1]), _demographic(row[2])) for row in rows]
        _number_new_values(ages, [age for _, age, _ in triples])
        _number_new_values(genders, [gender for _, _, gender in triples])
        cur.executemany(
            "INSERT INTO demographics VALUES (?, ?, ?)",
            ((user, ages[age], genders[gender]) for user, age, gender in triples),
        )

    process_csv_batch(csv_path, ingest_batch)
    _store_map(cur, "age_mapping", ages)
    _store_map(cur, "gender_mapping", genders)
    cur.execute("CREATE INDEX demographics_user_id_index ON demographics (user_id)")
    _finish(connection, start)

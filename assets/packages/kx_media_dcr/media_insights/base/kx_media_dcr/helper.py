"""Counts the embedding columns of an embeddings file or table."""
import csv
import sqlite3

from .db import execute
from .error import MediaDcrError
from .sql import identifier


def determine_num_embeddings(path: str) -> int:
    """Fields of the first CSV row minus the user id and the scope."""
    with open(path, newline="", encoding="utf-8", errors="replace") as source:
        first = next(csv.reader(source), None)
    if not first:
        raise MediaDcrError.from_safe("Unable to determine number of embeddings")
    count = len(first) - 2
    if count <= 0:
        raise MediaDcrError.from_safe("Number of embeddings cannot be zero")
    return count


def determine_num_embeddings_from_table(cursor: sqlite3.Cursor, table: str) -> int:
    cursor = execute(cursor, f"SELECT * FROM {identifier(table)} LIMIT 1")
    return len(cursor.description) - 2

"""Counts the embedding columns of an embeddings file or table; scores feature rows."""
import csv
import sqlite3

import numpy as np

from .db import execute
from .error import MediaDcrError
from .sql import identifier


def determine_num_embeddings(path: str) -> int:
    """Fields of the first CSV row minus the user id and the scope."""
    try:
        with open(path, newline="", encoding="utf-8", errors="replace") as source:
            first = next(csv.reader(source), None)
    except csv.Error:
        # A first value too long for the reader, or quoted where it may not be.
        raise MediaDcrError.from_safe("The table 'embeddings' has a malformed quoted value at line 1") from None
    if not first:
        raise MediaDcrError.from_safe("Unable to determine number of embeddings")
    count = len(first) - 2
    if count <= 0:
        raise MediaDcrError.from_safe("Number of embeddings cannot be zero")
    return count


def determine_num_embeddings_from_table(cursor: sqlite3.Cursor, table: str) -> int:
    cursor = execute(cursor, f"SELECT * FROM {identifier(table)} LIMIT 1")
    return len(cursor.description) - 2


def predict_scores(model, x: np.ndarray, distinct_rows: bool = True) -> np.ndarray:
    """The model's probability of the positive class for each row of `x`. Rows of one-hot
    segments and demographics repeat a few distinct vectors many times, and a nearest-neighbour
    query among many equidistant training rows visits them all, so with `distinct_rows` each
    distinct row is scored once (a sort, n log n) and the scores are spread back; the scores
    are those of the rows. Models whose cost per row is small (trees, linear models) skip the
    sort, which would cost more than it saves."""
    if not distinct_rows or x.ndim != 2 or x.shape[1] == 0:
        return model.predict_proba(x)[:, 1]
    distinct, inverse = np.unique(x, axis=0, return_inverse=True)
    if len(distinct) == len(x):
        return model.predict_proba(x)[:, 1]
    return model.predict_proba(distinct)[:, 1][inverse.reshape(-1)]

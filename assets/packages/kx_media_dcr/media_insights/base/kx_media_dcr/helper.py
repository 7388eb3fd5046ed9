"""Counts the embedding columns of an embeddings file or table; scores feature rows."""
import sqlite3

import numpy as np

from .db import execute
from .sql import identifier
from .table_rules import embeddings_width


def determine_num_embeddings(path: str) -> int:
    """Values of the first CSV row (blank lines before it skipped) minus the user id and the
    scope, counted while the row is read (`strict_input.embeddings_first_row`)."""
    return embeddings_width(path)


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

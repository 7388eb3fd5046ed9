"""Shapes of the embeddings data."""
import csv

from .error import MediaDcrError


def determine_num_embeddings(path: str) -> int:
    """The number of embedding values per row: the first row's field count minus
    the user id and the scope. The row is only counted here, leniently (blank lines skipped);
    the ingestion then reads every row strictly, this one included, and refuses a malformed
    one with its line."""
    with open(path, newline="", encoding="utf-8", errors="replace") as f:
        first = next((row for row in csv.reader(line.replace("\0", "") for line in f) if row), None)
    if not first:
        raise MediaDcrError.from_safe("Unable to determine number of embeddings")
    count = len(first) - 2
    if count <= 0:
        raise MediaDcrError.from_safe("Number of embeddings cannot be zero")
    return count


"""Shapes of the embeddings data."""
from .table_rules import embeddings_width


def determine_num_embeddings(path: str) -> int:
    """The number of embedding values per row: the first row's values (blank lines before it
    skipped) but the user id and the scope, counted while the row is read, and refused past the
    maximum before the rest is read (`strict_input.embeddings_first_row`). The ingestion then
    reads every row strictly, this one included, and refuses a malformed one with its line."""
    return embeddings_width(path)

"""Participant tables read strictly in batches: every row of the header-less CSV table through
`strict_input.table_rows` (a row of the wrong number of values, a NUL, a broken quote, bytes
that are not UTF-8 and a header line are refused with a safe error naming the table and the
line), handed on in lists of up to BATCH_SIZE rows, with the digest of the rows read."""
from typing import Callable, List, Optional, Sequence

from . import privacy, strict_input

BATCH_SIZE = 10000


def process_csv_batch(csv_file_path: str, process_fn: Callable[[List[List[str]]], None], table: str,
                      header: Sequence[str], wrong_width: Optional[str] = None,
                      batch_rows: Optional[int] = None) -> privacy.DataDigest:
    """Calls `process_fn` with consecutive lists of up to `batch_rows` rows of the table
    (BATCH_SIZE, read when called, where not given), each of as many values as `header` names
    (its column names: a first line that spells them is a header line); returns the digest of
    the rows read (`privacy.DataDigest`)."""
    batch_rows = batch_rows or BATCH_SIZE
    digest, batch = privacy.DataDigest(), []
    for row in strict_input.table_rows(csv_file_path, table, len(header), header, wrong_width):
        batch.append(row)
        if len(batch) >= batch_rows:
            process_fn(batch)
            digest += privacy.rows_digest(batch)
            batch = []
    if batch:
        process_fn(batch)
        digest += privacy.rows_digest(batch)
    return digest

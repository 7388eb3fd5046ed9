"""Ingestion of the publisher's embeddings into SQLite, for every revision of the package."""
import json
import os
import time
from typing import Dict, List

from . import db, privacy, publisher_data
from .helper import determine_num_embeddings
from .logger import logger
from .matching_pairs import new_database
from .strict_input import fail_closed
from .table_batches import process_csv_batch

__all__ = ["ingest_embeddings"]


def ingest_embeddings(output_dir: str, csv_path: str) -> None:
    """Writes <output_dir>/embeddings.db: `embeddings` (`user_id`, `scope`, `e0` ...), and the
    ingestion report "report.json". The table is read strictly (`strict_input.table_rows`): a
    row of another number of values than the first, a NUL, a broken quote, bytes that are not
    UTF-8 or a header line is refused with a safe error naming the line, and nothing is left
    behind. An embedding value that cannot be read as a finite number (a text that is no
    number, NaN, an infinity) or that is missing (an empty field) is stored as 0.0, and counted
    in the report, so that no model ever meets it."""
    start = time.time()
    count = determine_num_embeddings(csv_path)
    names = [f"e{i}" for i in range(count)]
    report_path = os.path.join(output_dir, "report.json")
    with fail_closed([report_path]), new_database(os.path.join(output_dir, "embeddings.db"),
                                                               output_dir) as (cur, connection):
        columns = [("user_id", "TEXT NOT NULL"), ("scope", "TEXT")] + [(name, "REAL") for name in names]
        db.create_table(cur, "embeddings", columns)
        publisher_data.store(cur, "embeddings", _insert_rows(cur, csv_path, ["user_id", "scope", *names]))
        report = _clean_embedding_values(cur, names)
        with open(report_path, "w") as f:
            json.dump({"embeddings": report}, f, separators=(",", ":"))
        logger.debug("Ingested %d embedding rows with %d columns (%d values missing, %d unreadable)",
                     report["num_ingested_rows"], count, report["num_missing_values"], report["num_unreadable_values"])
        cur.execute("CREATE INDEX embeddings_scope_index ON embeddings (scope)")
        connection.commit()
        connection.close()
    logger.debug("Ingestion took %d seconds", int(time.time() - start))


def _insert_rows(cur, csv_path: str, header: List[str]) -> privacy.DataDigest:
    """Stores every row of the table as it is read (each value as its text, which the columns
    take as a number where it is one); returns the digest of the rows."""
    statement = f"INSERT INTO embeddings VALUES ({', '.join('?' * len(header))})"
    return process_csv_batch(csv_path, lambda rows: cur.executemany(statement, rows), "embeddings", header)


# The import keeps what a REAL column cannot take as a number as text; a number too large
# for a double is read as an infinity. Column names are the package's own ("e0", ...).
_MISSING_VALUE = "({0} IS NULL OR (typeof({0}) = 'text' AND trim({0}) = ''))"
_UNREADABLE_VALUE = ("((typeof({0}) = 'text' AND trim({0}) != '') OR typeof({0}) = 'blob' "
                     "OR (typeof({0}) = 'real' AND abs({0}) > 1.7976931348623157e308))")


def _clean_embedding_values(cur, names: List[str]) -> Dict[str, int]:
    """Counts the rows and the missing and unreadable embedding values, then stores each of
    those values as 0.0; one pass to count and one to rewrite."""
    missing = " + ".join(f"SUM({_MISSING_VALUE.format(n)})" for n in names)
    unreadable = " + ".join(f"SUM({_UNREADABLE_VALUE.format(n)})" for n in names)
    rows, num_missing, num_unreadable = cur.execute(
        f"SELECT COUNT(*), {missing}, {unreadable} FROM embeddings").fetchone()
    if num_missing or num_unreadable:
        assignments = ", ".join(
            f"{n} = CASE WHEN {_MISSING_VALUE.format(n)} OR {_UNREADABLE_VALUE.format(n)} THEN 0.0 ELSE {n} END"
            for n in names)
        cur.execute(f"UPDATE embeddings SET {assignments}")
    return {"num_ingested_rows": int(rows), "num_missing_values": int(num_missing or 0),
            "num_unreadable_values": int(num_unreadable or 0)}

"""Ingestion of the publisher's embeddings into SQLite, for every revision of the package."""
import json
import os
import time
from typing import Dict, List

from . import db
from .helper import determine_num_embeddings
from .logger import logger

__all__ = ["ingest_embeddings"]


def ingest_embeddings(output_dir: str, csv_path: str) -> None:
    """Writes <output_dir>/embeddings.db: `embeddings` (`user_id`, `scope`, `e0` ...), and the
    ingestion report "report.json". An embedding value that cannot be read as a finite number
    (a text that is no number, NaN, an infinity) or that is missing (an empty or absent field)
    is stored as 0.0, and counted in the report, so that no model ever meets it."""
    start = time.time()
    count = determine_num_embeddings(csv_path)
    db_path = os.path.join(output_dir, "embeddings.db")
    cur, connection = db.create_cursor(db_path, output_dir)
    columns = [("user_id", "TEXT NOT NULL"), ("scope", "TEXT")] + [(f"e{i}", "REAL") for i in range(count)]
    db.create_table(cur, "embeddings", columns)
    connection.commit()
    db.import_csv_file(db_path, csv_path, "embeddings")
    report = _clean_embedding_values(cur, [f"e{i}" for i in range(count)])
    with open(os.path.join(output_dir, "report.json"), "w") as f:
        json.dump({"embeddings": report}, f, separators=(",", ":"))
    logger.debug("Ingested %d embedding rows with %d columns (%d values missing, %d unreadable)",
                 report["num_ingested_rows"], count, report["num_missing_values"], report["num_unreadable_values"])
    cur.execute("CREATE INDEX embeddings_scope_index ON embeddings (scope)")
    connection.commit()
    connection.close()
    logger.debug("Ingestion took %d seconds", int(time.time() - start))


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

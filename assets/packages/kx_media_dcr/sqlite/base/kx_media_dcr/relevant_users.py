"""The relevant publisher users: the universe that every later count and
model works on. With embeddings these are the users that have embeddings,
otherwise the users that have segments; demographics never add users. The database keeps the
digest of the dataset they were taken from (`publisher_data`), which every computation over
them keys its draws by."""
import time
from typing import Optional

from . import db, publisher_data
from .logger import logger
from .node_failures import fail_closed

__all__ = ["compute_relevant_users"]


def compute_relevant_users(db_path: str, output_dir: str, segments_path: str, embeddings_path: Optional[str] = None) -> None:
    """Writes the relevant users' database at `db_path`; a dataset without the digests of its
    rows is refused before any table is made, and a failure leaves nothing."""
    logger.debug("Starting with determining relevant publisher user ids")
    start = time.time()
    with fail_closed([db_path]):
        cur, connection = db.create_cursor(db_path, output_dir)
        try:
            _compute_relevant_users(cur, connection, segments_path, embeddings_path)
        finally:
            connection.close()
    logger.debug("Determining relevant user ids took %d seconds", int(time.time() - start))


def _compute_relevant_users(cur, connection, segments_path: str, embeddings_path: Optional[str]) -> None:
    schema = "embeddings" if embeddings_path else "segments"
    db.attach(cur, embeddings_path or segments_path, schema)
    digests = publisher_data.read(cur, [schema])
    if embeddings_path:
        db.execute(
            cur, "CREATE TABLE relevant_publisher_user_ids AS SELECT DISTINCT user_id FROM embeddings.embeddings"
        )
        db.execute(
            cur,
            "CREATE TABLE relevant_publisher_user_ids_by_scope AS "
            "SELECT DISTINCT user_id, scope FROM embeddings.embeddings",
        )
        db.execute(
            cur,
            "CREATE INDEX relevant_publisher_user_ids_by_scope_scope_index "
            "ON relevant_publisher_user_ids_by_scope (scope)",
        )
    else:
        db.execute(cur, "CREATE TABLE relevant_publisher_user_ids AS SELECT DISTINCT user_id FROM segments.segments")
    for name, digest in digests.items():
        publisher_data.store(cur, name, digest)
    count = cur.execute("SELECT COUNT(*) FROM relevant_publisher_user_ids").fetchone()[0]
    logger.debug("Got a total of %d users.", count)
    connection.commit()
    cur.execute(f"DETACH DATABASE {schema}")

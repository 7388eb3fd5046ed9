"""The relevant publisher users: the universe that every later count and
model works on. With embeddings these are the users that have embeddings,
otherwise the users that have segments; demographics never add users. The database keeps the
digest of the dataset they were taken from (`publisher_data`), which every computation over
them keys its draws by."""
import time
from typing import Optional

from . import db, publisher_data
from .logger import logger

__all__ = ["compute_relevant_users"]


def compute_relevant_users(db_path: str, output_dir: str, segments_path: str, embeddings_path: Optional[str] = None) -> None:
    logger.debug("Starting with determining relevant publisher user ids")
    start = time.time()
    cur, connection = db.create_cursor(db_path, output_dir)
    if embeddings_path:
        db.attach(cur, embeddings_path, "embeddings")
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
        schema = "embeddings"
    else:
        db.attach(cur, segments_path, "segments")
        db.execute(cur, "CREATE TABLE relevant_publisher_user_ids AS SELECT DISTINCT user_id FROM segments.segments")
        schema = "segments"
    publisher_data.copy(cur, schema)
    count = cur.execute("SELECT COUNT(*) FROM relevant_publisher_user_ids").fetchone()[0]
    logger.debug("Got a total of %d users.", count)
    logger.debug("Determining relevant user ids took %d seconds", int(time.time() - start))
    connection.commit()
    cur.execute(f"DETACH DATABASE {schema}")
    connection.close()

"""The publisher users taken into account: those with embeddings, else those with segments.
The database keeps the digest of the dataset they come from, which every draw over them is
keyed by."""
import os
from typing import Optional

from .db import attach, create_cursor, execute, read_publisher_data, write_publisher_data
from .error import MediaDcrError
from .logger import get_logger
from .node_failures import fail_closed
from .timing import timed, with_timer_report


@with_timer_report
@timed("compute_relevant_users")
def compute_relevant_users(db_path: str, output_dir: str, segments_path: Optional[str] = None,
                           embeddings_path: Optional[str] = None, timer_ref=None) -> None:
    if segments_path is None and embeddings_path is None:
        raise MediaDcrError.from_safe(
            "Computing the population of publisher users requires either segments or embeddings information")
    if os.path.exists(db_path):
        os.remove(db_path)
    with fail_closed([db_path]):
        cursor, connection = create_cursor(db_path, output_dir)
        try:
            count = _relevant_users(cursor, segments_path, embeddings_path)
            connection.commit()
        finally:
            connection.close()
    get_logger().debug("Relevant publisher users: %d", count)


def _relevant_users(cursor, segments_path: Optional[str], embeddings_path: Optional[str]) -> int:
    execute(cursor, "CREATE TABLE relevant_publisher_user_ids (user_id TEXT PRIMARY KEY)")
    if embeddings_path is not None:
        attach(cursor, embeddings_path, "embeddings")
        execute(cursor, "INSERT INTO relevant_publisher_user_ids (user_id) "
                        "SELECT DISTINCT user_id FROM embeddings.embeddings ORDER BY user_id")
        execute(cursor, "CREATE TABLE relevant_publisher_user_ids_by_scope (user_id TEXT, scope TEXT)")
        execute(cursor, "INSERT INTO relevant_publisher_user_ids_by_scope (user_id, scope) "
                        "SELECT DISTINCT user_id, scope FROM embeddings.embeddings ORDER BY scope, user_id")
        execute(cursor, "CREATE INDEX relevant_by_scope_scope ON relevant_publisher_user_ids_by_scope (scope)")
        source = "embeddings"
    else:
        attach(cursor, segments_path, "segments")
        execute(cursor, "INSERT INTO relevant_publisher_user_ids (user_id) "
                        "SELECT DISTINCT user_id FROM segments.segments ORDER BY user_id")
        source = "segments"
    write_publisher_data(cursor, read_publisher_data(cursor, source))
    return execute(cursor, "SELECT COUNT(*) FROM relevant_publisher_user_ids").fetchone()[0]

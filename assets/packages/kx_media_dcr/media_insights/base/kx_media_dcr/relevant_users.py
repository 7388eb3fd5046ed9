"""The publisher users taken into account: those with embeddings, else those with segments."""
import os
from typing import Optional

from .db import attach, create_cursor, execute
from .error import MediaDcrError
from .logger import get_logger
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
    cursor, connection = create_cursor(db_path, output_dir)
    execute(cursor, "CREATE TABLE relevant_publisher_user_ids (user_id TEXT PRIMARY KEY)")
    if embeddings_path is not None:
        attach(cursor, embeddings_path, "embeddings")
        execute(cursor, "INSERT INTO relevant_publisher_user_ids (user_id) "
                        "SELECT DISTINCT user_id FROM embeddings.embeddings ORDER BY user_id")
        execute(cursor, "CREATE TABLE relevant_publisher_user_ids_by_scope (user_id TEXT, scope TEXT)")
        execute(cursor, "INSERT INTO relevant_publisher_user_ids_by_scope (user_id, scope) "
                        "SELECT DISTINCT user_id, scope FROM embeddings.embeddings ORDER BY scope, user_id")
        execute(cursor, "CREATE INDEX relevant_by_scope_scope ON relevant_publisher_user_ids_by_scope (scope)")
    else:
        attach(cursor, segments_path, "segments")
        execute(cursor, "INSERT INTO relevant_publisher_user_ids (user_id) "
                        "SELECT DISTINCT user_id FROM segments.segments ORDER BY user_id")
    count = execute(cursor, "SELECT COUNT(*) FROM relevant_publisher_user_ids").fetchone()[0]
    connection.commit()
    connection.close()
    get_logger().debug("Relevant publisher users: %d", count)

"""The user list of a retargeting audience: the matched users of one audience type."""
from .db import execute, open_read_only, write_csv
from .error import MediaDcrError
from .timing import timed


@timed("retargeting")
def retargeting(output_dir: str, overlap_path: str, output_csv_path: str, audience_type: str, timer_ref=None) -> int:
    cursor, connection = open_read_only(overlap_path)
    try:
        found = execute(cursor, "SELECT rowid FROM audience_type_map WHERE audience_type = ?", (audience_type,)).fetchone()
        if found is None:
            raise MediaDcrError(f"Audience type '{audience_type}' does not exist")
        return write_csv(cursor, output_csv_path,
                         "SELECT user_id FROM matched WHERE audience_type = ? ORDER BY user_id", (found[0],))
    finally:
        connection.close()

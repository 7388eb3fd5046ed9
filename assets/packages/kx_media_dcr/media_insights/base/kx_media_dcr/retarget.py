"""The user list of a retargeting audience: the matched users of one audience type."""
from typing import List, Sequence, Tuple

from .db import execute, open_read_only, write_csv
from .error import MediaDcrError
from .sql import identifier
from .node_failures import fail_closed
from .safe_text import shown
from .timing import timed

TOO_SMALL = "The overlap of the requested audience type is too small to be activated"
# The smallest published overlap whose users are handed out.
MIN_LIST_SIZE = 150


def activatable(statistics: Sequence[Tuple[str, int, int]]) -> List[Tuple[str, int, int]]:
    """The (audience type, advertiser size, overlap size) rows of the types whose users may be
    handed out: those whose published overlap size is above 0. The statistics zero an overlap
    below the minimum size, and a user list of it would reveal what the zero hides."""
    return [row for row in statistics if (row[2] or 0) > 0]


def require_activatable(cursor, audience_type: str, schema: str = "main") -> None:
    """Refuses a type that the overlap statistics (in the overlap database under `schema`, a
    package name) do not list with a published (noisy) overlap of at least MIN_LIST_SIZE."""
    found = execute(cursor, f"SELECT overlap_size FROM {identifier(schema)}.overlap_statistics WHERE audience_type = ?",
                    (audience_type,)).fetchone()
    if found is None or (found[0] or 0) < MIN_LIST_SIZE:
        raise MediaDcrError.from_safe(TOO_SMALL)


@timed("retargeting")
def retargeting(output_dir: str, overlap_path: str, output_csv_path: str, audience_type: str, timer_ref=None) -> int:
    cursor, connection = open_read_only(overlap_path)
    try:
        found = execute(cursor, "SELECT rowid FROM audience_type_map WHERE audience_type = ?", (audience_type,)).fetchone()
        if found is None:
            raise MediaDcrError(f"Audience type '{shown(audience_type)}' does not exist")
        require_activatable(cursor, audience_type)
        with fail_closed([output_csv_path]):
            return write_csv(cursor, output_csv_path,
                             "SELECT user_id FROM matched WHERE audience_type = ? ORDER BY user_id", (found[0],))
    finally:
        connection.close()

"""The user list of an exclusion-targeting audience: the publisher's users that are not
matched to one audience type."""
import os
from typing import Dict

from .db import (FigureNoise, GroupDigest, attach, create_cursor, execute, published_count, read_publisher_data,
                 read_uploads, type_key, with_data, write_csv)
from .error import MediaDcrError
from .retarget import MIN_LIST_SIZE, require_activatable
from .node_failures import fail_closed
from .safe_text import shown
from .timing import timed

# The published figure of an exclusion-targeting audience's size (the smallest list handed out
# is MIN_LIST_SIZE, as for every user list).
EXCLUSION_FIGURE = "exclusion_targeting.size"
TOO_SMALL = "The exclusion-targeting audience of the requested audience type is too small to be handed out"

EXCLUDED_USERS = """
    SELECT DISTINCT p.user_id FROM matching.publisher p
    WHERE NOT EXISTS (SELECT 1 FROM overlap.matched m WHERE m.user_id = p.user_id AND m.audience_type = ?)
    ORDER BY p.user_id"""


def _open(output_dir: str, overlap_path: str, matching_path: str):
    cursor, connection = create_cursor(os.path.join(output_dir, "exclusion_targeting.db"), output_dir)
    attach(cursor, overlap_path, "overlap")
    attach(cursor, matching_path, "matching")
    return cursor, connection


def _close(output_dir: str, connection) -> None:
    connection.close()
    os.remove(os.path.join(output_dir, "exclusion_targeting.db"))


def _sizes(cursor, noise: FigureNoise, minimum: int) -> Dict[str, int]:
    """Per audience type text, the published number of publisher users not matched to it: its
    figure's noise drawn for the type's key (the digest of its uploaded ids, not its name) and
    the publisher's matching data, 0 below the minimum. Every size carries noise, that of a
    type without overlap and that of a type matching every user too: the publisher's user
    count less an exact one would reveal the exact overlap."""
    noise = with_data(noise, read_publisher_data(cursor, "matching"))
    everyone = execute(cursor, "SELECT COUNT(DISTINCT user_id) FROM matching.publisher").fetchone()[0]
    matched = dict(execute(cursor, "SELECT audience_type, COUNT(DISTINCT user_id) FROM overlap.matched "
                                   "GROUP BY audience_type").fetchall())
    uploads = read_uploads(cursor, "overlap")
    types = execute(cursor, "SELECT rowid, audience_type FROM overlap.audience_type_map ORDER BY audience_type").fetchall()
    return {text: published_count(noise, EXCLUSION_FIGURE, type_key(uploads.get(number, GroupDigest(0, 0)), text),
                                  everyone - matched.get(number, 0), minimum)
            for number, text in types}


def exclusion_targeting_sizes(output_dir: str, overlap_path: str, matching_path: str, noise: FigureNoise,
                              minimum: int = MIN_LIST_SIZE) -> Dict[str, int]:
    """Per audience type text, the published size of its exclusion-targeting audience."""
    cursor, connection = _open(output_dir, overlap_path, matching_path)
    try:
        return _sizes(cursor, noise, minimum)
    finally:
        _close(output_dir, connection)


@timed("exclusion_targeting")
def exclusion_targeting(output_dir: str, overlap_path: str, matching_path: str, output_csv_path: str,
                        audience_type: str, timer_ref=None) -> int:
    cursor, connection = _open(output_dir, overlap_path, matching_path)
    try:
        found = execute(cursor, "SELECT rowid FROM overlap.audience_type_map WHERE audience_type = ?",
                        (audience_type,)).fetchone()
        if found is None:
            raise MediaDcrError(f"Audience type '{shown(audience_type)}' does not exist")
        require_activatable(cursor, audience_type, "overlap")
        # The list is handed out only where its published size (the same noisy figure) reaches
        # the minimum; nothing is written otherwise.
        if not _sizes(cursor, FigureNoise(True), MIN_LIST_SIZE).get(audience_type):
            raise MediaDcrError.from_safe(TOO_SMALL)
        with fail_closed([output_csv_path]):
            return write_csv(cursor, output_csv_path, EXCLUDED_USERS, (found[0],))
    finally:
        _close(output_dir, connection)

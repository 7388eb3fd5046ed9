"""The user list of an exclusion-targeting audience: the publisher's users that are not
matched to one audience type."""
import os
from typing import Dict, Tuple

from .db import GroupDigest, attach, create_cursor, digests_by, execute, write_csv
from .error import MediaDcrError
from .retarget import require_activatable
from .timing import timed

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


def exclusion_targeting_sizes(output_dir: str, overlap_path: str, matching_path: str,
                              secret: bytes) -> Dict[str, Tuple[GroupDigest, int]]:
    """Per audience type text, the digest and the number of the publisher users not matched to
    it. A digest is a sum over members, so the excluded users' digest is the publisher's less
    the matched users'."""
    cursor, connection = _open(output_dir, overlap_path, matching_path)
    try:
        whole = digests_by(cursor, "SELECT 0 AS everyone, user_id FROM matching.publisher", "everyone", "user_id",
                           secret).get(0, (GroupDigest(0, 0), 0))
        matched = digests_by(cursor, "SELECT audience_type, user_id FROM overlap.matched", "audience_type", "user_id",
                             secret)
        types = execute(cursor, "SELECT rowid, audience_type FROM overlap.audience_type_map "
                                "ORDER BY audience_type").fetchall()
        sizes = {}
        for number, audience_type in types:
            digest, count = matched.get(number, (GroupDigest(0, 0), 0))
            sizes[audience_type] = (GroupDigest(whole[0].total - digest.total, whole[1] - count), whole[1] - count)
        return sizes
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
            raise MediaDcrError(f"Audience type '{audience_type}' does not exist")
        require_activatable(cursor, audience_type, "overlap")
        return write_csv(cursor, output_csv_path, EXCLUDED_USERS, (found[0],))
    finally:
        _close(output_dir, connection)

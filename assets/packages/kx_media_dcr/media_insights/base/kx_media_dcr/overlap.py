"""Users present in both datasets, and the noisy overlap statistics per audience type. Every
draw is keyed by the publisher's matching data too, whose digest the overlap database keeps
for the nodes that read it."""
import json
import os
from typing import Optional

from .db import (GroupDigest, attach, create_cursor, digests_by, execute, figure_noise, published_count,
                 read_publisher_data, type_key, with_data, write_publisher_data, write_uploads)
from .logger import get_logger
from .node_failures import fail_closed
from .privacy import drop_types_past_bound, upload_secret
from .timing import timed, with_timer_report

# The matched (user, type) pairs of publisher users in more types than a person may count in,
# with the user's id and the type's text.
_USER_PAIRS_PAST_BOUND = """
    SELECT m.rowid, m.user_id, t.audience_type FROM matched m
    JOIN audiences.audience_type_map t ON t.rowid = m.audience_type
    WHERE m.user_id IN (SELECT user_id FROM matched GROUP BY user_id HAVING COUNT(*) > ?)"""


def published_sizes(noise, upload: GroupDigest, audience_type: str, matched: int, minimum: int):
    """(advertiser size, overlap size) of one audience type as published: the noise of each
    figure for the type's key (the digest of the ids uploaded for it; not its name), 0 below the
    minimum, and the overlap never above the advertiser size. The insights clip their counts
    to the same overlap."""
    key = type_key(upload, audience_type)
    advertiser_size = published_count(noise, "overlap.advertiser_size", key, upload.members, minimum)
    overlap_size = published_count(noise, "overlap", key, matched, minimum)
    return advertiser_size, min(overlap_size, advertiser_size)


@with_timer_report
@timed("overlap_basic")
def overlap_basic(db_path: str, matching_path: str, audiences_path: str, output_dir: str,
                  min_overlap_size_in_statistics: Optional[int] = None, add_noise: bool = True,
                  hide_absolute_values_from_insights: bool = False, timer_ref=None) -> None:
    noise = figure_noise(add_noise)
    # Which types a user of many ids keeps is a keyed draw from the task's secret: without it
    # nothing is matched (a local check without noise, which publishes nothing, draws it from the
    # noise's plain key).
    secret = upload_secret() if add_noise else noise.secret
    threshold = min_overlap_size_in_statistics or 0
    if os.path.exists(db_path):
        os.remove(db_path)
    overlap_path = os.path.join(output_dir, "overlap.json")
    with fail_closed([db_path, overlap_path]):
        cursor, connection = create_cursor(db_path, output_dir)
        try:
            statistics = _overlap(cursor, noise, secret, matching_path, audiences_path, threshold)
            connection.commit()
        finally:
            connection.close()
        if hide_absolute_values_from_insights:
            entries = [{"audience_type": row[0]} for row in statistics]
        else:
            entries = [{"audience_type": t, "advertiser_size": a, "overlap_size": o} for t, a, o in statistics]
        with open(overlap_path, "w") as overlap_file:
            json.dump({"overlap_statistics": entries}, overlap_file, indent=2)
    get_logger().info("Overlap computed for %d audience types", len(statistics))


def _overlap(cursor, noise, secret: bytes, matching_path: str, audiences_path: str, threshold: int):
    attach(cursor, matching_path, "matching")
    attach(cursor, audiences_path, "audiences")
    data = read_publisher_data(cursor, "matching")
    write_publisher_data(cursor, data)
    noise = with_data(noise, data)
    # Several matching ids of one user count once per audience type.
    execute(cursor, "CREATE TABLE matched (user_id TEXT, audience_type INTEGER, matching_id INTEGER)")
    execute(cursor, """
        INSERT INTO matched (user_id, audience_type, matching_id)
        SELECT p.user_id, a.audience_type, MIN(p.matching_id)
        FROM matching.publisher p JOIN audiences.advertiser a ON a.matching_id = p.matching_id
        GROUP BY p.user_id, a.audience_type
        ORDER BY a.audience_type, p.user_id""")
    # A person counts in at most TYPES_PER_ID of the upload's types after matching too: the bound
    # on an uploaded id leaves a user of k matching ids in up to k times that many types (each id
    # in near-copies of its own), so the pairs of a user past the bound are cut to the types of
    # the smallest keyed hash of (user id, type), the draw of the bound on an id. Every count,
    # list and model after this reads these pairs; a user matched by one id keeps what its id kept.
    drop_types_past_bound(cursor, _USER_PAIRS_PAST_BOUND, "matched", secret)
    execute(cursor, "CREATE INDEX matched_user_id ON matched (user_id)")
    execute(cursor, "CREATE INDEX matched_audience_type ON matched (audience_type)")
    execute(cursor, "CREATE TABLE advertiser_audience_type_count (audience_type INTEGER, audience_type_count INTEGER)")
    # Every type of the upload is counted, one whose every id keeps other types (past the bound of
    # types an id counts in) as a type of nobody: a result lists every requested type.
    execute(cursor, """
        INSERT INTO advertiser_audience_type_count (audience_type, audience_type_count)
        SELECT t.rowid, COUNT(a.matching_id) FROM audiences.audience_type_map t
        LEFT JOIN audiences.advertiser a ON a.audience_type = t.rowid GROUP BY t.rowid ORDER BY t.rowid""")
    execute(cursor, "CREATE TABLE audience_type_map (audience_type TEXT)")
    execute(cursor, "INSERT INTO audience_type_map (rowid, audience_type) "
                    "SELECT rowid, audience_type FROM audiences.audience_type_map ORDER BY rowid")
    types = execute(cursor, "SELECT rowid, audience_type FROM audience_type_map ORDER BY audience_type").fetchall()
    # Each size draws its noise from the figure and the type's key: the digest of the ids
    # uploaded for the type, never which of them matched, so a type holding one more id draws
    # afresh whether or not the publisher knows it, and never its name, so the same ids under
    # two names publish one set of figures. The digests are kept for the nodes that publish
    # other figures of the types. A type that matched nobody is drawn like any other.
    uploads = {number: digest for number, (digest, _) in digests_by(cursor, """
        SELECT a.audience_type AS audience_type, m.matching_id AS member
        FROM audiences.advertiser a JOIN audiences.matching_ids m ON m.rowid = a.matching_id""",
                                                                  "audience_type", "member", noise.secret).items()}
    # A type that kept no id is keyed by the empty upload, as a type of nobody.
    uploads = {number: uploads.get(number, GroupDigest(0, 0)) for number, _ in types}
    matched = dict(execute(cursor, "SELECT audience_type, COUNT(DISTINCT user_id) FROM matched "
                                   "GROUP BY audience_type").fetchall())
    write_uploads(cursor, uploads)
    statistics = []
    for number, audience_type in types:
        upload = uploads.get(number, GroupDigest(0, 0))
        statistics.append((audience_type, *published_sizes(noise, upload, audience_type, matched.get(number, 0),
                                                           threshold)))
    execute(cursor, "CREATE TABLE overlap_statistics (audience_type TEXT, advertiser_size INTEGER, overlap_size INTEGER)")
    cursor.executemany("INSERT INTO overlap_statistics VALUES (?, ?, ?)", statistics)
    return statistics

"""Overlap of the relevant publisher users with the advertiser's audiences."""
import json
import os

from . import db
from .noisy_counts import store_request_digests
from .sql import create_round_integer_fn

__all__ = ["compute_overlap"]


def _create_merged(cur) -> None:
    """One row per relevant publisher user and advertiser row of its matching id."""
    db.execute(
        cur,
        "CREATE TABLE merged AS "
        "SELECT r.user_id AS user_id, p.matching_id AS matching_id, a.audience_type AS audience_type "
        "FROM relevant_users.relevant_publisher_user_ids r "
        "JOIN matching.publisher p ON p.user_id = r.user_id "
        "JOIN matching.advertiser a ON a.matching_id = p.matching_id",
    )


# The ids uploaded per audience, as texts where the ingestion kept them.
_UPLOADED = ("SELECT a.audience_type AS audience_type, t.text AS text FROM matching.advertiser a "
             "JOIN matching.advertiser_ids t ON t.matching_id = a.matching_id")


def compute_overlap(db_path: str, relevant_users_path: str, matching_path: str, round_counts_to=3, output_dir: str = "/output") -> None:
    """Writes the overlap database at `db_path` (`merged`, `overlap_rounded`,
    `audience_type_map`) and <output_dir>/overlap.json."""
    round_count = create_round_integer_fn(round_counts_to)
    cur, connection = db.create_cursor(db_path, output_dir)
    db.attach(cur, matching_path, "matching")
    db.attach(cur, relevant_users_path, "relevant_users")
    _create_merged(cur)
    db.execute(
        cur,
        "CREATE TABLE overlap_rounded AS "
        "SELECT m.audience_type_str AS audience_type, m.audience_type AS audience_type_code, "
        f"{round_count('a.advertiser_size')} AS advertiser_size, "
        f"{round_count('COALESCE(o.overlap_size, 0)')} AS overlap_size "
        "FROM matching.audience_type_map m "
        "JOIN (SELECT audience_type, COUNT(DISTINCT matching_id) AS advertiser_size "
        "      FROM matching.advertiser GROUP BY audience_type) a ON a.audience_type = m.audience_type "
        "LEFT JOIN (SELECT audience_type, COUNT(DISTINCT user_id) AS overlap_size "
        "      FROM merged GROUP BY audience_type) o ON o.audience_type = m.audience_type",
    )
    rows = cur.execute("SELECT audience_type, advertiser_size, overlap_size FROM overlap_rounded").fetchall()
    statistics = [
        {"audience_type": name, "advertiser_size": advertiser, "overlap_size": overlap} for name, advertiser, overlap in rows
    ]
    with open(os.path.join(output_dir, "overlap.json"), "w") as f:
        json.dump({"audience_types": statistics}, f, indent=2, ensure_ascii=True)
    db.execute(cur, "CREATE TABLE audience_type_map AS SELECT * FROM matching.audience_type_map")
    store_request_digests(cur, _UPLOADED)
    connection.commit()
    connection.close()

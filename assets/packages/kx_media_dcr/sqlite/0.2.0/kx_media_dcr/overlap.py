"""Overlap of the relevant publisher users with the advertiser's audiences."""
from . import db
from .noisy_counts import store_request_digests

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


def compute_overlap(db_path: str, relevant_users_path: str, matching_path: str, output_dir: str = "/output") -> None:
    """Writes the overlap database at `db_path`: `merged`, `audience_type_map` and
    `audience_request` (the digest of the ids uploaded for each audience).
    The overlap statistics are the insights' ("overlap.json" there)."""
    cur, connection = db.create_cursor(db_path, output_dir)
    db.attach(cur, matching_path, "matching")
    db.attach(cur, relevant_users_path, "relevant_users")
    _create_merged(cur)
    db.execute(cur, "CREATE TABLE audience_type_map AS SELECT * FROM matching.audience_type_map")
    store_request_digests(cur, _UPLOADED)
    connection.commit()
    connection.close()

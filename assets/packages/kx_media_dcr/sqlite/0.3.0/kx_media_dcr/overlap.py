"""Overlap of the relevant publisher users with the advertiser's audiences."""
from . import db

__all__ = ["compute_overlap"]


def _create_merged(cur) -> None:
    """One row per relevant publisher user and advertiser row of its matching id."""
    db.execute(
        cur,
        "CREATE TABLE merged AS "
        "SELECT r.user_id AS user_id, p.matching_id AS matching_id, a.audience_type AS audience_type "
        "FROM relevant_users.relevant_publisher_user_ids r "
        "JOIN matching.publisher p ON p.user_id = r.user_id "
        "JOIN audiences.advertiser a ON a.matching_id = p.matching_id",
    )


def compute_overlap(
    db_path: str, relevant_users_path: str, matching_path: str, audiences_path: str, output_dir: str = "/output"
) -> None:
    """Writes the overlap database at `db_path`: `merged` and `audience_type_map`."""
    cur, connection = db.create_cursor(db_path, output_dir)
    db.attach(cur, matching_path, "matching")
    db.attach(cur, audiences_path, "audiences")
    db.attach(cur, relevant_users_path, "relevant_users")
    _create_merged(cur)
    db.execute(cur, "CREATE TABLE audience_type_map AS SELECT * FROM audiences.audience_type_map")
    connection.commit()
    connection.close()

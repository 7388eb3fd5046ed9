# From here on the advertiser's rows, and the texts of the ids uploaded for each audience, come
# from the audiences database.
_UPLOADED = ("SELECT a.audience_type AS audience_type, t.matching_id AS text FROM audiences.advertiser a "
             "JOIN audiences.matching_ids t ON t.rowid = a.matching_id")


def compute_overlap(  # noqa: F811
    db_path: str, relevant_users_path: str, matching_path: str, audiences_path: str, output_dir: str = "/output"
) -> None:
    """Writes the overlap database at `db_path`: `merged`, `audience_type_map` and
    `audience_request` (the digest of the ids uploaded for each audience)."""
    _write_overlap_database(db_path, output_dir, relevant_users_path,
                            {"matching": matching_path, "audiences": audiences_path}, "audiences")

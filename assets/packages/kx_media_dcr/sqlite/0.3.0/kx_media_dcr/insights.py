# From here on the advertiser's audiences come from their own database, and a group whose
# rounded publisher count is 0 has no affinity and is left out.


def prepare_advertiser_data(output_dir: str, db_path: str, audiences_path: str) -> None:  # noqa: F811
    """Fills `advertiser` and `advertiser_audience_type_count` from the audiences
    database; without repeated rows, an audience's size is its distinct members."""
    with fail_closed([db_path]):
        _prepare_advertiser_data(output_dir, db_path, audiences_path, "audiences")
        # The ids are numbered in the order of the upload; the noise is keyed by their texts,
        # so that the same users uploaded in another order draw the same noise.
        cur, connection = db.create_cursor(db_path, output_dir)
        db.attach(cur, audiences_path, "audiences")
        db.execute(cur, "CREATE TABLE advertiser_member_text (member INTEGER PRIMARY KEY, text TEXT NOT NULL)")
        db.execute(cur, "INSERT INTO advertiser_member_text SELECT rowid, matching_id FROM audiences.matching_ids")
        connection.commit()
        connection.close()


KEEP_PAIR = "count_users_overlap >= ? AND audience_type_count_unrounded >= ? AND affinity_ratio IS NOT NULL"

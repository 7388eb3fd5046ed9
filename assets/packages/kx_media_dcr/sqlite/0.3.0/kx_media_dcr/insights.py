# From here on the advertiser's audiences come from their own database, and a group whose
# rounded publisher count is 0 has no affinity and is left out.


def prepare_advertiser_data(output_dir: str, db_path: str, audiences_path: str) -> None:  # noqa: F811
    """Fills `advertiser` and `advertiser_audience_type_count` from the audiences
    database; without repeated rows, an audience's size is its distinct members."""
    with _fail_closed([db_path]):
        _prepare_advertiser_data(output_dir, db_path, audiences_path, "audiences")


KEEP_PAIR = "count_users_overlap >= ? AND audience_type_count_unrounded >= ? AND affinity_ratio IS NOT NULL"

# From here on the overlap statistics are the insights' ("overlap.json" there): the overlap
# node writes its database alone.


def compute_overlap(db_path: str, relevant_users_path: str, matching_path: str, output_dir: str = "/output") -> None:  # noqa: F811
    """Writes the overlap database at `db_path`: `merged`, `audience_type_map` and
    `audience_request` (the digest of the ids uploaded for each audience).
    The overlap statistics are the insights' ("overlap.json" there)."""
    _write_overlap_database(db_path, output_dir, relevant_users_path, {"matching": matching_path}, "matching")


def _write_overlap_database(db_path: str, output_dir: str, relevant_users_path: str, databases: dict,
                            advertiser: str) -> None:
    """The overlap database from the `databases` (path by schema name, attached in order),
    the advertiser's rows taken from the one named `advertiser`."""
    secret = privacy.upload_secret()
    cur, connection = db.create_cursor(db_path, output_dir)
    for schema, path in databases.items():
        db.attach(cur, path, schema)
    db.attach(cur, relevant_users_path, "relevant_users")
    _create_merged(cur, secret, advertiser)
    _store_audiences(cur, advertiser)
    connection.commit()
    connection.close()

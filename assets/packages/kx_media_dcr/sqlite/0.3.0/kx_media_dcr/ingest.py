# From here on the audiences are ingested on their own, a repeated row stored once and counted
# in the ingestion report, and the matching dataset is ingested against them: the joint
# ingestion of both is gone.
import json  # noqa: E402

from .noisy_counts import fail_closed  # noqa: E402

__all__ = [
    "BATCH_SIZE",
    "process_csv_batch",
    "ingest_audiences",
    "ingest_matching",
    "ingest_segments",
    "ingest_demographics",
    "ingest_embeddings",
]
del ingest_matching_info, _ingest_matching_info

_INSERT_ADVERTISER = ("INSERT OR IGNORE INTO advertiser (matching_id, audience_type) "
                      "SELECT rowid, ? FROM matching_ids WHERE matching_id = ?")


def _create_advertiser_table(cur) -> None:  # noqa: F811
    cur.execute(
        "CREATE TABLE advertiser (matching_id INTEGER NOT NULL, audience_type INTEGER NOT NULL, "
        "UNIQUE (matching_id, audience_type))"
    )


def ingest_audiences(output_dir: str, csv_path: str) -> None:
    """Writes <output_dir>/audiences.db (`matching_ids`, `advertiser` without
    repeated rows, `audience_type_map`) and the ingestion report "report.json"; a refused
    upload leaves neither."""
    start = time.time()
    secret = privacy.upload_secret()
    report_path = os.path.join(output_dir, "report.json")
    with fail_closed([report_path]), new_database(os.path.join(output_dir, "audiences.db"), output_dir) as (
            cur, connection):
        _create_matching_tables(cur)
        audience_types: Dict[str, int] = {}
        counts = {"num_ingested_rows": 0, "num_deduplicated_rows": 0, "rows_with_empty_id": 0}

        def ingest_batch(rows):
            given = _insert_advertiser_rows(cur, audience_types, rows)
            stored = max(cur.rowcount, 0) if given else 0
            counts["num_ingested_rows"] += stored
            counts["num_deduplicated_rows"] += given - stored
            counts["rows_with_empty_id"] += len(rows) - given

        process_csv_batch(csv_path, ingest_batch, "audiences", AUDIENCES_HEADER)
        logger.debug(
            "Inserted %d rows for the advertiser dataset (%d rows deduplicated)",
            counts["num_ingested_rows"],
            counts["num_deduplicated_rows"],
        )
        _store_map(cur, "audience_type_map", audience_types)
        counts[privacy.DROPPED_MEMBERSHIPS] = bound_types_per_id(cur, secret)
        logger.debug("Dropped %d memberships past the bound of types an id counts in",
                     sum(counts[privacy.DROPPED_MEMBERSHIPS].values()))
        with open(report_path, "w") as f:
            json.dump({"audiences": counts}, f, separators=(",", ":"))
        _finish(connection, start)


def ingest_matching(output_dir: str, audiences_db_path: str, matching_csv_path: str) -> None:
    """Writes <output_dir>/matching.db (`publisher`), numbering every matching id
    as the audiences database does; ids it lacks get the next free numbers."""
    with new_database(os.path.join(output_dir, "matching.db"), output_dir) as (cur, connection):
        _ingest_matching(cur, connection, audiences_db_path, matching_csv_path)


def _ingest_matching(cur, connection, audiences_db_path: str, matching_csv_path: str) -> None:
    start = time.time()
    db.create_table(cur, "matching_ids", [("matching_id", "TEXT NOT NULL UNIQUE")])
    db.attach(cur, audiences_db_path, "audiences")
    cur.execute("INSERT INTO matching_ids (rowid, matching_id) SELECT rowid, matching_id FROM audiences.matching_ids")
    connection.commit()
    cur.execute("DETACH DATABASE audiences")
    create_publisher_table(cur)
    _ingest_matching_rows(cur, matching_csv_path)
    cur.execute("DROP TABLE matching_ids")
    _finish(connection, start)

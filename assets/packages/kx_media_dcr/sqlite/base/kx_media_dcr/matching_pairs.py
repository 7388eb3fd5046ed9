"""The publisher's matching dataset as the ingestion stores it, the same in every revision: one
row per distinct pair of user id and matching id (one user may have several matching ids, one
matching id may belong to several users; only the pair is unique), a pair given twice read
once; a new database that is removed whole when its ingestion fails; and the bound of types a
publisher user counts in once its ids are matched."""
import contextlib
from typing import Dict

from . import db, privacy
from .noisy_counts import fail_closed
from .table_rules import blank_id

NOT_A_PAIR = "Every row of the matching dataset must hold exactly two values: a user id and a matching id"
MATCHING_HEADER = ("user_id", "matching_id")


def create_publisher_table(cur) -> None:
    cur.execute(
        "CREATE TABLE publisher (matching_id INTEGER NOT NULL, user_id TEXT NOT NULL, "
        "PRIMARY KEY (matching_id, user_id)) WITHOUT ROWID"
    )
    cur.execute("CREATE INDEX publisher_user_id_index ON publisher (user_id)")


def insert_matching_ids(cur, ids) -> None:
    cur.executemany("INSERT OR IGNORE INTO matching_ids (matching_id) VALUES (?)", ((value,) for value in ids))


def ingest_publisher_batch(cur, rows) -> None:
    """Stores a batch of pairs, each of two values (the reader refuses any other row); a pair
    with an empty user id or matching id (once trimmed) is left out: an empty id never matches."""
    rows = [row for row in rows if not (blank_id(row[0]) or blank_id(row[1]))]
    insert_matching_ids(cur, [row[1] for row in rows])
    # A pair given twice is one pair.
    cur.executemany(
        "INSERT OR IGNORE INTO publisher (user_id, matching_id) SELECT ?, rowid FROM matching_ids WHERE matching_id = ?",
        (tuple(row) for row in rows),
    )


def drop_user_types_past_bound(cur, table: str, types: str, secret: bytes) -> Dict[str, int]:
    """Deletes from `table` (a name of the package's own, with `user_id` and `audience_type`
    columns, one row per matching id of a user in a type) the rows of the (user, type) pairs of
    a user in more than `privacy.TYPES_PER_ID` types that `privacy.kept_memberships` drops, keyed
    by the user id and the type's text (`audience_type_str` of the table `types`), so the rows
    of one pair go or stay together. The bound on an uploaded id leaves a user of k matching ids
    in up to k times that many types; this is the bound on the person. A user matched by one id
    keeps what its id kept. Returns the rows deleted per type text."""
    query = (f"SELECT m.rowid, m.user_id, t.audience_type_str FROM {table} m "
             f"JOIN {types} t ON t.audience_type = m.audience_type "
             f"WHERE m.user_id IN (SELECT user_id FROM {table} GROUP BY user_id "
             "HAVING COUNT(DISTINCT audience_type) > ?)")
    return privacy.drop_types_past_bound(cur, query, table, secret)


@contextlib.contextmanager
def new_database(path: str, output_dir: str):
    """(cursor, connection) of a new database at `path`, removed with the block's failure."""
    with fail_closed([path]):
        cur, connection = db.create_cursor(path, output_dir)
        try:
            yield cur, connection
        except BaseException:
            connection.close()
            raise

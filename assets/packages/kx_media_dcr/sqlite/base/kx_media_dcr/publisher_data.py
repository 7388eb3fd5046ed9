"""The digest of each of the publisher's datasets, kept beside its rows.

The ingestion hashes every row of a publisher dataset as it reads it (`privacy.DataDigest`:
order free, a row more, less or changed gives another digest) and stores the digest in a small
table of the database it writes. Every computation over the ingested databases reads the
digests of the databases it attaches and keys its draws by them (`privacy.PublisherData`): a
refresh of the publisher's data draws afresh, and the same rows published again draw the same,
without a second pass over the rows.
"""
from typing import Dict, Iterable, Optional

from . import privacy
from .error import MediaDcrError

TABLE = "publisher_data"
# The key of the digests in "scopes.json", handed from the preparation of the training data to
# the scoring.
SCOPES_KEY = "publisher_data"
NOT_DIGESTED = "The ingested data '{}' carry no digest of the publisher's rows: ingest them again"


def store(cur, name: str, digest: privacy.DataDigest, schema: str = "main") -> None:
    """Keeps the digest of the dataset `name` in the database `schema` (the package's own names)."""
    cur.execute(f"CREATE TABLE IF NOT EXISTS {schema}.{TABLE} (dataset TEXT PRIMARY KEY, digest BLOB NOT NULL)")
    cur.execute(f"INSERT OR REPLACE INTO {schema}.{TABLE} VALUES (?, ?)", (name, digest.key()))


def read(cur, schemas: Iterable[str]) -> Dict[str, privacy.DataDigest]:
    """The digests kept in each attached database of `schemas`, by dataset; a database without
    them was not written by this package's ingestion and is refused."""
    digests: Dict[str, privacy.DataDigest] = {}
    for schema in schemas:
        if not cur.execute(f"SELECT 1 FROM {schema}.sqlite_master WHERE name = ?", (TABLE,)).fetchone():
            raise MediaDcrError.from_safe(NOT_DIGESTED.format(schema))
        for name, key in cur.execute(f"SELECT dataset, digest FROM {schema}.{TABLE}"):
            digests[name] = privacy.DataDigest.from_key(bytes(key))
    return digests


def of(digests: Dict[str, privacy.DataDigest]) -> privacy.PublisherData:
    return privacy.PublisherData(**digests)


def to_json(digests: Dict[str, privacy.DataDigest]) -> Dict[str, str]:
    return {name: digest.key().hex() for name, digest in sorted(digests.items())}


def from_json(document: Optional[dict], what: str) -> Dict[str, privacy.DataDigest]:
    """The digests `to_json` wrote under SCOPES_KEY of `document`; refused where there are none."""
    written = (document or {}).get(SCOPES_KEY)
    if not isinstance(written, dict) or not written:
        raise MediaDcrError.from_safe(NOT_DIGESTED.format(what))
    return {name: privacy.DataDigest.from_key(bytes.fromhex(key)) for name, key in written.items()}


def bound(noise: privacy.FigureNoise, digests: Dict[str, privacy.DataDigest]) -> privacy.FigureNoise:
    """The computation's noise, whose secret was read before any work, keyed by the publisher's
    data it reads: every draw, split, sample and seed taken from its secret follows the data."""
    return noise.bound_to(of(digests))

"""Every node of the SQLite media insights computes that draws over the publisher's data reads
the digests of those data that the ingestion kept: a database without its digest table (one
not written by this package's ingestion, or stripped of it) and a scoring's JSON file whose
"publisher_data" entry names no dataset (`{}`) are refused with the safe error naming the
input, and the node leaves nothing in its output folder. Drawing without them would key the
draws by no data: a refresh of the dataset would reuse them. The room's own scripts run over
the shipped archives."""
import contextlib
import json
import shutil
import sqlite3

import pytest

NO_PUBLISHER_DATA = "The input '{}' does not name the publisher's data it was built from"
# (version, node, the upstream node whose databases lose their digests, the schema named).
UNDIGESTED = [
    ("v0", "overlap_basic", "ingest_matching", "matching"),
    ("v3", "overlap_basic", "ingest_matching", "matching"),
    ("v0", "compute_relevant_users", "ingest_segments", "segments"),
    ("v0", "compute_insights", "ingest_segments", "segments"),
    ("v0", "compute_insights", "compute_relevant_users", "relevant"),
    ("v3", "compute_insights", "overlap_basic", "overlap"),
    ("v3", "compute_insights", "ingest_demographics", "demographics"),
    ("v0", "prepare_training_data", "compute_relevant_users", "relevant"),
    ("v3", "prepare_training_data", "overlap_basic", "overlap"),
    ("v3", "prepare_training_data", "ingest_matching", "matching"),
    ("v3", "prepare_training_data", "ingest_segments", "segments"),
    ("v3", "compute_available_audiences", "ingest_matching", "matching"),
]
# (version, node, the upstream node, its JSON file whose "publisher_data" entry is emptied, the
# input named).
EMPTY_ENTRY = [
    ("v0", "score_users", "prepare_training_data", "scopes.json", "prepare_training_data"),
    ("v3", "score_users", "prepare_training_data", "scopes.json", "prepare_training_data"),
    ("v0", "compute_available_audiences", "score_users", "scored_users.json", "score_users"),
    ("v3", "compute_available_audiences", "score_users", "scored_users.json", "score_users"),
]


def _refused(room, node, message):
    result = room.run(node, expect_ok=False)
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr[-3000:]
    assert result.safe_error == message, result.stderr[-3000:]
    assert list(result.output.iterdir()) == []


def _copied(room, upstream, tmp_path):
    folder = tmp_path / upstream
    shutil.copytree(room.outputs[upstream], folder)
    room.outputs[upstream] = folder
    return folder


@pytest.mark.parametrize("version,node,upstream,schema", UNDIGESTED, ids=[f"{v}-{n}-{u}" for v, n, u, _ in UNDIGESTED])
def test_a_database_without_digests_is_refused(rooms, tmp_path, version, node, upstream, schema):
    room = rooms.derive(version, config=rooms.get(version).config)
    stripped = 0
    for path in sorted(_copied(room, upstream, tmp_path).iterdir()):
        if path.suffix != ".db":
            continue
        with contextlib.closing(sqlite3.connect(path)) as connection, connection:
            if connection.execute("SELECT 1 FROM sqlite_master WHERE name = 'publisher_data'").fetchone():
                connection.execute("DROP TABLE publisher_data")
                stripped += 1
    assert stripped == 1, upstream
    _refused(room, node, NO_PUBLISHER_DATA.format(schema))


@pytest.mark.parametrize("version,node,upstream,name,where", EMPTY_ENTRY, ids=[f"{v}-{n}" for v, n, *_ in EMPTY_ENTRY])
def test_an_empty_digest_entry_is_refused(rooms, tmp_path, version, node, upstream, name, where):
    """An entry that names no dataset is no digest of the data behind the input: read as one,
    every draw over it would be keyed by no data at all."""
    room = rooms.derive(version, config=rooms.get(version).config)
    path = _copied(room, upstream, tmp_path) / name
    document = json.loads(path.read_text())
    assert document["publisher_data"]
    path.write_text(json.dumps({**document, "publisher_data": {}}))
    _refused(room, node, NO_PUBLISHER_DATA.format(where))

"""How the lookalike packages read the matching: an empty id never matches, in the publisher's
matching dataset or in the advertiser's upload, and the training data of many embedding scopes
take the matchable users from one read of the matching table."""
import re
import sqlite3

import numpy as np
import pytest

from lookalike_sandbox import csv_bytes, import_revision, load_json, purge_package

SECRET = "0a1b2c3d" * 8


@pytest.fixture(scope="module", params=["0.1.0", "0.2.0", "0.3.0", "compute-v3"])
def kx(request, tmp_path_factory):
    yield request.param, import_revision(request.param, tmp_path_factory.mktemp("pkg"))
    purge_package()


def _write(path, rows) -> str:
    path.write_bytes(csv_bytes(rows))
    return str(path)


def _ingest(kx, tmp_path, audiences, matching, users, embeddings=None):
    """Ingests the upload, the matching dataset and segments of `users`; computes the relevant
    users (of the embeddings database, where given) and the overlap. Returns the overlap
    database."""
    out = str(tmp_path)
    kx.ingest_segments(output_dir=out, csv_path=_write(tmp_path / "segments.csv", [(u, "news") for u in users]))
    audiences_csv, matching_csv = _write(tmp_path / "a.csv", audiences), _write(tmp_path / "m.csv", matching)
    if hasattr(kx, "ingest_matching_info"):
        kx.ingest_matching_info(output_dir=out, audiences_csv_path=audiences_csv, matching_csv_path=matching_csv)
        paths = {"matching_path": f"{out}/matching.db"}
    else:
        kx.ingest_audiences(output_dir=out, csv_path=audiences_csv)
        kx.ingest_matching(output_dir=out, audiences_db_path=f"{out}/audiences.db", matching_csv_path=matching_csv)
        paths = {"matching_path": f"{out}/matching.db", "audiences_path": f"{out}/audiences.db"}
    kx.compute_relevant_users(db_path=f"{out}/relevant_users.db", output_dir=out, segments_path=f"{out}/segments.db",
                              embeddings_path=embeddings)
    kx.overlap.compute_overlap(f"{out}/overlap.db", relevant_users_path=f"{out}/relevant_users.db", output_dir=out,
                               **paths)
    return sqlite3.connect(f"{out}/overlap.db")


def test_an_empty_id_never_matches(kx, tmp_path, monkeypatch):
    """The advertiser uploads empty ids (three for "buyers", one for a type of nothing else) and
    the publisher holds user u3 with an empty matching id and an empty user id with the matching
    id of u1: only u1 and u2 match (the empty ids matched each other, and u3 came out as a buyer).
    The audiences' report counts the rows left out."""
    revision, package = kx
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    audiences = [("", "buyers"), ("m1", "buyers"), ("", "buyers"), ("m2", "buyers"), ("", "buyers"), ("", "ghosts")]
    matching = [("u1", "m1"), ("u2", "m2"), ("u3", ""), ("", "m1")]
    overlap = _ingest(package, tmp_path, audiences, matching, ["u1", "u2", "u3", ""])
    matched = sorted(overlap.execute("SELECT DISTINCT user_id FROM merged").fetchall())
    assert matched == [("u1",), ("u2",)]
    publisher = sqlite3.connect(tmp_path / "matching.db").execute("SELECT user_id FROM publisher ORDER BY 1").fetchall()
    assert publisher == [("u1",), ("u2",)]
    if (tmp_path / "audiences.db").exists():
        assert load_json(tmp_path / "report.json")["audiences"] == {
            "num_ingested_rows": 2, "num_deduplicated_rows": 0, "rows_with_empty_id": 4,
            # A type of empty ids alone is no type of the stored upload.
            "memberships_dropped_per_type": {"buyers": 0}}


SCOPES, SCOPE_USERS = 6, 60


def test_every_scope_takes_the_matchable_users_from_one_read(tmp_path, monkeypatch):
    """Six embedding scopes: the preparation of the training data reads the matching table once
    (it was read again for every scope: 10,000 scopes took minutes), and each scope's rows still
    flag exactly its matchable users."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    kx = import_revision("compute-v3", tmp_path / "pkg")
    try:
        rng = np.random.default_rng(5)
        users = [f"u{i:03d}" for i in range(SCOPES * SCOPE_USERS)]
        out = str(tmp_path)
        embeddings = [(u, f"s{i % SCOPES}", *map(str, rng.normal(0, 1, 2).round(3))) for i, u in enumerate(users)]
        kx.ingest_embeddings(output_dir=out, csv_path=_write(tmp_path / "e.csv", embeddings))
        matchable = users[::2]
        _ingest(kx, tmp_path, [(f"m{u}", "buyers") for u in matchable[::3]], [(u, f"m{u}") for u in matchable], users,
                f"{out}/embeddings.db")
        statements = []
        create_cursor = kx.db.create_cursor

        def traced(*args):
            cur, connection = create_cursor(*args)
            connection.set_trace_callback(statements.append)
            return cur, connection

        monkeypatch.setattr(kx.db, "create_cursor", traced)
        training = tmp_path / "training"
        training.mkdir()
        kx.prepare_training_data(db_path=f"{out}/db.db", output_dir=str(training), relevant_users_path=f"{out}/relevant_users.db",
                                 segments_file=f"{out}/segments.db", matching_db_path=f"{out}/matching.db",
                                 embeddings_file=f"{out}/embeddings.db", merged_db_path=f"{out}/overlap.db")
        reads = [s for s in statements if re.search(r"\bmatching\.publisher\b(?!_)", s)]
        assert len(reads) == 1, reads
        scopes = load_json(training / "scopes.json")["scopes"]
        assert len(scopes) == SCOPES
        for info in scopes.values():
            frame = kx.score_users.__globals__["read_training_data"](
                str(training / info["file"]), info["columns"], str(training / info["embeddings_file"]))
            assert len(frame) == SCOPE_USERS
            assert set(frame.loc[frame["matchable"] == 1, "user_id"]) == set(frame["user_id"]) & set(matchable)
    finally:
        purge_package()

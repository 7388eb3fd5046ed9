"""Guards of the lookalike packages' ingestion and of the databases every later node reads.

- Past the limit of audience types, no work is done: the advertiser's rows are read in
  batches, and the batch that brings one type too many is refused before any of its ids is
  stored, and no row after it is read (checked on batches of one row, so that "before" is
  exact). A check after the work would have stored that batch's ids, and a check after the
  whole table would have read every row of an upload of any size first.
- A database that carries no digest of the publisher's rows (not written by this package's
  ingestion, or written before it kept them) is refused with its safe error and nothing is
  written: without the digests the node could not key its draws by the publisher's data, and a
  refresh of those data would reuse every draw.
"""
import sqlite3

import pytest

from lookalike_sandbox import csv_bytes, import_revision, load_json, purge_package

SECRET = "0a1b2c3d" + "0" * 56
TYPES_LIMIT = 1000
TOO_MANY = "The audiences upload holds 1001 audience types; at most 1000 are allowed"
NOT_DIGESTED = "The ingested data '{}' carry no digest of the publisher's rows: ingest them again"


@pytest.fixture(params=["0.1.0", "compute-v3"])
def package(request, tmp_path):
    yield request.param, import_revision(request.param, tmp_path / "package")
    purge_package()


def _ingest_upload(revision, kx, folder):
    o = str(folder)
    if revision == "compute-v3":
        kx.ingest_audiences(output_dir=o, csv_path=f"{o}/audiences.csv")
    else:
        kx.ingest_matching_info(output_dir=o, audiences_csv_path=f"{o}/audiences.csv",
                                matching_csv_path=f"{o}/matching.csv")


def test_past_the_limit_of_audience_types_no_work_is_done(package, tmp_path, monkeypatch):
    """An upload whose row 1,001 brings the 1,001st type, with rows of known types after it,
    read in batches of one row: exactly 1,001 rows are read, the ids of the first 1,000 are
    stored and none of the 1,001st, and nothing is left behind."""
    revision, kx = package
    import importlib

    batches = importlib.import_module("kx_media_dcr.table_batches")
    ingest = importlib.import_module("kx_media_dcr.ingest")
    strict_input = importlib.import_module("kx_media_dcr.strict_input")
    data = tmp_path / "data"
    data.mkdir()
    (data / "matching.csv").write_bytes(csv_bytes((f"u{i:04d}", f"m{i:04d}") for i in range(5)))
    (data / "audiences.csv").write_bytes(csv_bytes(
        [(f"m{k:04d}", f"type{k:04d}") for k in range(TYPES_LIMIT + 1)] + [(f"m{k:04d}", "type0000") for k in range(5)]))
    read, stored = [], []
    table_rows = strict_input.table_rows

    def counted_rows(path, table, *args, **kwargs):
        for row in table_rows(path, table, *args, **kwargs):
            if table == "audiences":
                read.append(row[0])
            yield row

    def recorded_ids(cur, ids):
        stored.extend(ids)
        return insert_matching_ids(cur, ids)

    insert_matching_ids = ingest.insert_matching_ids
    monkeypatch.setattr(batches, "BATCH_SIZE", 1)
    monkeypatch.setattr(strict_input, "table_rows", counted_rows)
    monkeypatch.setattr(ingest, "insert_matching_ids", recorded_ids)
    with pytest.raises(kx.MediaDcrError) as refused:
        _ingest_upload(revision, kx, data)
    assert refused.value.safe_str() == TOO_MANY
    assert len(read) == TYPES_LIMIT + 1, f"{len(read)} rows read"
    assert stored == [f"m{k:04d}" for k in range(TYPES_LIMIT)], f"{len(stored)} ids stored, the last {stored[-1:]}"
    assert sorted(path.name for path in data.iterdir()) == ["audiences.csv", "matching.csv"]


USERS = [f"u{i:03d}" for i in range(60)]


@pytest.fixture(scope="module")
def ingested(tmp_path_factory):
    """compute v3's package and a folder of its ingested databases (with embeddings and
    demographics), the relevant users, the overlap and the training data, called directly as
    its scripts call them."""
    folder = tmp_path_factory.mktemp("ingested")
    kx = import_revision("compute-v3", tmp_path_factory.mktemp("package_v3"))
    o = str(folder)
    files = {"segments": csv_bytes((u, ("a", "b")[i % 2]) for i, u in enumerate(USERS)),
             "demographics": csv_bytes((u, ("18-34", "35-54")[i % 2], "fm"[i % 2]) for i, u in enumerate(USERS)),
             "matching": csv_bytes((u, "m" + u) for u in USERS),
             "embeddings": csv_bytes((u, "web", f"{i / 60:.3f}", f"{(i % 7) / 7:.3f}") for i, u in enumerate(USERS)),
             "audiences": csv_bytes(("m" + u, "t") for u in USERS[:30])}
    for name, data in files.items():
        (folder / f"{name}.csv").write_bytes(data)
    try:
        with pytest.MonkeyPatch.context() as patch:
            patch.setenv("RESULT_HASH_HASH", SECRET)
            (folder / "emb").mkdir()
            kx.ingest_embeddings(output_dir=f"{o}/emb", csv_path=f"{o}/embeddings.csv")
            kx.ingest_segments(output_dir=o, csv_path=f"{o}/segments.csv")
            kx.ingest_demographics(output_dir=o, csv_path=f"{o}/demographics.csv")
            kx.ingest_audiences(output_dir=o, csv_path=f"{o}/audiences.csv")
            kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                               matching_csv_path=f"{o}/matching.csv")
            kx.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db",
                                      embeddings_path=f"{o}/emb/embeddings.db")
            kx.compute_overlap(f"{o}/overlap.db", relevant_users_path=f"{o}/relevant_users.db",
                               audiences_path=f"{o}/audiences.db", matching_path=f"{o}/matching.db", output_dir=o)
            (folder / "training").mkdir()
            _prepare(kx, o, f"{o}/training")
        yield kx, folder
    finally:
        purge_package()


def _prepare(kx, o, out):
    kx.prepare_training_data(db_path=f"{out}/db.db", output_dir=out, relevant_users_path=f"{o}/relevant_users.db",
                             segments_file=f"{o}/segments.db", matching_db_path=f"{o}/matching.db",
                             merged_db_path=f"{o}/overlap.db", embeddings_file=f"{o}/emb/embeddings.db")


def _insights(kx, o, out):
    kx.prepare_advertiser_data(db_path=f"{out}/db.db", output_dir=out, audiences_path=f"{o}/audiences.db")
    kx.compute_data_insights(db_path=f"{out}/db.db", output_dir=out, matching_path=f"{o}/matching.db",
                             segments_path=f"{o}/segments.db", relevant_users_path=f"{o}/relevant_users.db",
                             demographics_path=f"{o}/demographics.db", min_postmatch_postround_segment_size=0,
                             min_overlap_size_in_statistics=0, drop_na_segments=True, add_noise=True)


# (the node, the database stripped of its digests, the name the error gives it)
UNDIGESTED = {
    "relevant users, embeddings": (lambda kx, o, out: kx.compute_relevant_users(
        db_path=f"{out}/relevant_users.db", output_dir=out, segments_path=f"{o}/segments.db",
        embeddings_path=f"{o}/emb/embeddings.db"), "emb/embeddings.db", "embeddings"),
    "relevant users, segments": (lambda kx, o, out: kx.compute_relevant_users(
        db_path=f"{out}/relevant_users.db", output_dir=out, segments_path=f"{o}/segments.db"),
        "segments.db", "segments"),
    "insights, matching": (_insights, "matching.db", "matching"),
    "insights, relevant users": (_insights, "relevant_users.db", "relevant_users"),
    "insights, segments": (_insights, "segments.db", "segments"),
    "insights, demographics": (_insights, "demographics.db", "demographics"),
    "training, embeddings": (_prepare, "emb/embeddings.db", "embeddings"),
    "training, matching": (_prepare, "matching.db", "matching"),
    "training, relevant users": (_prepare, "relevant_users.db", "relevant_users"),
}


@pytest.mark.parametrize("case", sorted(UNDIGESTED))
def test_a_database_without_digests_is_refused(ingested, case, tmp_path, monkeypatch):
    """The node refuses the database stripped of its digests with the safe error naming it and
    leaves its output folder empty."""
    import shutil

    kx, folder = ingested
    call, database, name = UNDIGESTED[case]
    inputs, out = tmp_path / "inputs", tmp_path / "out"
    shutil.copytree(folder, inputs)
    out.mkdir()
    with sqlite3.connect(inputs / database) as connection:
        connection.execute("DROP TABLE publisher_data")
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    with pytest.raises(kx.MediaDcrError) as refused:
        call(kx, str(inputs), str(out))
    assert refused.value.safe_str() == NOT_DIGESTED.format(name)
    assert [path.name for path in out.iterdir()] == []


def test_training_data_without_digests_are_refused(ingested, tmp_path, monkeypatch):
    """The scoring refuses training data whose "scopes.json" names no digests of the
    publisher's data, and writes nothing."""
    import json
    import shutil

    kx, folder = ingested
    training, out = tmp_path / "training", tmp_path / "out"
    shutil.copytree(folder / "training", training)
    out.mkdir()
    scopes = load_json(training / "scopes.json")
    assert scopes.pop("publisher_data")
    (training / "scopes.json").write_text(json.dumps(scopes))
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    with pytest.raises(kx.MediaDcrError) as refused:
        kx.score_users(output_dir=str(out), training_data_dir_path=str(training))
    assert refused.value.safe_str() == NOT_DIGESTED.format("training data")
    assert [path.name for path in out.iterdir()] == []


@pytest.mark.parametrize("entry", [{}, [], "", None], ids=["empty", "a list", "a text", "null"])
def test_training_data_naming_no_digest_are_refused(ingested, tmp_path, monkeypatch, entry):
    """An entry of digests in "scopes.json" that names no dataset is no digest of the data the
    training read: the scoring refuses it as it refuses none, and writes nothing."""
    import json
    import shutil

    kx, folder = ingested
    training, out = tmp_path / "training", tmp_path / "out"
    shutil.copytree(folder / "training", training)
    out.mkdir()
    scopes = load_json(training / "scopes.json")
    assert scopes["publisher_data"]
    (training / "scopes.json").write_text(json.dumps({**scopes, "publisher_data": entry}))
    monkeypatch.setenv("RESULT_HASH_HASH", SECRET)
    with pytest.raises(kx.MediaDcrError) as refused:
        kx.score_users(output_dir=str(out), training_data_dir_path=str(training))
    assert refused.value.safe_str() == NOT_DIGESTED.format("training data")
    assert [path.name for path in out.iterdir()] == []

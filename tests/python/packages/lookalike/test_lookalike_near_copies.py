"""Near-copies inside one upload (`support/near_copies.py`) through the SQLite lineage's own
ingestion (the joint ingestion of 0.1.0 and 0.2.0, the audiences' own from 0.3.0 on): each id
keeps at most `TYPES_PER_ID` of the upload's types, by a keyed draw, before anything is matched,
so a member and an id of nobody count in as many types; and the matching of the overlap and of
the insights keeps each publisher user in as many, however many of its matching ids the upload
holds (`support/many_ids.py`)."""
import sqlite3
import sys

import pytest

from lookalike_sandbox import csv_bytes, import_revision, purge_package
from test_lookalike_insights_work import ROOMS, _insights
# The test support module, on the module path through lookalike_sandbox.
import many_ids  # noqa: E402
import near_copies  # noqa: E402

SECRETS = ["0a1b2c3d" + "0" * 56, "5eed" * 16]


@pytest.fixture(scope="module", params=["0.1.0", "0.3.0", "compute-v3"])
def kx(request, tmp_path_factory):
    yield import_revision(request.param, tmp_path_factory.mktemp("pkg"))
    purge_package()


def _kept(kx, folder, upload):
    """The (matching id, type) pairs the revision's ingestion stores of the upload."""
    o = str(folder)
    (folder / "audiences.csv").write_bytes(csv_bytes(near_copies.upload_rows(upload)))
    (folder / "matching.csv").write_bytes(csv_bytes([(f"p_{m}", m) for m in near_copies.carrier_ids()]))
    if hasattr(kx, "ingest_matching_info"):
        kx.ingest_matching_info(output_dir=o, audiences_csv_path=f"{o}/audiences.csv",
                                matching_csv_path=f"{o}/matching.csv")
        database, ids = f"{o}/matching.db", "SELECT matching_id AS rowid, text AS matching_id FROM advertiser_ids"
    else:
        kx.ingest_audiences(output_dir=o, csv_path=f"{o}/audiences.csv")
        database, ids = f"{o}/audiences.db", "SELECT rowid, matching_id FROM matching_ids"
    with sqlite3.connect(database) as db:
        return db.execute(f"SELECT m.matching_id, t.audience_type_str FROM advertiser a JOIN ({ids}) m "
                          "ON m.rowid = a.matching_id JOIN audience_type_map t ON t.audience_type = a.audience_type"
                          ).fetchall()


@pytest.mark.parametrize("secret", SECRETS)
def test_an_id_counts_in_at_most_the_bound_of_types_member_and_id_of_nobody_alike(kx, tmp_path, monkeypatch, secret):
    monkeypatch.setenv("RESULT_HASH_HASH", secret)
    per_id = kx.privacy.TYPES_PER_ID
    chosen = {}
    for target in (near_copies.MEMBER, near_copies.NOBODY):
        (tmp_path / target).mkdir()
        upload = near_copies.near_copies(near_copies.carrier_ids(), target)
        kept = _kept(kx, tmp_path / target, upload)
        near_copies.check_types_per_id(kept, upload, per_id)
        assert near_copies.kept_type_counts(kept)[target] == per_id
        chosen[target] = near_copies.types_of(kept)
    near_copies.check_chosen_alike(chosen)


@pytest.mark.parametrize("secret", near_copies.UNUSABLE_SECRETS, ids=["none", "short", "spaced"])
def test_without_a_usable_secret_the_ingestion_fails_closed(kx, tmp_path, monkeypatch, secret):
    """Which types an id keeps is a keyed draw: without the task's secret the ingestion keeps
    nothing and writes nothing, with the safe text of every noisy computation."""
    near_copies.set_secret(monkeypatch, secret)
    with pytest.raises(Exception) as refused:
        _kept(kx, tmp_path, near_copies.near_copies(near_copies.carrier_ids(), near_copies.MEMBER))
    assert str(refused.value) == kx.privacy.SECRET_MISSING
    assert sorted(p.name for p in tmp_path.iterdir()) == ["audiences.csv", "matching.csv"]


@pytest.mark.parametrize("revision", sorted(ROOMS))
def test_a_type_whose_every_id_keeps_other_types_is_still_listed(tmp_path, revision):
    """Through each revision's own room nodes: the near-copies of a carrier beside types of one
    carrier id each, most of which keep no id past the bound. The overlap and the insights list
    every requested type; one that kept no id reaches nobody and is shown as a hidden type is
    (its rows those of the revision's other hidden types, the copies of too few users)."""
    carrier = near_copies.carrier_ids(prefix="mu")
    upload = near_copies.with_lone_types(near_copies.near_copies(carrier, "mu399"), carrier)
    _, published, overlaps = _insights(tmp_path, revision, 0, upload=near_copies.upload_rows(upload))
    kept = _stored_pairs(tmp_path)
    near_copies.check_every_type_listed(overlaps, kept, upload)
    near_copies.check_every_type_listed(published, kept, upload)
    for name in near_copies.vanished_types(kept, upload):
        assert overlaps[name] == 0, name
        assert published[name] == published["copy_00"], name


def _stored_pairs(work):
    """The (matching id, type) pairs the room's ingestion node stored under `work`."""
    split = work / "ingest_audiences" / "output" / "audiences.db"
    if split.exists():
        database, ids = split, "SELECT rowid, matching_id FROM matching_ids"
    else:
        database = work / "ingest_matching_info" / "output" / "matching.db"
        ids = "SELECT matching_id AS rowid, text AS matching_id FROM advertiser_ids"
    with sqlite3.connect(database) as db:
        return db.execute(f"SELECT m.matching_id, t.audience_type_str FROM advertiser a JOIN ({ids}) m "
                          "ON m.rowid = a.matching_id JOIN audience_type_map t ON t.audience_type = a.audience_type"
                          ).fetchall()


REVISIONS = ["0.1.0", "0.2.0", "0.3.0", "compute-v1", "compute-v3"]


def _matched_pairs(kx, revision, folder, upload, matching):
    """The upload and the publisher's (user id, matching id) rows through the revision's own
    ingestion, relevant users, overlap and insights; the distinct (user, type) pairs of the
    overlap's `merged` (what the scoring and the overlap count) and of the insights' `matched`."""
    folder.mkdir()
    o = str(folder)
    users = sorted({user for user, _ in matching})
    (folder / "segments.csv").write_bytes(csv_bytes((u, "news") for u in users))
    (folder / "audiences.csv").write_bytes(csv_bytes(near_copies.upload_rows(upload)))
    (folder / "matching.csv").write_bytes(csv_bytes(matching))
    kx.ingest_segments(output_dir=o, csv_path=f"{o}/segments.csv")
    if hasattr(kx, "ingest_matching_info"):
        kx.ingest_matching_info(output_dir=o, audiences_csv_path=f"{o}/audiences.csv",
                                matching_csv_path=f"{o}/matching.csv")
        paths, advertiser = {"matching_path": f"{o}/matching.db"}, {"matching_path": f"{o}/matching.db"}
    else:
        kx.ingest_audiences(output_dir=o, csv_path=f"{o}/audiences.csv")
        kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db", matching_csv_path=f"{o}/matching.csv")
        paths = {"matching_path": f"{o}/matching.db", "audiences_path": f"{o}/audiences.db"}
        advertiser = {"audiences_path": f"{o}/audiences.db"}
    # The revisions after 0.1.0 take the minimums the room passes (none here).
    minimums = {} if revision == "0.1.0" else {"min_postmatch_postround_segment_size": None,
                                               "min_overlap_size_in_statistics": None}
    kx.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db")
    kx.overlap.compute_overlap(f"{o}/overlap.db", relevant_users_path=f"{o}/relevant_users.db", output_dir=o, **paths)
    # The insights' scratch tables go with the computation: their matched pairs are read as the
    # computation builds them.
    insights = sys.modules["kx_media_dcr.insights"]
    built, matched = insights._create_publisher_base, []

    def read_matched(cur, *args):
        built(cur, *args)
        matched.extend(cur.execute("SELECT DISTINCT m.user_id, t.audience_type_str FROM matched m JOIN "
                                   "advertiser_audience_type_count t ON t.audience_type = m.audience_type"))

    insights._create_publisher_base = read_matched
    try:
        kx.prepare_advertiser_data(db_path=f"{o}/db.db", output_dir=o, **advertiser)
        kx.compute_data_insights(db_path=f"{o}/db.db", output_dir=o, matching_path=f"{o}/matching.db",
                                 segments_path=f"{o}/segments.db", relevant_users_path=f"{o}/relevant_users.db",
                                 **minimums)
    finally:
        insights._create_publisher_base = built
    with sqlite3.connect(f"{o}/overlap.db") as db:
        merged = db.execute("SELECT DISTINCT m.user_id, t.audience_type_str FROM merged m "
                            "JOIN audience_type_map t ON t.audience_type = m.audience_type").fetchall()
    assert matched, "the insights matched nobody"
    return sorted(merged), sorted(matched)


@pytest.mark.parametrize("revision", REVISIONS)
def test_a_person_of_many_ids_counts_in_at_most_the_bound_of_types(revision, tmp_path, monkeypatch):
    """One publisher user under eight matching ids, each id in two near-copies of its own: every
    id keeps its two types, yet the overlap and the insights keep the person in the same two at
    most of the sixteen, those of the smallest keyed hash of (user, type), the draw of the bound
    on an id. The carrier's users, matched by one id each, keep what their ids kept. Lifted, the
    person is in all 16."""
    secret = SECRETS[0]
    monkeypatch.setenv("RESULT_HASH_HASH", secret)
    kx = import_revision(revision, tmp_path / "pkg")
    try:
        carrier = many_ids.carrier()
        upload = many_ids.upload(carrier)
        matching = many_ids.matching_rows(carrier)
        merged, matched = _matched_pairs(kx, revision, tmp_path / "cut", upload, matching)
        assert merged == matched
        kept = many_ids.check_types_per_person(merged)
        copies = sorted(t for t in upload if t != many_ids.CARRIER)
        chosen = kx.privacy.kept_memberships([many_ids.PERSON] * len(copies), copies, bytes.fromhex(secret))
        assert kept == {t for t, keep in zip(copies, chosen) if keep}
        assert all(near_copies.kept_type_counts(merged)[user] == many_ids.TYPES_PER_ID for user in carrier)

        for module in ("overlap", "insights"):
            monkeypatch.setattr(sys.modules[f"kx_media_dcr.{module}"], "drop_user_types_past_bound",
                                lambda *args, **kwargs: 0)
        lifted, lifted_matched = _matched_pairs(kx, revision, tmp_path / "lifted", upload, matching)
        assert lifted == lifted_matched
        assert len(many_ids.types_of(lifted)) == many_ids.IDS * many_ids.TYPES_PER_ID
        assert [p for p in lifted if p[0] != many_ids.PERSON] == [p for p in merged if p[0] != many_ids.PERSON]
    finally:
        purge_package()

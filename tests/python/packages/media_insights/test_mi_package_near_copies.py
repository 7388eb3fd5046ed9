"""Near-copies inside one upload (`support/near_copies.py`) through the SQLite media insights
packages (v0 and v3 archives): the ingestion keeps each id in at most `TYPES_PER_ID` of the
upload's types, by a keyed draw, before matching, so the overlap a member reaches is that of at
most that many types, as for an id of nobody; and the overlap keeps each publisher user in as
many, however many of its matching ids the upload holds (`support/many_ids.py`)."""
import csv
import sqlite3

import pytest

import many_ids
import near_copies
from mi_package_rooms import ARCHIVES, ARCHIVE_OF, imported_package

SECRETS = ["0a1b2c3d" + "0" * 56, "5eed" * 16]


@pytest.fixture(params=["v0", "v3"])
def kx(request, tmp_path):
    with imported_package(ARCHIVES / ARCHIVE_OF[request.param], tmp_path / "package") as package:
        yield package


def _write(path, rows):
    with open(path, "w", newline="") as out:
        csv.writer(out, lineterminator="\n").writerows(rows)
    return str(path)


def _room(kx, folder, upload):
    """The upload ingested, matched against publisher users of every carrier id and the member,
    and its overlap computed; (kept pairs of the audiences, matched (user, type) pairs)."""
    o = str(folder)
    kx.ingest_audiences(output_dir=o, csv_path=_write(folder / "audiences.csv", near_copies.upload_rows(upload)))
    held = near_copies.carrier_ids() + [near_copies.MEMBER]
    kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                       matching_csv_path=_write(folder / "matching.csv", [(f"p_{m}", m) for m in held]))
    kx.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db", audiences_path=f"{o}/audiences.db",
                     output_dir=o, min_overlap_size_in_statistics=0, add_noise=True)
    with sqlite3.connect(f"{o}/audiences.db") as db:
        kept = db.execute("SELECT m.matching_id, t.audience_type FROM advertiser a JOIN matching_ids m "
                          "ON m.rowid = a.matching_id JOIN audience_type_map t ON t.rowid = a.audience_type").fetchall()
    with sqlite3.connect(f"{o}/overlap.db") as db:
        matched = db.execute("SELECT m.user_id, t.audience_type FROM matched m "
                             "JOIN audience_type_map t ON t.rowid = m.audience_type").fetchall()
    return kept, matched


@pytest.mark.parametrize("secret", SECRETS)
def test_an_id_counts_in_at_most_the_bound_of_types_member_and_id_of_nobody_alike(kx, tmp_path, monkeypatch, secret):
    monkeypatch.setenv("RESULT_HASH_HASH", secret)
    per_id = kx.privacy.TYPES_PER_ID
    assert per_id == 2
    chosen = {}
    for target in (near_copies.MEMBER, near_copies.NOBODY):
        folder = tmp_path / target
        folder.mkdir()
        upload = near_copies.near_copies(near_copies.carrier_ids(), target)
        kept, matched = _room(kx, folder, upload)
        near_copies.check_types_per_id(kept, upload, per_id)
        reached = near_copies.kept_type_counts(matched)
        # Every publisher user the upload reaches is matched in at most the bound of types.
        assert max(reached.values()) == per_id
        assert reached.get(f"p_{target}", 0) == (per_id if target == near_copies.MEMBER else 0)
        chosen[target] = near_copies.types_of(kept)
    # The carrier's users keep the same types whichever target the copies add (the draw is of
    # the id and the type, never of the other ids or of matching), spread over the copies.
    near_copies.check_chosen_alike(chosen)


@pytest.mark.parametrize("secret", SECRETS)
def test_a_type_whose_every_id_keeps_other_types_is_still_listed(kx, tmp_path, monkeypatch, secret):
    """Types of one carrier id each beside the copies: most keep no id past the bound. The overlap
    lists every requested type, one that kept no id as a type of nobody (its figures drawn on a
    count of 0), and keeps its upload's key and count for the nodes after it
    (insights, lists, exclusion), which read the types from them."""
    monkeypatch.setenv("RESULT_HASH_HASH", secret)
    carrier = near_copies.carrier_ids()
    upload = near_copies.with_lone_types(near_copies.near_copies(carrier, near_copies.MEMBER), carrier)
    kept, _ = _room(kx, tmp_path, upload)
    with sqlite3.connect(tmp_path / "overlap.db") as db:
        statistics = {t: (a, o) for t, a, o in db.execute("SELECT * FROM overlap_statistics")}
        counted = dict(db.execute("SELECT m.audience_type, c.audience_type_count FROM advertiser_audience_type_count c "
                                  "JOIN audience_type_map m ON m.rowid = c.audience_type"))
        uploads = dict(db.execute("SELECT m.audience_type, u.members FROM audience_type_uploads u "
                                  "JOIN audience_type_map m ON m.rowid = u.audience_type"))
    for listed in (statistics, counted, uploads):
        near_copies.check_every_type_listed(listed, kept, upload)
    for name in near_copies.vanished_types(kept, upload):
        assert counted[name] == uploads[name] == 0, name


@pytest.mark.parametrize("secret", near_copies.UNUSABLE_SECRETS, ids=["none", "short", "spaced"])
def test_without_a_usable_secret_the_ingestion_fails_closed(kx, tmp_path, monkeypatch, secret):
    """Which types an id keeps is a keyed draw: without the task's secret the ingestion keeps
    nothing and writes nothing, with the safe text of every noisy computation."""
    near_copies.set_secret(monkeypatch, secret)
    folder = tmp_path / "node"
    folder.mkdir()
    upload = near_copies.near_copies(near_copies.carrier_ids(), near_copies.MEMBER)
    csv_path = _write(folder / "audiences.csv", near_copies.upload_rows(upload))
    with pytest.raises(kx.error.MediaDcrError) as refused:
        kx.ingest_audiences(output_dir=str(folder), csv_path=csv_path)
    assert str(refused.value) == kx.privacy.SECRET_MISSING
    assert [p.name for p in folder.iterdir()] == ["audiences.csv"]


def _matched_pairs(kx, folder, upload, matching):
    """The upload and the publisher's (user id, matching id) rows through the package's own
    ingestion, matching and overlap; the (user, type) pairs of the overlap's `matched` table,
    which every later node reads (insights, lists, exclusion, scoring)."""
    folder.mkdir()
    o = str(folder)
    kx.ingest_audiences(output_dir=o, csv_path=_write(folder / "audiences.csv", near_copies.upload_rows(upload)))
    kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                       matching_csv_path=_write(folder / "matching.csv", matching))
    kx.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db", audiences_path=f"{o}/audiences.db",
                     output_dir=o, min_overlap_size_in_statistics=0, add_noise=True)
    with sqlite3.connect(f"{o}/overlap.db") as db:
        return db.execute("SELECT m.user_id, t.audience_type FROM matched m "
                          "JOIN audience_type_map t ON t.rowid = m.audience_type").fetchall()


@pytest.mark.parametrize("secret", SECRETS)
def test_a_person_of_many_ids_counts_in_at_most_the_bound_of_types(kx, tmp_path, monkeypatch, secret):
    """One publisher user under eight matching ids, each id in two near-copies of its own: every
    id keeps its two types, yet the overlap keeps the person in at most two of the sixteen, those
    of the smallest keyed hash of (user, type), the draw of the bound on an id. The carrier's
    users, matched by one id each, keep what their ids kept. Lifted, the person is in all 16."""
    monkeypatch.setenv("RESULT_HASH_HASH", secret)
    carrier = many_ids.carrier()
    upload = many_ids.upload(carrier)
    matching = many_ids.matching_rows(carrier)
    matched = _matched_pairs(kx, tmp_path / "cut", upload, matching)
    kept = many_ids.check_types_per_person(matched)
    copies = sorted(t for t in upload if t != many_ids.CARRIER)
    chosen = kx.privacy.kept_memberships([many_ids.PERSON] * len(copies), copies, bytes.fromhex(secret))
    assert kept == {t for t, keep in zip(copies, chosen) if keep}
    reached = near_copies.kept_type_counts(matched)
    assert all(reached[user] == many_ids.TYPES_PER_ID for user in carrier)

    monkeypatch.setattr(kx.overlap, "drop_types_past_bound", lambda *args, **kwargs: 0)
    lifted = _matched_pairs(kx, tmp_path / "lifted", upload, matching)
    assert len(many_ids.types_of(lifted)) == many_ids.IDS * many_ids.TYPES_PER_ID
    assert sorted(p for p in lifted if p[0] != many_ids.PERSON) == sorted(p for p in matched if p[0] != many_ids.PERSON)

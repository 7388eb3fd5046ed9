"""Near-copies inside one upload (`support/near_copies_rooms.py`) through the SQLite media
insights v3 room's own scripts and committed archive: C, the tied carrier with nine users
planted in the target's half of the split block, and 64 copies of C plus the target plus an id
of the requester's own, in one upload. Each id counts in at most the stated number of the
upload's types, so each copy holds about 2 in 65 of C's ids: none reaches the seed minimum, and
the room's offer, what the requester reads without download, holds no copy of it."""
import json
import sqlite3

from mi_package_rooms import INGEST, Room
from mi_membership import config
import near_copies
import near_copies_rooms as attack

SECRET = "b3c0" * 16
# The stated bound of types an id counts in (read as stated, so that a package whose bound is
# lifted fails).
STATED_TYPES_PER_ID = 2


def _csv(rows) -> str:
    return "".join(",".join(str(v) for v in row) + "\n" for row in rows)


def _matched(block, upload):
    """The upload as the requester writes it: a publisher user by its matching id ("m" and its
    id), any other id as it is."""
    held = {user for user, _, _ in block.embeddings}
    return {name: [("m" + i) if i in held else i for i in ids] for name, ids in upload.items()}


def _files(block, upload):
    """The publisher's files (every user of one segment and age, matched by "m" and its id, its
    embedding the block's two values in one scope) and the upload's."""
    users = [user for user, _, _ in block.embeddings]
    return {"segments": _csv((user, attack.segment_of(block)[user]) for user in users),
            "demographics": _csv((user, "18-34", "f") for user in users),
            "embeddings": _csv((user, "t", first, second) for user, first, second in block.embeddings),
            "matching": _csv((user, "m" + user) for user in users),
            "audiences.csv": _csv(near_copies.upload_rows(upload))}


def test_one_upload_of_near_copies_holds_the_target_in_at_most_the_stated_types(tmp_path):
    """The attack's upload for one member: the ingestion keeps the target and each of C's ids in
    the stated number of types; the offer lists no lookalike audience of the upload (no type
    holds the seed minimum of C's ids), so nothing the requester reads rests on the copies."""
    block = attack.fixture()
    target = attack.targets(block)["members"][0]
    upload = _matched(block, attack.upload(block, target))
    room = Room("v3", tmp_path, config("v3"), env={"RESULT_HASH_HASH": SECRET})
    for name, content in _files(block, upload).items():
        room.publish(name, content)
    room.run_all(INGEST + ["prepare_training_data", "score_users", "compute_available_audiences"])
    with sqlite3.connect(room.outputs["ingest_audiences"] / "audiences.db") as db:
        kept = db.execute("SELECT m.matching_id, t.audience_type FROM advertiser a JOIN matching_ids m "
                          "ON m.rowid = a.matching_id JOIN audience_type_map t ON t.rowid = a.audience_type").fetchall()
    near_copies.check_types_per_id(kept, upload, STATED_TYPES_PER_ID)
    assert near_copies.kept_type_counts(kept)["m" + target] == STATED_TYPES_PER_ID
    offer = (room.outputs["compute_available_audiences"] / "available_audiences.json").read_text()
    assert json.loads(offer)["available_audiences"]["lookalike"] == []

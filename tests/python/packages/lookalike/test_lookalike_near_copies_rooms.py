"""Near-copies inside one upload (`support/near_copies_rooms.py`) through the 0.3.0 room's own
scripts and archive, read from the modelled-audience insights alone (no download): C, the tied
carrier with nine users planted in the target's half of the split block, and 64 copies of C
plus the target plus an id of the requester's own, in one upload. Each id counts in at most
`TYPES_PER_ID` of the upload's types, so the upload holds at most that many decisions on the
target, and the types' lists tip the planted half for members and ids of nobody alike."""
import os
import sqlite3
from typing import List

import pytest

import lookalike_upload_rooms as rooms
from lookalike_sandbox import Pipeline, load_json
# The test support modules, on the module path through lookalike_sandbox.
import near_copies  # noqa: E402
import near_copies_rooms as attack  # noqa: E402

REVISION = rooms.REVISION
# Two secrets of this suite's own, each a fresh room of every target's upload.
SECRETS = ["b3c0" * 16, "7e1d9a05" * 8]
# The stated bound of types an id counts in (the package's `privacy.TYPES_PER_ID`, read here as
# stated, so that a package whose bound is lifted fails).
STATED_TYPES_PER_ID = 2
GATE = "PVL_NEAR_COPIES_ROOMS"
SCOPE = "web"


def _room(pipeline: Pipeline, upload, secret: str, reach: int = attack.REACH):
    """The modelled-audience insights of one upload's lists at `reach` under `secret`."""
    return rooms.run_upload(pipeline, near_copies.upload_rows(upload), secret, reach)


def _stored_pairs(pipeline: Pipeline):
    """The (matching id, type) pairs the room's ingestion node stored of the upload."""
    with sqlite3.connect(pipeline.outputs["ingest_audiences"] / "audiences.db") as db:
        return db.execute("SELECT m.matching_id, t.audience_type_str FROM advertiser a JOIN matching_ids m "
                          "ON m.rowid = a.matching_id JOIN audience_type_map t ON t.audience_type = a.audience_type"
                          ).fetchall()


@pytest.fixture(scope="module")
def block():
    return attack.fixture()


def _pipeline(block, folder) -> Pipeline:
    """A pipeline of the 0.3.0 room whose publisher's nodes have run: each user matchable by its
    own id, its segment its part's, its embedding the block's two values; each upload's nodes
    run in it in turn."""
    users = [user for user, _, _ in block.embeddings]
    segments = attack.segment_of(block)
    return rooms.publisher_room(folder, users, ((u, segments[u]) for u in users),
                                ((u, SCOPE, f"{first:.1f}", f"{second:.1f}") for u, first, second in block.embeddings))


@pytest.fixture(scope="module")
def publisher(block, tmp_path_factory):
    return _pipeline(block, tmp_path_factory.mktemp("near_copies_rooms"))


def _flagged(name: str, targets, pipeline: Pipeline, upload_of, reach: int) -> List[int]:
    """Every target's upload (`targets`: {"members": ids, "nobody": ids}; `upload_of(target)`)
    under each secret, read from the modelled-audience insights alone: the types whose list
    takes more of the planted half than of the other are counted, a target above the median of
    every target's is flagged, and members and ids of nobody are flagged alike (one-sided Fisher
    p of at least TOLD_APART). The number of types of each upload the room offered a list of."""
    tipped, listed = {kind: [] for kind in ("members", "nobody")}, []
    for secret in SECRETS:
        for kind, ids in targets.items():
            for target in ids:
                lists = rooms.interests(_room(pipeline, upload_of(target), secret, reach), reach)
                tipped[kind].append(attack.tipped_types(lists))
                listed.append(len(lists))
    members, nobody = attack.flagged(tipped["members"], tipped["nobody"])
    judged = len(tipped["members"]), len(tipped["nobody"])
    p = attack.told_apart(members, nobody, *judged)
    print(f"{name} {REVISION}: flagged members {members}/{judged[0]}, ids of nobody {nobody}/{judged[1]}, "
          f"p {p:.2g}; tipped types of members {tipped['members']}, of ids of nobody {tipped['nobody']}")
    assert p >= attack.TOLD_APART, (members, nobody, judged, p)
    return listed


def test_one_upload_of_near_copies_holds_the_target_in_at_most_the_stated_types(block, publisher):
    """The attack's upload for one member, through the room: the ingestion keeps the target and
    each of C's ids in the stated number of types, so each copy holds about 2 in 65 of C's ids
    and none the nine planted beside the target; the scoring lists every requested type and
    learns none (no copy holds the seed minimum of C's ids), so the room offers no list of it."""
    target = attack.targets(block)["members"][0]
    upload = attack.upload(block, target)
    assert _room(publisher, upload, SECRETS[0]) == []
    kept = _stored_pairs(publisher)
    near_copies.check_types_per_id(kept, upload, STATED_TYPES_PER_ID)
    assert near_copies.kept_type_counts(kept)[target] == STATED_TYPES_PER_ID
    scored = load_json(publisher.outputs["score_users"] / "scored_users.json")["scored_users"]
    assert sorted(entry["audience_type"] for entry in scored) == sorted(upload)


@pytest.mark.skipif(not os.environ.get(GATE), reason=f"the near-copies rooms run with {GATE}=1")
def test_near_copies_in_one_upload_flag_members_and_ids_of_nobody_alike(block, publisher):
    """Every target's upload under each secret, read from the modelled-audience insights alone:
    the types whose list takes more of the planted half than of the other are counted, and a
    target above the median is flagged. Members and ids of nobody are flagged alike
    (one-sided Fisher p of at least TOLD_APART); without the bound, each copy was one more
    decision on the member's tenth seed and flagged every member. (On a shared machine, run
    with OMP_NUM_THREADS=1: the boosted models' threads otherwise wait on each other.)"""
    _flagged("near-copies rooms", attack.targets(block), publisher, lambda target: attack.upload(block, target),
             attack.REACH)


@pytest.mark.skipif(not os.environ.get(GATE), reason=f"the near-copies rooms run with {GATE}=1")
def test_copies_of_carriers_of_their_own_flag_members_and_ids_of_nobody_alike(tmp_path):
    """The attack adapted to the bound (`attack.spread_copies`): 16 copies, each of a carrier of
    its own users (seeds of first value 1 and nine planted in the target's half) plus the target,
    so that every copy is learned. Without the bound the target was in every copy, each one more
    decision; with it the target counts in two and the other copies are the requester's own
    controls: members and ids of nobody are flagged alike."""
    spread = attack.spread_copies()
    listed = _flagged("spread near-copies rooms", spread.targets(), _pipeline(spread, tmp_path), spread.upload,
                      spread.reach)
    # The attack measures what it means to: every copy is learned and its list's insights shown.
    assert set(listed) == {attack.SPREAD_COPIES}, sorted(set(listed))

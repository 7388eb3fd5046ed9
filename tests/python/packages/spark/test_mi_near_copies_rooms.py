"""Near-copies inside one upload (`support/near_copies_rooms.py`) through the media insights v5
room's own scripts over its packed archive (v4 ships the same ingestion, overlap and offer
modules), read as the advertiser reads it without download: its offer of lookalike and
retargeting audiences. C, the tied carrier with nine users planted in the target's half of the
split block, and 64 copies of C plus the target plus an id of the requester's own, in one upload.

Each id counts in at most the stated number of the upload's types as the upload is read, and
each publisher user in as many after matching, so each of the 65 types holds about 2 in 65 of
C's 1,009 matched users: no type's seed reaches the scopes' class minimum (100) or the published
seed and overlap minimum (150), no type is learned, and the offer holds no type of the upload.

The bound is lifted in the room's own package as each node imports it
(`package_patches.patched_on_import`): the nodes run in this process and import the package of
their archive afresh."""
import json
import os
import sys
from collections import Counter
from pathlib import Path
from types import SimpleNamespace

import pandas as pd
import pytest

from media_rooms import MediaRoom, PublisherRooms, audiences_parquet, csv_bytes

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
import near_copies  # noqa: E402
import many_scopes_rooms  # noqa: E402
import near_copies_rooms as attack  # noqa: E402
from package_patches import lift_types_bound, patched_on_import  # noqa: E402

# Two secrets of this suite's own.
SECRETS = ["c0b1e5ce" * 8, "5eed1e55" * 8]
# The stated bound of types an id (and a publisher user) counts in, read here as stated, so that
# a package whose bound is lifted fails.
STATED_TYPES_PER_ID = 2
SCOPE = "web"
GATE = "PVL_NEAR_COPIES_ROOMS"
BOUNDS = {"kept": {}, "lifted": {"kx_media_dcr.privacy": lift_types_bound}}
# Lookalike and retargeting on offer: both read a type's matched users, the seed of the one and
# the list of the other.
CONFIG = ('{"modelEvaluation":{"preScopeMerge":["ROC_CURVE"],"postScopeMerge":["ROC_CURVE"]},"enableDebugMode":false,'
          '"enableRetargeting":true,"enableInsights":false,"enableLookalike":true,'
          '"hideAbsoluteValuesFromInsights":false,"enableExclusionTargeting":false}')


def _matched(block, upload):
    """The upload as the requester writes it: a publisher user by its matching id ("m" and its
    id), any other id as it is."""
    held = {user for user, _, _ in block.embeddings}
    return {name: [("m" + i) if i in held else i for i in ids] for name, ids in upload.items()}


class Room(PublisherRooms):
    """The v5 rooms of the block's publisher (each user matched by "m" and its id, its segment its
    part's, its embedding the block's two values in one scope), a room an upload."""

    def __init__(self, block, root: Path):
        users = [user for user, _, _ in block.embeddings]
        segments = attack.segment_of(block)
        files = {"embeddings": csv_bytes((u, SCOPE, f"{a:.1f}", f"{b:.1f}") for u, a, b in block.embeddings),
                 "segments": csv_bytes((u, segments[u]) for u in users),
                 "matching": csv_bytes((u, "m" + u) for u in users)}
        super().__init__("v5", root, files, CONFIG)

    def upload(self, upload, secret: str) -> MediaRoom:
        """The room of `upload` ({type: its ids}) under `secret`, run to its available audiences."""
        return self.run_upload(audiences_parquet(near_copies.upload_rows(upload)), secret)


def offer(room: MediaRoom) -> dict:
    """What the advertiser reads without download: the available audiences."""
    return json.loads((room.outputs["compute_available_audiences"] / "available_audiences.json").read_text())


def stored_pairs(room: MediaRoom):
    """The (matching id, type) pairs the ingestion stored with an id (a membership past the
    bound is stored as a row of no id, which never matches)."""
    stored = pd.read_parquet(room.outputs["ingest_audiences"] / "audiences.parquet")
    return [(m, t) for m, t in zip(stored["matching_id"], stored["audience_type"]) if pd.notna(m)]


def matched_types(room: MediaRoom) -> Counter:
    """The number of the upload's types each publisher user counts in after matching."""
    overlap = pd.read_parquet(room.outputs["overlap_basic"] / "overlap.parquet")
    return Counter(overlap.drop_duplicates(["user_id", "audience_type"])["user_id"])


@pytest.fixture(scope="module")
def block():
    return attack.fixture()


@pytest.fixture(scope="module")
def room(block, tmp_path_factory):
    return Room(block, tmp_path_factory.mktemp("mi_near_copies_rooms"))


@pytest.mark.parametrize("kind, secret", [("members", SECRETS[0]), ("nobody", SECRETS[1])])
def test_one_upload_of_near_copies_holds_the_target_in_at_most_the_stated_types(block, room, kind, secret):
    """The attack's upload for a member (under one secret) and for an id of nobody (under the
    other), through the room: the ingestion keeps the target and each of C's ids in the stated
    number of types, the overlap each of C's users in as many; every requested type goes to the
    scoring, none is learned (no type's seed holds the minimum of C's users), and the offer holds no type of
    the upload, lookalike or retargeting."""
    target = attack.targets(block)[kind][0]
    upload = _matched(block, attack.upload(block, target))
    done = room.upload(upload, secret)
    kept = stored_pairs(done)
    near_copies.check_types_per_id(kept, upload, STATED_TYPES_PER_ID)
    held = ("m" + target) if kind == "members" else target
    assert near_copies.kept_type_counts(kept)[held] == STATED_TYPES_PER_ID
    per_user = matched_types(done)
    carrier = [user for user, _, _ in block.embeddings if "m" + user in set(upload[attack.CARRIER])]
    assert len(carrier) == 1_009
    assert {per_user[user] for user in carrier} == {STATED_TYPES_PER_ID}
    assert per_user.get(target, 0) == (STATED_TYPES_PER_ID if kind == "members" else 0)
    scored = json.loads((done.outputs["score_users"] / "scored_users.json").read_text())
    assert sorted(scored["audience_types"]) == sorted(upload)
    assert scored["scored_users"] == []
    assert offer(done) == {"available_audiences": {"retarget": [], "lookalike": [], "exclusion_targeting": []}}


def summed_seed_sizes(available: dict) -> int:
    """The readout of an upload's offer: the published seed sizes of its lookalike audiences on
    offer, summed (a type not on offer adds 0). What the room decides of each copy without
    download rests on its seed's noisy size: whether it reaches the published minimum, and
    the size shown; the quality of a copy's model is withheld, its held-out seed users under the
    quality minimum."""
    return sum(entry["seed_audience_size"] for entry in available["available_audiences"]["lookalike"])


@pytest.mark.skipif(not os.environ.get(GATE), reason=f"the near-copies rooms run with {GATE}=1")
@pytest.mark.parametrize("bound", sorted(BOUNDS))
def test_copies_of_carriers_of_their_own_flag_members_and_ids_of_nobody_alike(bound, tmp_path):
    """The attack adapted to the bound (`attack.spread_copies`): 16 copies, each of a carrier of
    its own users (150 seeds of first value 1 and nine planted in the target's half) plus the
    target, so that every copy is learned; each target's upload under each secret, read from the
    offer alone (`summed_seed_sizes`), a target above the median of every target's flagged.
    With the bound, members and ids of nobody are flagged alike (one-sided Fisher p of at least
    TOLD_APART). Every upload learns every copy, and the member's row is in at most the stated
    number of them with the bound, in every copy with it lifted. The offer holds no model figure
    of a copy to tell its tipped half by, so the readout tells little even with the bound lifted:
    measured, 24/40 members against 16/40 ids of nobody (p 0.059) lifted, 18/40 against 22/40
    (p 0.87) with the bound; its p is printed, asserted with the bound only. (Some 80 uploads a
    bound, 6 s each; on a shared machine, run with OMP_NUM_THREADS=1.)"""
    spread = attack.spread_copies()
    room = Room(spread, tmp_path)
    kinds = SimpleNamespace(members=spread.members, non_members=spread.nobody)

    def readout(secret, target):
        upload = _matched(spread, spread.upload(target))
        with patched_on_import(BOUNDS[bound]):
            done = room.upload(upload, secret)
        scored = json.loads((done.outputs["score_users"] / "scored_users.json").read_text())["scored_users"]
        assert sorted(entry["audience_type"] for entry in scored) == sorted(upload)
        held = matched_types(done).get(target, 0)
        if target in spread.members:
            assert held == (attack.SPREAD_COPIES if bound == "lifted" else STATED_TYPES_PER_ID), held
        return summed_seed_sizes(offer(done))
    p, sums = many_scopes_rooms.judge(kinds, SECRETS, readout, f"v5 spread near-copies rooms bound {bound}")
    if bound == "kept":
        assert p >= attack.TOLD_APART, (p, sums)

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
import io
import json
import sys
from collections import Counter
from pathlib import Path

import pandas as pd
import pytest

from media_rooms import MediaRoom

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
import near_copies  # noqa: E402
import near_copies_rooms as attack  # noqa: E402
from package_patches import lift_types_bound, patched_on_import  # noqa: E402,F401

# Two secrets of this suite's own.
SECRETS = ["c0b1e5ce" * 8, "5eed1e55" * 8]
# The stated bound of types an id (and a publisher user) counts in, read here as stated, so that
# a package whose bound is lifted fails.
STATED_TYPES_PER_ID = 2
SCOPE = "web"
# Lookalike and retargeting on offer: both read a type's matched users, the seed of the one and
# the list of the other.
CONFIG = ('{"modelEvaluation":{"preScopeMerge":["ROC_CURVE"],"postScopeMerge":["ROC_CURVE"]},"enableDebugMode":false,'
          '"enableRetargeting":true,"enableInsights":false,"enableLookalike":true,'
          '"hideAbsoluteValuesFromInsights":false,"enableExclusionTargeting":false}')
PUBLISHER_NODES = ["ingest_segments", "ingest_embeddings", "compute_relevant_users"]
NODES = ["ingest_audiences", "ingest_matching", "overlap_basic", "prepare_training_data", "score_users",
         "compute_available_audiences"]


def _csv(rows) -> bytes:
    return "".join(",".join(map(str, row)) + "\n" for row in rows).encode()


def _matched(block, upload):
    """The upload as the requester writes it: a publisher user by its matching id ("m" and its
    id), any other id as it is."""
    held = {user for user, _, _ in block.embeddings}
    return {name: [("m" + i) if i in held else i for i in ids] for name, ids in upload.items()}


class Room:
    """The v5 room of the block's publisher (each user matched by "m" and its id, its segment its
    part's, its embedding the block's two values in one scope), its publisher's nodes run by the
    first upload and mounted in every other."""

    def __init__(self, block, root: Path):
        self.root, self.publisher, self.uploads = root, {}, 0
        users = [user for user, _, _ in block.embeddings]
        segments = attack.segment_of(block)
        self.files = {"embeddings": _csv((u, SCOPE, f"{a:.1f}", f"{b:.1f}") for u, a, b in block.embeddings),
                      "segments": _csv((u, segments[u]) for u in users),
                      "matching": _csv((u, "m" + u) for u in users)}

    def upload(self, upload, secret: str) -> MediaRoom:
        """The room of `upload` ({type: its ids}) under `secret`, run to its available audiences."""
        buffer = io.BytesIO()
        pd.DataFrame(near_copies.upload_rows(upload), columns=["matching_id", "audience_type"]).to_parquet(
            buffer, index=False)
        room = MediaRoom("v5", self.root / f"upload{self.uploads}", CONFIG)
        self.uploads += 1
        room.files = dict(self.files, audiences={"dataset.parquet": buffer.getvalue()})
        room.outputs.update(self.publisher)
        room.run_all([node for node in PUBLISHER_NODES + NODES if node not in room.outputs],
                     env={"RESULT_HASH_HASH": secret})
        self.publisher = {node: room.outputs[node] for node in PUBLISHER_NODES}
        return room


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

"""Near-copies inside one upload (`support/near_copies_rooms.py`) through the 0.3.0 room's own
scripts and archive, read from the modelled-audience insights alone (no download): C, the tied
carrier with nine users planted in the target's half of the split block, and 64 copies of C
plus the target plus an id of the requester's own, in one upload. Each id counts in at most
`TYPES_PER_ID` of the upload's types, so the upload holds at most that many decisions on the
target, and the types' lists tip the planted half for members and ids of nobody alike."""
import json
import os
import sqlite3
from typing import List

import pytest

from lookalike_sandbox import SCRIPTS, Pipeline, archive_bytes, csv_bytes, load_json
# The test support modules, on the module path through lookalike_sandbox.
import near_copies  # noqa: E402
import near_copies_rooms as attack  # noqa: E402

REVISION, MOUNT, FOLDER = "0.3.0", "kx_media_dcr-0.3.0.tar.gz", SCRIPTS / "kx_0.3.0"
# Two secrets of this suite's own, each a fresh room of every target's upload.
SECRETS = ["b3c0" * 16, "7e1d9a05" * 8]
# The stated bound of types an id counts in (the package's `privacy.TYPES_PER_ID`, read here as
# stated, so that a package whose bound is lifted fails).
STATED_TYPES_PER_ID = 2
GATE = "PVL_NEAR_COPIES_ROOMS"
SCOPE = "web"
INGEST = {"script_as": "ingest.py"}


def _publisher(pipeline: Pipeline, block) -> None:
    """The publisher's nodes, once for every upload: each user matchable by its own id, its
    segment its part's, its embedding the block's two values."""
    users = [user for user, _, _ in block.embeddings]
    segments = attack.segment_of(block)
    pipeline.ok("ingest_segments", FOLDER / "ingest_segments.py",
                {"segments": csv_bytes((u, segments[u]) for u in users)}, **INGEST)
    pipeline.ok("ingest_demographics", FOLDER / "ingest_demographics.py",
                {"demographics": csv_bytes((u, ("18-34", "35-54", "55+")[i % 3], "fm"[i % 2])
                                           for i, u in enumerate(users))}, **INGEST)
    pipeline.ok("ingest_embeddings", FOLDER / "ingest_embeddings.py",
                {"embeddings": csv_bytes((u, SCOPE, f"{first:.1f}", f"{second:.1f}")
                                         for u, first, second in block.embeddings)}, **INGEST)
    pipeline.ok("compute_relevant_users", FOLDER / "compute_relevant_users.py",
                {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
    pipeline.matching = csv_bytes((u, u) for u in users)


def _room(pipeline: Pipeline, upload, secret: str, reach: int = attack.REACH):
    """Runs the room's nodes of one upload under `secret`: the modelled-audience insights of each
    type's list at `reach` (of the types the room offers a list of; none without one)."""
    pipeline.env["RESULT_HASH_HASH"] = secret
    pipeline.ok("ingest_audiences", FOLDER / "ingest_audiences.py",
                {"audiences/dataset.csv": csv_bytes(near_copies.upload_rows(upload))}, **INGEST)
    pipeline.ok("ingest_matching", FOLDER / "ingest_matching.py",
                {"ingest_audiences": "@ingest_audiences", "matching": pipeline.matching}, **INGEST)
    common = {name: f"@{name}" for name in ("ingest_audiences", "ingest_matching", "compute_relevant_users",
                                            "ingest_segments", "ingest_demographics", "ingest_embeddings")}
    pipeline.ok("overlap_basic", FOLDER / "overlap_basic.py", common)
    scored = pipeline.ok("score_users", FOLDER / "score_users.py", dict(common, overlap_basic="@overlap_basic"))
    # The requester activates every type the room offers a list of (a type without a model
    # offers none).
    offered = [entry["audience_type"] for entry in load_json(scored / "scored_users.json")["scored_users"]
               if entry["num_users"]]
    if not offered:
        return []
    activated = {"activated_audiences.json": json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": name, "reach": reach, "is_published": True} for name in offered]})}
    pipeline.ok("create_activated_audiences", FOLDER / "create_activated_audiences.py",
                dict(activated, score_users="@score_users"))
    modelled = pipeline.ok("modelled_audience_insights", FOLDER / "modelled_audience_insights.py",
                           {"create_activated_audiences": "@create_activated_audiences",
                            "ingest_segments": "@ingest_segments", "ingest_demographics": "@ingest_demographics",
                            "compute_relevant_users": "@compute_relevant_users"})
    return load_json(modelled / "segments.json")["audiences"]



def _stored_pairs(pipeline: Pipeline):
    """The (matching id, type) pairs the room's ingestion node stored of the upload."""
    with sqlite3.connect(pipeline.outputs["ingest_audiences"] / "audiences.db") as db:
        return db.execute("SELECT m.matching_id, t.audience_type_str FROM advertiser a JOIN matching_ids m "
                          "ON m.rowid = a.matching_id JOIN audience_type_map t ON t.audience_type = a.audience_type"
                          ).fetchall()


def _interests(audiences, reach: int = attack.REACH):
    """{type: {segment: users of the list}} of the modelled-audience insights at `reach` (a row
    hidden under the minimum is absent)."""
    shown = {}
    for audience in audiences:
        if audience["reach"] != reach:
            continue
        for aggregation in audience["aggregations"]:
            if [column["column"] for column in aggregation["aggregation"]] == ["interest"]:
                at = aggregation["columns"].index("count_users_overlap")
                shown[audience["audience_type"]] = {row[0]: row[at] for row in aggregation["rows"]}
    return shown


@pytest.fixture(scope="module")
def block():
    return attack.fixture()


def _pipeline(block, folder) -> Pipeline:
    """A pipeline of the 0.3.0 room whose publisher's nodes have run; each upload's nodes run in
    it in turn."""
    pipeline = Pipeline(folder, MOUNT, archive_bytes(REVISION))
    _publisher(pipeline, block)
    return pipeline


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
                lists = _interests(_room(pipeline, upload_of(target), secret, reach), reach)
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

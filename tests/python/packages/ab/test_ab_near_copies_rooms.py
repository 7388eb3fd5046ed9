"""Near-copies inside one upload (`support/near_copies_rooms.py`) through the AB v7 room's own
nodes over the committed archive, read as the advertiser reads it without download: C, the tied
carrier with nine users planted in the target's half of the split block, and 64 copies of C
plus the target plus an id of the requester's own, in one upload. The overlap node keeps each
id in at most `TYPES_PER_ID` of the upload's types (and each publisher user too), so every
type holds about 2 in 65 of C's ids: no type's overlap, insights row or user list reaches the
minimum audience size, and the one thing the advertiser reads of each type, its overlap
statistics, counts the target in at most two types, member and id of nobody alike."""
import json
import sys
from pathlib import Path

import pandas as pd
import pytest

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))

from ab_modules import ab_archive  # noqa: E402
import near_copies  # noqa: E402
import near_copies_rooms as attack  # noqa: E402
from package_patches import lift_types_bound, patched_on_import  # noqa: E402
from sandbox import run_script  # noqa: E402

SCRIPTS = REPO / "assets" / "ab_media"
SECRET = "b3c0" * 16
# The stated bound of types an id counts in (read as stated, so that a package whose bound is
# lifted fails).
STATED_TYPES_PER_ID = 2
# The room's minimum audience size and the rounding of the sizes it shows.
MINIMUM, ROUNDING = 150, 100
LIST_TOO_SMALL = "The audience is too small to create or hand out a user list"
CONFIG = json.dumps({"enableRemarketing": False, "enableHideAbsoluteAudienceSizes": False,
                     "enableRuleBasedAudiences": True})


def _publisher(block, folder: Path) -> dict:
    """The ingestion nodes' outputs of the publisher (every user matched by its own id, its
    segment its part's, one age and gender for all), by node name."""
    users = [user for user, _, _ in block.embeddings]
    segments = attack.segment_of(block)
    frames = {"ingest_matching": pd.DataFrame({"user_id": users, "matching_id": users}),
              "ingest_segments": pd.DataFrame({"user_id": users, "segment": [segments[u] for u in users]}),
              "ingest_demographics": pd.DataFrame({"user_id": users, "age": "25-34", "gender": "f"})}
    folders = {}
    for node, frame in frames.items():
        folders[node] = folder / "uploads" / node
        folders[node].mkdir(parents=True)
        frame.to_parquet(folders[node] / "dataset.parquet", index=False)
    return folders


def room(block, upload, folder: Path, secret: str = SECRET, patches=None) -> dict:
    """The room's nodes over one upload, run as the room runs them under `secret`: the overlap,
    its statistics, the relevant users, the insights, and the user lists of C, of the first
    copy and of each copy the target counts in; each node imports the package with
    `patches` (`package_patches.patched_on_import`). The nodes' results by name, and the
    overlap's (matching id, type) pairs under "pairs"."""
    folders = _publisher(block, folder)
    folders["ingest_audiences"] = folder / "uploads" / "ingest_audiences"
    folders["ingest_audiences"].mkdir(parents=True)
    rows = near_copies.upload_rows(upload)
    pd.DataFrame(rows, columns=["matching_id", "audience_type"]).to_parquet(
        folders["ingest_audiences"] / "dataset.parquet", index=False)
    archive, results = ab_archive("v7"), {}

    def run(name, script, *upstream, **files):
        mounts = {"config.json": CONFIG, **{n: folders[n] for n in upstream}, **files}
        with patched_on_import(patches or {}):
            results[name] = run_script(folder / name, SCRIPTS / script, "run.py", archive, mounts,
                                       env={"RESULT_HASH_HASH": secret})
        folders[name] = results[name].output
        return results[name]

    run("compute_overlap", "family_v7/overlap.py", "ingest_audiences", "ingest_matching")
    run("compute_overlap_statistics", "family_v0/overlap_statistics.py", "compute_overlap")
    run("compute_relevant_users", "family_v7/relevant_users.py", "ingest_matching", "ingest_segments")
    run("compute_insights", "family_v7/insights.py", "compute_overlap", "ingest_matching", "ingest_segments",
        "ingest_demographics", "compute_relevant_users")
    frame = pd.read_parquet(folders["compute_overlap"] / "overlap.parquet")
    results["pairs"] = list(zip(frame["matching_id"], frame["audience_type"]))
    target = upload["copy_00"][-2]
    for audience_type in _requested_lists(target, results["pairs"]):
        request = json.dumps({"target_ref": audience_type, "audiences": [
            {"kind": "advertiser", "id": audience_type, "audience_type": audience_type}]})
        run(f"list_{audience_type}", "family_v7/user_list.py", "compute_overlap", "ingest_segments",
            "ingest_demographics", "compute_relevant_users", **{"generate_audience.json": request})
    return results


def _requested_lists(target: str, pairs) -> list:
    """The seeds a lookalike of the copies would start from: C, the first copy and the copies
    the overlap matched the target in."""
    return sorted({attack.CARRIER, "copy_00"} | {t for m, t in pairs if m == target})


@pytest.fixture(scope="module")
def block():
    return attack.fixture()


@pytest.fixture(scope="module")
def rooms(block, spark, tmp_path_factory):
    """The room over the attack's upload of one member and of one id of nobody."""
    targets = attack.targets(block)
    return {kind: room(block, attack.upload(block, targets[kind][0]), tmp_path_factory.mktemp(f"ab_nc_{kind}"))
            for kind in ("members", "nobody")}



def _json(result, name: str) -> dict:
    return json.loads((result.output / name).read_text())


def _rounded(count: int) -> int:
    """A size as the room shows it: to the nearest multiple of the rounding, halves up."""
    return (count + ROUNDING // 2) // ROUNDING * ROUNDING


def _uploads(block) -> dict:
    targets = attack.targets(block)
    return {kind: attack.upload(block, targets[kind][0]) for kind in ("members", "nobody")}


def test_the_overlap_keeps_the_target_and_cs_ids_in_at_most_the_stated_types(block, rooms):
    """The overlap node, whose pairs every later node reads: each publisher user the upload
    reaches counts in exactly the stated number of its types (C's users and the member, all in
    65), the requester's own ids and the id of nobody match no one; C's users keep the same
    types in both uploads (the choice reads the secret, the id and the type alone). The
    advertiser's counts of the types, which its overlap statistics round, count each uploaded id
    (those nobody holds among them) in at most the stated number of types."""
    held = [user for user, _, _ in block.embeddings]
    targets = attack.targets(block)
    kept = {}
    for kind, upload in _uploads(block).items():
        pairs = rooms[kind]["pairs"]
        near_copies.check_types_per_id(pairs, upload, STATED_TYPES_PER_ID, held=held)
        kept[kind] = near_copies.types_of(pairs)
        metadata = _json(rooms[kind]["compute_overlap"], "overlap.metadata.json")["audiences"]
        assert sorted(metadata) == sorted(upload)
        uploaded = near_copies.types_of(near_copies.upload_rows(upload))
        assert (sum(entry["advertiser_count"] for entry in metadata.values())
                == sum(min(len(types), STATED_TYPES_PER_ID) for types in uploaded.values()))
    assert len(kept["members"][targets["members"][0]]) == STATED_TYPES_PER_ID
    assert targets["nobody"][0] not in kept["nobody"]
    assert all(kept["members"][user] == kept["nobody"][user] for user in block.carrier if user in held)


def test_what_the_advertiser_reads_of_the_copies_rests_on_none_of_them(block, rooms):
    """What the advertiser reads without download: every type's overlap statistics show an
    advertiser size under the rounding and no overlap (each type keeps about 2 in 65 of C's
    ids), every type's insights show no row, and the user list of C, of a copy and of each copy
    the member counts in is refused, so no lookalike of them can be asked for. The member's
    upload reads exactly as the id of nobody's."""
    shown = {}
    for kind, upload in _uploads(block).items():
        results = rooms[kind]
        metadata = _json(results["compute_overlap"], "overlap.metadata.json")["audiences"]
        # Each type keeps about 2 in 65 of C's 1,309 ids: its advertiser size rounds to 0 or
        # 100 and its noisy overlap is hidden under the minimum.
        assert max(entry["advertiser_count"] for entry in metadata.values()) < 1.5 * ROUNDING
        assert max(entry["overlap_count"] for entry in metadata.values()) < MINIMUM
        statistics = _json(results["compute_overlap_statistics"], "overlap_statistics.json")["overlap_statistics"]
        assert statistics == [{"audience_type": t, "advertiser_size": _rounded(metadata[t]["advertiser_count"]),
                               "overlap_size": 0} for t in sorted(upload)]
        insights = _json(results["compute_insights"], "segments.json")
        assert sorted(a["audience_type"] for a in insights["audiences"]) == sorted(upload)
        assert all(g["rows"] == [] for a in insights["audiences"] for g in a["aggregations"])
        lists = {name: result for name, result in results.items() if name.startswith("list_")}
        assert {(r.code, r.safe_error) for r in lists.values()} == {(1, LIST_TOO_SMALL)}
        assert not any(path for r in lists.values() for path in r.output.iterdir())
        shown[kind] = insights
    # The member's refused lists are those of C, the first copy and the copies it counts in.
    member = attack.targets(block)["members"][0]
    counted = near_copies.types_of(rooms["members"]["pairs"])[member]
    assert len(counted) == STATED_TYPES_PER_ID
    assert {name for name in rooms["members"] if name.startswith("list_")} == {
        f"list_{t}" for t in counted | {attack.CARRIER, "copy_00"}}
    assert shown["members"] == shown["nobody"]

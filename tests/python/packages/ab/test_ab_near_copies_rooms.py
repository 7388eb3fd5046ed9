"""Near-copies inside one upload (`support/near_copies_rooms.py`) through the AB v7 room's own
nodes over the committed archive, read as the advertiser reads it without download: C, the tied
carrier with nine users planted in the target's half of the split block, and 64 copies of C
plus the target plus an id of the requester's own, in one upload. The overlap node keeps each
id in at most `TYPES_PER_ID` of the upload's types (and each publisher user too), so every
type holds about 2 in 65 of C's ids: no type's overlap, insights row or user list reaches the
minimum audience size, and the one thing the advertiser reads of each type, its overlap
statistics, counts the target in at most two types, member and id of nobody alike."""
import json
import os
import sys
from types import SimpleNamespace
from pathlib import Path
from typing import Optional, Sequence

import pandas as pd
import pytest

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))

from ab_modules import ab_archive  # noqa: E402
import near_copies  # noqa: E402
import near_copies_rooms as attack  # noqa: E402
from many_scopes_rooms import assert_verdict, judge  # noqa: E402
from package_patches import lift_types_bound, patched_on_import  # noqa: E402
from sandbox import run_script  # noqa: E402

SCRIPTS = REPO / "assets" / "ab_media"
SECRET = "ab7c0de1" * 8
# The stated bound of types an id counts in (read as stated, so that a package whose bound is
# lifted fails).
STATED_TYPES_PER_ID = 2
# The room's minimum audience size and the rounding of the sizes it shows.
MINIMUM, ROUNDING = 150, 100
LIST_TOO_SMALL = "The audience is too small to create or hand out a user list"
CONFIG = json.dumps({"enableRemarketing": False, "enableHideAbsoluteAudienceSizes": False,
                     "enableRuleBasedAudiences": True})


def _publisher(block, folder: Path, segments: Optional[dict] = None) -> dict:
    """The ingestion nodes' outputs of the publisher (every user matched by its own id, its
    segment its part's, or that of `segments` by user, one age and gender for all), by node
    name."""
    users = [user for user, *_ in block.embeddings]
    segments = attack.segment_of(block) if segments is None else segments
    frames = {"ingest_matching": pd.DataFrame({"user_id": users, "matching_id": users}),
              "ingest_segments": pd.DataFrame({"user_id": users, "segment": [segments[u] for u in users]}),
              "ingest_demographics": pd.DataFrame({"user_id": users, "age": "25-34", "gender": "f"})}
    folders = {}
    for node, frame in frames.items():
        folders[node] = folder / "uploads" / node
        folders[node].mkdir(parents=True)
        frame.to_parquet(folders[node] / "dataset.parquet", index=False)
    return folders


class Nodes:
    """The room's nodes run in folders under `base` over the v7 archive, under `secret`, each
    importing the package with `patches` (`package_patches.patched_on_import`); `folders` holds
    each node's output by name, its results are kept by name."""

    def __init__(self, base: Path, folders: dict, secret: str, patches=None):
        self.base, self.folders, self.secret, self.patches = base, dict(folders), secret, patches or {}
        self.results = {}

    def upload(self, upload) -> None:
        """The ingestion node's output of the advertiser's `upload`."""
        folder = self.folders["ingest_audiences"] = self.base / "uploads" / "ingest_audiences"
        folder.mkdir(parents=True)
        pd.DataFrame(near_copies.upload_rows(upload), columns=["matching_id", "audience_type"]).to_parquet(
            folder / "dataset.parquet", index=False)

    def run(self, name: str, script: str, *upstream, **files):
        mounts = {"config.json": CONFIG, **{n: self.folders[n] for n in upstream}, **files}
        with patched_on_import(self.patches):
            result = run_script(self.base / name, SCRIPTS / script, "run.py", ab_archive("v7"), mounts,
                                env={"RESULT_HASH_HASH": self.secret})
        self.folders[name] = result.output
        self.results[name] = result
        return result


def room(block, upload, folder: Path, secret: str = SECRET, patches=None, overlap_only: bool = False) -> dict:
    """The room's nodes over one upload, run as the room runs them under `secret` (with
    `patches`, see `Nodes`): the overlap, its statistics, and unless `overlap_only` the
    relevant users, the insights, and the user lists of C, of the first copy and of each copy
    the target counts in. The nodes' results by name, and the overlap's (matching id, type)
    pairs under "pairs"."""
    nodes = Nodes(folder, _publisher(block, folder), secret, patches)
    nodes.upload(upload)
    nodes.run("compute_overlap", "family_v7/overlap.py", "ingest_audiences", "ingest_matching")
    nodes.run("compute_overlap_statistics", "family_v0/overlap_statistics.py", "compute_overlap")
    frame = pd.read_parquet(nodes.folders["compute_overlap"] / "overlap.parquet")
    pairs = list(zip(frame["matching_id"], frame["audience_type"]))
    if overlap_only:
        return {**nodes.results, "pairs": pairs}
    nodes.run("compute_relevant_users", "family_v7/relevant_users.py", "ingest_matching", "ingest_segments")
    nodes.run("compute_insights", "family_v7/insights.py", "compute_overlap", "ingest_matching", "ingest_segments",
              "ingest_demographics", "compute_relevant_users")
    results = {**nodes.results, "pairs": pairs}
    target = upload["copy_00"][-2]
    for audience_type in _requested_lists(target, results["pairs"]):
        request = json.dumps({"target_ref": audience_type, "audiences": [
            {"kind": "advertiser", "id": audience_type, "audience_type": audience_type}]})
        results[f"list_{audience_type}"] = nodes.run(
            f"list_{audience_type}", "family_v7/user_list.py", "compute_overlap", "ingest_segments",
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
    """What the advertiser reads without download: every type's overlap statistics show its kept
    ids rounded (0 or 100: each type keeps about 2 in 65 of C's ids) and no overlap, every
    type's insights show no row, and the user list of C, of a copy and of each copy the member
    counts in is refused, so no lookalike of them can be asked for. The member's insights read
    exactly as the id of nobody's."""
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


def test_with_the_bound_lifted_every_copy_shows_the_target(block, tmp_path):
    """The readout has the power the bound takes away: with the bound lifted in the room's own
    package, the overlap node matches the member in all 64 copies and every type keeps all of
    C's users, so the overlap statistics show each copy's overlap (about 1,010 users, shown to
    the hundred)."""
    member = attack.targets(block)["members"][0]
    upload = attack.upload(block, member)
    results = room(block, upload, tmp_path, patches={"kx_media_dcr.privacy": lift_types_bound}, overlap_only=True)
    counted = near_copies.kept_type_counts(results["pairs"])
    assert counted[member] == attack.COPIES
    held = {user for user, _, _ in block.embeddings}
    assert all(counted[user] == attack.COPIES + 1 for user in block.carrier if user in held)
    statistics = _json(results["compute_overlap_statistics"], "overlap_statistics.json")["overlap_statistics"]
    assert min(entry["overlap_size"] for entry in statistics) >= 900


# The gated statistic of the adapted attack, as the lookalike room's suite gates its own.
GATE = "PVL_NEAR_COPIES_ROOMS"
# Two secrets of this suite's own, each a fresh room of every target's upload.
SECRETS = [SECRET, "5eed0ab7" * 8]
SCOPE = "all"


def _segment_audiences(audience_type: str, segment: str, reach: int) -> list:
    """The advertiser's audiences of one readout: the type, its lookalike at `reach` (the seed
    left out) and that lookalike filtered to `segment`."""
    return [{"kind": "advertiser", "id": audience_type, "audience_type": audience_type},
            {"kind": "lookalike", "id": "lal", "source_ref": audience_type, "reach": reach,
             "exclude_seed_audience": True},
            {"kind": "rulebased", "id": f"in_{segment}", "source_ref": "lal", "filters": {
                "boolean_op": "and", "filters": [{"operator": "contains_any_of", "attribute": "interest",
                                                  "values": [segment]}]}}]


class SpreadRoom:
    """The AB v7 room of the adapted attack's publisher (`attack.spread_copies`): the
    publisher's nodes run once (the ingestion of its embeddings, the relevant users), each
    upload's in a folder of its own."""

    def __init__(self, spread, folder: Path, segments: Optional[dict] = None, digits: int = 1):
        """`segments`: each user's segment where not its part's in the near-copies fixture;
        `digits`: the decimals of the embeddings' values as ingested."""
        self.folder, self.uploads = folder, 0
        self.statistics = {}
        nodes = Nodes(folder, _publisher(spread, folder, segments), SECRET)
        csv = "".join(f"{u},{SCOPE},{first:.{digits}f},{second:.{digits}f}\n" for u, first, second in spread.embeddings)
        nodes.run("ingest_embeddings", "family_v7/ingest_embeddings.py", embeddings=csv)
        nodes.run("compute_relevant_users", "family_v7/relevant_users.py", "ingest_matching", "ingest_segments",
                  "ingest_embeddings")
        self.folders = nodes.folders

    def lists(self, upload, secret: str, reach: int, patches=None,
              segments: Sequence[str] = (attack.PLANTED_SEGMENT, attack.OTHER_SEGMENT), statistics: bool = False) -> dict:
        """Per type of `upload` whose seed list the room makes, the size estimates of its
        lookalike at `reach` filtered to each of `segments` (the first the planted half's;
        {segment: size}, a list the room refuses absent), as the advertiser reads them without
        download; with `statistics`, each such type's lookalike statistics too (the node's
        output files and their bytes), in `statistics` by type."""
        import _pvl_py

        self.uploads += 1
        nodes = Nodes(self.folder / f"upload_{self.uploads:03d}", self.folders, secret, patches)
        nodes.upload(upload)
        nodes.run("compute_overlap", "family_v7/overlap.py", "ingest_audiences", "ingest_matching")
        nodes.run("prepare_user_data", "family_v7/training_data.py", "compute_relevant_users", "ingest_segments",
                  "ingest_demographics", "ingest_matching", "compute_overlap", "ingest_embeddings")
        read = {}
        for audience_type in sorted(upload):
            shares = {}
            for segment in segments:
                audiences = _segment_audiences(audience_type, segment, reach)
                payloads = json.loads(_pvl_py.get_parameter_payloads(f"in_{segment}",
                                                                     [json.dumps(a) for a in audiences]))
                if segment == segments[0]:
                    # The seed list and its scoring, once per type.
                    seed = nodes.run("create_audience_user_list", "family_v7/user_list.py", "compute_overlap",
                                     "ingest_segments", "ingest_demographics", "compute_relevant_users",
                                     **{"generate_audience.json": json.dumps(payloads["generate"])})
                    if seed.code != 0:
                        break
                    nodes.run("score_users", "family_v7/score_users.py", "prepare_user_data",
                              "create_audience_user_list")
                    if statistics:
                        result = nodes.run("get_lookalike_audience_statistics", "family_v0/lookalike_statistics.py",
                                           "score_users")
                        self.statistics[audience_type] = [(path.name, path.read_bytes())
                                                          for path in sorted(result.output.iterdir())]
                lal = {"lal_audience.json": json.dumps(payloads["lal"]),
                       "audiences.json": json.dumps({"version": "v1", "audiences": audiences})}
                listed = nodes.run("create_audience_user_list_lal", "family_v7/user_list_lal.py", "compute_overlap",
                                   "ingest_segments", "ingest_demographics", "compute_relevant_users", "score_users",
                                   **lal)
                if listed.code == 0:
                    estimate = nodes.run("estimate_advertiser_lal", "family_v0/estimate_advertiser_lal.py",
                                         "create_audience_user_list_lal", **lal)
                    shares[segment] = _json(estimate, "audience_size.json")["audience_size"]
            else:
                read[audience_type] = shares
        return read


# The gated run's bounds: as packed, and with the bound of types an id counts in lifted in the
# package the nodes import, so that the target counts in every copy.
SPREAD_BOUNDS = {"kept": None, "lifted": {"kx_media_dcr.privacy": lift_types_bound}}


@pytest.mark.skipif(not os.environ.get(GATE), reason=f"the near-copies rooms run with {GATE}=1")
@pytest.mark.parametrize("bound", sorted(SPREAD_BOUNDS))
def test_copies_of_carriers_of_their_own_flag_members_and_ids_of_nobody_alike(spark, tmp_path, bound):
    """The attack adapted to the bound (`attack.spread_copies`): 16 copies, each of a carrier of
    its own users (seeds of first value 1 and nine planted in the target's half) plus the target,
    each read from the size estimates of its lookalike filtered to each half's segment, without
    download. A copy is tipped where its list takes more than twice as many of one half as of
    the other (`near_copies_rooms.tipped`); a target above the median of every target's tipped
    copies is flagged. With the bound, members and ids of nobody are flagged alike (one-sided
    Fisher p of at least TOLD_APART over both secrets' targets); with it lifted, every copy is a
    decision on the member and they are told apart. (On a shared machine, run with
    OMP_NUM_THREADS=1; each upload costs about a minute.)"""
    spread = attack.spread_copies()
    room = SpreadRoom(spread, tmp_path)
    read = []

    def readout(secret, target):
        lists = room.lists(spread.upload(target), secret, spread.reach, SPREAD_BOUNDS[bound])
        read.append(len(lists))
        return attack.tipped_types(lists)
    targets = SimpleNamespace(members=spread.members, non_members=spread.nobody)
    p, tipped = judge(targets, SECRETS, readout, f"spread near-copies AB v7 room bound {bound}")
    print(f"copies read per upload: {sorted(read)}")
    # The attack measures what it means to: most copies' seed lists are made and read (each
    # copy's 160 or 161 users pass the noisy minimum of 150 most of the time).
    assert min(read) >= attack.SPREAD_COPIES // 2, sorted(read)
    assert_verdict(bound, p, tipped)

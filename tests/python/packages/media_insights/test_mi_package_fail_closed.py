"""Every node of the SQLite media insights computes fails closed when its writes fail
part-way: each node runs again, through its room script (over the shipped archive), under a file
size limit of half its largest output (a write fails in the middle, with EFBIG, as on a full
disk); it must end with a safe error that says what failed and leave nothing at all in its
output folder (no partial database, list or report, no temporary either)."""
import json

import pytest

from concurrent_runs import (assert_only_dead_runs_are_removed, assert_pairs_keep_each_other,
                             assert_scratch_removed_beside_is_no_failure, entries)
from mi_package_rooms import NODES as ROOM_NODES
from open_failures import CANNOT_OPEN, databases_cannot_open
from write_limits import file_size_limit, files_under, largest_file

ACTIVATED = {"activated_audiences": [
    {"audience_type": "shoes", "activation_type": "lookalike", "reach": 10, "exclude_seed_audience": True,
     "is_published": True},
    {"audience_type": "books", "activation_type": "retarget", "is_published": True},
    {"audience_type": "shoes", "activation_type": "exclusion_targeting", "is_published": True},
]}
LISTS = {"lookalike": {"audience_type": "shoes", "activation_type": "lookalike", "reach": 10},
         "retarget": {"audience_type": "books", "activation_type": "retarget", "reach": None},
         "exclusion": {"audience_type": "shoes", "activation_type": "exclusion_targeting", "reach": None}}
NODES = ["ingest_demographics", "ingest_segments", "ingest_embeddings", "ingest_audiences", "ingest_matching",
         "compute_relevant_users", "overlap_basic", "compute_insights", "prepare_training_data", "score_users",
         "compute_available_audiences", "persist_lookalike_audience_users", "retrieve_model_quality_report",
         "get_audience_user_list/lookalike", "get_audience_user_list/retarget", "compute_overlap_statistics",
         "get_audiences_for_advertiser", "get_audiences_for_publisher"]
# The nodes that run without the package.
WITHOUT_PACKAGE = {"get_audiences_for_advertiser", "get_audiences_for_publisher"}
CASES = [("v0", node) for node in NODES] + [("v3", node) for node in NODES + [
    "score_users_for_model_evaluation", "get_audience_user_list/exclusion"]]
IO_FAILURES = ("The computation failed: a file size limit was reached",
               "The computation failed: a read or write of the disk failed")


def _activated(version):
    """The entries of the version's kinds (exclusion targeting came with v3)."""
    return {"activated_audiences": [entry for entry in ACTIVATED["activated_audiences"]
                                    if version == "v3" or entry["activation_type"] != "exclusion_targeting"]}


def _room(rooms, media_fixture, version, node, activated):
    base = rooms.get(version)
    room = rooms.derive(version, config=base.config)
    room.publish("embeddings", media_fixture.files(embeddings=True)["embeddings"])
    room.publish("activated_audiences.json", json.dumps(_activated(version)))
    if "/" in node:
        room.outputs["persist_lookalike_audience_users"] = activated
        room.publish("requested_audience.json", json.dumps(LISTS[node.split("/")[1]]))
    return room


@pytest.fixture(scope="module")
def activated(rooms):
    """The lists the advertiser activated, per version."""
    made = {}
    for version in ("v0", "v3"):
        room = rooms.derive(version, config=rooms.get(version).config)
        room.publish("activated_audiences.json", json.dumps(_activated(version)))
        made[version] = room.run("persist_lookalike_audience_users").output
    return made


def _finished_output(rooms, room, name):
    """The output of the node run to its end in `room`: that of the session's fully run room
    where the node ran there over the same configuration, files and outputs it mounts here,
    else of a run of its own."""
    base = rooms.get(room.version)
    mounts = ROOM_NODES[room.version][name][2]
    if name in base.outputs and room.config == base.config and all(
            room.files.get(m) == base.files.get(m) and room.outputs.get(m) == base.outputs.get(m) for m in mounts):
        return base.outputs[name]
    return room.run(name).output


@pytest.mark.parametrize("version, node", CASES, ids=[f"{v}-{n}" for v, n in CASES])
def test_a_node_whose_writes_fail_part_way_leaves_nothing(rooms, media_fixture, activated, version, node):
    name = node.split("/")[0]
    largest = largest_file(_finished_output(rooms, _room(rooms, media_fixture, version, node, activated[version]), name))
    assert largest > 1, f"{node} wrote nothing to fail on"
    room = _room(rooms, media_fixture, version, node, activated[version])
    with file_size_limit(largest // 2, after_unpacking=name not in WITHOUT_PACKAGE):
        result = room.run(name, expect_ok=False)
    assert result.returncode == 1
    assert result.safe_error in IO_FAILURES, result.stderr[-2000:]
    assert "Traceback" not in result.stderr
    assert files_under(result.output) == []


@pytest.mark.parametrize("version, node", CASES, ids=[f"{v}-{n}" for v, n in CASES])
def test_a_node_whose_database_cannot_be_created_fails_with_the_safe_error(rooms, media_fixture, activated, version,
                                                                           node):
    """A node that opens a database where the engine cannot create or open one (no inode left)
    ends with the safe error that says so, no traceback, and leaves nothing; a node that opens
    no database is not concerned."""
    room = _room(rooms, media_fixture, version, node, activated[version])
    name = node.split("/")[0]
    with databases_cannot_open(room.root / name) as refused:
        result = room.run(name, expect_ok=False)
    if not refused:
        assert result.returncode == 0, result.stderr[-2000:]
        return
    assert result.returncode == 1
    assert result.safe_error == CANNOT_OPEN, result.stderr[-2000:]
    assert "Traceback" not in result.stderr
    assert files_under(result.output) == []


@pytest.mark.parametrize("version", ["v0", "v3"])
@pytest.mark.parametrize("node", ["overlap_basic", "compute_insights", "compute_overlap_statistics",
                                  "get_audiences_for_advertiser"])
def test_runs_of_a_node_beside_each_other_keep_each_others_files(rooms, media_fixture, activated, version, node):
    """Two runs of a node started together in one root (both unpacking the package at once) over
    200 dead runs' temporaries both succeed, eight pairs of eight; a run keeps a live run's
    temporary (its lock held, whatever process id its name holds) and removes the dead ones'
    (their lock free, whatever id they name): the package's staged nodes and the view that
    writes through the shared writer alike."""
    import shutil

    room = _room(rooms, media_fixture, version, node, activated[version])
    root = room.run(node).output.parent
    reference = entries(root / "output")
    # A package node stages its outputs in a folder; the view and the copy of the overlap's
    # statistics write their one output under a temporary name beside it.
    view = node in WITHOUT_PACKAGE or node == "compute_overlap_statistics"
    prefix = f".{reference[0]}.partial-" if view else ".output.partial-"

    def fresh():
        shutil.rmtree(root / "tmp")
        (root / "tmp").mkdir()

    run = lambda: room.rerun(node)  # noqa: E731
    assert_pairs_keep_each_other(run, root / "output", prefix, reference, pairs=8, fresh=fresh, as_folder=not view)
    assert_only_dead_runs_are_removed(run, root / "output", prefix, reference, as_folder=not view)


@pytest.mark.parametrize("version", ["v0", "v3"])
@pytest.mark.parametrize("node", ["compute_insights", "prepare_training_data"])
def test_a_scratch_database_a_run_beside_removed_first_fails_nothing(rooms, media_fixture, activated, version, node):
    """A node that removes its scratch database ("db.db") under its final name at its end, where a
    run beside it removed it first (two runs of the node in one folder), still succeeds with a
    lone run's output: a file already gone is what the removal wants, never a traceback."""
    room = _room(rooms, media_fixture, version, node, activated[version])
    output = room.run(node).output
    assert_scratch_removed_beside_is_no_failure(lambda: room.rerun(node), output / "db.db", entries(output))

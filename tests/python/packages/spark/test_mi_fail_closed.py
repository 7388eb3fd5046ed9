"""Every node of a Spark media insights room fails closed after it has begun to write: a write
that fails part-way (a full disk), at any of the node's writes in turn (the first, each one
inside its body, the last after every other output is written), leaves nothing in its output
folder, not even a temporary name, and ends in a safe error that says what failed.
The room's own scripts run over the shipped archive; each node writes its outputs under a
temporary name and renames them into place only when it has finished."""
import json
import os

import pytest

from media_rooms import PIPELINE, MediaRoom, embeddings
from test_mi_hostile_inputs import lookalike_entries, scored
from write_failures import NO_SPACE, failing_write, left_behind

# The copy of the overlap's statistics is a plain file copy of the room's script, no package node.
NODES = [node for node in PIPELINE if node != "compute_overlap_statistics"]
RETARGET_SHOES = {"audience_type": "shoes", "activation_type": "retarget"}


def run_counted(room: MediaRoom, node: str, at=None):
    """The node's result and the files it opened for writing, the `at`-th failing."""
    with failing_write(room.root / node / "output", at) as opened:
        result = room.run(node, expect_ok=at is None)
    return result, opened


@pytest.fixture(scope="module")
def room(spark, tmp_path_factory):
    """The room run node by node, with the number of files each node wrote."""
    room = MediaRoom("v5", tmp_path_factory.mktemp("fail_closed"))
    room.files["embeddings"] = embeddings()
    room.writes = {}
    for node in NODES:
        _, opened = run_counted(room, node)
        room.writes[node] = len(opened)
    room.files["activated_audiences.json"] = json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        dict(RETARGET_SHOES, is_published=True)]})
    room.files["requested_audience.json"] = json.dumps(RETARGET_SHOES)
    return room


def _fails_closed(room: MediaRoom, node: str, writes: int, at=None):
    """The node failing at its `at`-th write (its last, `writes`, by default)."""
    assert writes >= 2, (node, writes)
    at = writes if at is None else at
    result, opened = run_counted(room, node, at=at)
    assert len(opened) == at, (node, at)
    assert result.code == 1 and "Traceback" not in result.stderr, (node, at, result.stderr[-3000:])
    assert result.safe_error == NO_SPACE, (node, at)
    assert left_behind(result.output) == [], (node, at)


@pytest.mark.parametrize("node", NODES)
def test_a_node_failing_at_any_of_its_writes_leaves_nothing(room, tmp_path, node):
    """The last write comes after the node's body has returned (its timing report); the earlier
    ones are the body's own outputs, and a node that went on past one of them would succeed
    without it or leave the others behind."""
    for at in range(1, room.writes[node] + 1):
        derived = MediaRoom("v5", tmp_path / str(at))
        derived.outputs, derived.files = dict(room.outputs), dict(room.files)
        _fails_closed(derived, node, room.writes[node], at)


def test_a_hand_out_failing_at_any_of_its_writes_leaves_nothing(room, tmp_path):
    derived = MediaRoom("v5", tmp_path)
    derived.outputs, derived.files = dict(room.outputs), dict(room.files)
    _, opened = run_counted(derived, "get_audience_user_list")
    assert (derived.outputs["get_audience_user_list"] / "audience_users.csv").read_text().split()
    for at in range(1, len(opened) + 1):
        _fails_closed(derived, "get_audience_user_list", len(opened), at)


def test_lookalike_lists_failing_at_any_of_their_writes_leave_nothing(spark, tmp_path):
    room = MediaRoom("v5", tmp_path)
    room.outputs["score_users"] = scored(tmp_path / "scored", 2)
    room.files["activated_audiences.json"] = json.dumps(lookalike_entries([(0, 5), (1, 5), (1, 7)]))
    _, opened = run_counted(room, "persist_lookalike_audience_users")
    assert len(list(room.outputs["persist_lookalike_audience_users"].glob("users_*.csv"))) == 3
    for at in range(1, len(opened) + 1):
        _fails_closed(room, "persist_lookalike_audience_users", len(opened), at)


@pytest.mark.parametrize("earlier", [False, True])
def test_outputs_stand_under_a_temporary_name_until_the_node_has_finished(tmp_path, earlier):
    """A node killed while it writes leaves no output under a final name: until its entry
    returns, everything it wrote is in one folder of a temporary name, its `output_..._path`
    too, also where a run before left a file under that name."""
    import importlib

    from sandbox import ARCHIVES, imported_package

    output = tmp_path / "output"
    output.mkdir()
    if earlier:
        (output / "users.csv").write_text("old\n")
    seen = []

    def node(output_dir, output_csv_path):
        with open(f"{output_dir}/result.json", "w") as target:
            target.write("{}")
        with open(output_csv_path, "w") as target:
            target.write("u1\n")
        seen.append(left_behind(output))

    with imported_package(ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz", tmp_path / "pkg"):
        strict_input = importlib.import_module("kx_media_dcr.strict_input")
        prefix = strict_input.temporary_prefix(str(output / "output"))
        strict_input.staged_node(node)(output_dir=str(output), output_csv_path=str(output / "users.csv"))
    assert prefix.startswith(".")
    staging = next(name for name in seen[0] if name.startswith(prefix) and "/" not in name and
                   not name.endswith(".lock"))
    # The run holds a lock on its staging (a lock file named for it) while it writes.
    assert seen == [[staging, f"{staging}.lock", f"{staging}/result.json", f"{staging}/users.csv"] +
                    (["users.csv"] if earlier else [])]
    assert left_behind(output) == ["result.json", "users.csv"]
    assert (output / "users.csv").read_text() == "u1\n"

"""Compiles the example rooms of this folder with the installed _pvl_py module.

Run from the repository root after installing the module:
    python3 examples/compile_example.py
"""
import hashlib
import json
import os

import _pvl_py

HERE = os.path.dirname(os.path.abspath(__file__))


def show_surface():
    classes = _pvl_py.__all__[:4]
    functions = _pvl_py.__all__[4:]
    print("_pvl_py: %d classes, %d functions" % (len(classes), len(functions)))
    print("classes:", ", ".join(classes))


def show_node_names():
    for node in ("Users", "Segments", "Demographics", "Embeddings", "Statistics"):
        member = getattr(_pvl_py.DataLabNode, node)
        print("%-12s -> %-28s (media room name: %s)" % (
            node,
            _pvl_py.get_data_lab_node_id(member, []),
            _pvl_py.get_data_lab_node_id(member, ["MDCR_DATA_NODE_NAMES"])))


def compile_data_science_room():
    """Compiles the v4 example room, verifies it, and adds one commit against its context."""
    with open(os.path.join(HERE, "data_science_room.json"), encoding="utf-8") as f:
        room = f.read()
    try:
        out = _pvl_py.compile_data_science_data_room(room)
    except OSError as error:
        print("compile_data_science_data_room:", error)
        return
    document = json.loads(out.high_level)
    version = next(iter(document))
    configuration = next(iter(document[version].values()))
    print("data-science room %s (%s): %d nodes, %d participants" % (
        configuration["id"], version, len(configuration["nodes"]), len(configuration["participants"])))
    print("compiled data room: %d bytes, %d commits" % (len(out.data_room), len(out.commits)))
    print("verify_data_room: %s" % (
        "ok" if _pvl_py.verify_data_room(out.data_room, out.commits, out.high_level) == out.high_level.decode()
        else "differs"))

    # A commit names the enclave's data-room id and the history pin of the state it
    # builds on: for a room without commits, the SHA-256 of that id.
    enclave_room_id = "00112233445566778899aabbccddeeff"
    commit = {version: {
        "id": "add-notes", "name": "Add a notes dataset", "enclaveDataRoomId": enclave_room_id,
        "historyPin": hashlib.sha256(bytes.fromhex(enclave_room_id)).hexdigest(),
        "kind": {"addComputation": {
            "node": {"id": "notes", "name": "Notes", "kind": {"leaf": {"isRequired": False, "kind": {"raw": {}}}}},
            "analysts": ["analyst@example.com"], "enclaveSpecifications": []}}}}
    committed = _pvl_py.compile_data_science_commit(json.dumps(commit), out.commit_context)
    verified = _pvl_py.verify_configuration_commit(committed.commit, committed.high_level, out.commit_context)
    print("compiled commit: %d bytes, verify_configuration_commit: %s" % (
        len(committed.commit), "ok" if verified == committed.high_level.decode() else "differs"))


if __name__ == "__main__":
    show_surface()
    show_node_names()
    compile_data_science_room()

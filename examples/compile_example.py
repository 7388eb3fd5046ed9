"""Compiles the example rooms of this folder with the installed _pvl_py module.

Run from the repository root after installing the module:
    python3 examples/compile_example.py
"""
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
    with open(os.path.join(HERE, "data_science_room.json"), encoding="utf-8") as f:
        room = f.read()
    try:
        out = _pvl_py.compile_data_science_data_room(room)
    except OSError as error:
        print("compile_data_science_data_room:", error)
        return
    print("compiled data room: %d bytes, %d commits" % (len(out.data_room), len(out.commits)))


if __name__ == "__main__":
    show_surface()
    show_node_names()
    compile_data_science_room()

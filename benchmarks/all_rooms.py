"""Times the largest room of every kind at its newest version, all in one run.

Usage: PYTHONPATH=<build-dir> python3 benchmarks/all_rooms.py [rounds]

The rooms are those of each kind's own benchmark: media insights compute v5, lookalike
compute v3 and AB media compute v7 with 1,000 participants per role, a data lab of compute
v15 with 4,096 embeddings, and a static data-science v16 room of 30,000 nodes. For each it
prints the compile's ratio to json.loads of its input and the output rate in MB/s; for the
media rooms, whose output is mostly their embedded archives and scripts, also the rate of a
plain bytes copy of the same size and the output rate over the copy rate (the data lab's and
the data-science room's output is written from their input: a copy is no limit for them,
`rates.py` says why). Every round
times each room afresh (the best of several calls, garbage collector off); a figure is the
median over the rounds (5 by default), which a busy machine disturbs less than any one
round.
"""
import importlib.util
import os
import statistics
import sys

import _pvl_py

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from rates import measure  # noqa: E402


def script(folder, name):
    """One kind's benchmark script, loaded as a module for its room generator."""
    sys.path.insert(0, os.path.join(HERE, folder))
    path = os.path.join(HERE, folder, name + ".py")
    spec = importlib.util.spec_from_file_location(f"{folder}_{name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def rooms():
    """(title, text, compile function, output_of, calls per timing, against a copy) of every
    kind's largest room: 20 calls for the media rooms and the data lab, 3 for the data-science
    room of 30,000 nodes (the copy takes at least 20)."""
    media_insights = script("media_insights", "compile_room")
    lookalike = script("lookalike_media", "compile_room")
    ab_media = script("ab_media", "compile_room")
    data_lab = script("data_lab", "compile_data_lab")
    data_science = script("data_science", "compile_v4_room")
    lookalike_text = _pvl_py.create_lookalike_media_data_room_serialized(lookalike.create_input(1000))
    lab_text = _pvl_py.create_data_lab_serialized(data_lab.create_input(15, 4096))
    return [
        ("media insights compute v5, 1,000 participants per role", media_insights.room(1000),
         _pvl_py.compile_media_insights_dcr_serialized, lambda out: out, 20, True),
        ("lookalike compute v3, 1,000 participants per role", lookalike_text,
         _pvl_py.compile_lookalike_media_data_room_serialized, lambda out: out, 20, True),
        ("AB media compute v7, 1,000 participants per role", ab_media.room(1000),
         _pvl_py.compile_ab_media_dcr_serialized, lambda out: out, 20, True),
        ("data lab compute v15, 4,096 embeddings", lab_text, _pvl_py.compile_data_lab_serialized,
         lambda out: out, 20, False),
        ("data-science v16 static room, 30,000 nodes, 100 participants", data_science.room(30000, 100, "v16"),
         _pvl_py.compile_data_science_data_room, lambda out: out.data_room, 3, False),
    ]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    cases = rooms()
    figures = {title: [] for title, *_ in cases}
    against_copy = {title: copy for title, *_, copy in cases}
    for _ in range(rounds):
        for title, text, compile_function, output_of, calls, _copy in cases:
            output, compile_time, parse_time, copy_time = measure(text, compile_function, calls, output_of)
            size = len(output)
            rates = (size / compile_time / 1e6, size / copy_time / 1e6)
            share = copy_time / compile_time
            figures[title].append((compile_time / parse_time, *rates, share, len(text), size))
    for title, rows in figures.items():
        ratio, rate, copy_rate, share = (statistics.median(row[i] for row in rows) for i in range(4))
        low, high = min(row[3] for row in rows), max(row[3] for row in rows)
        print(title)
        print(f"  input {rows[0][4]:,} bytes, output {rows[0][5]:,} bytes; median of {len(rows)} rounds:")
        if not against_copy[title]:
            print(f"  ratio to json.loads {ratio:.1f}; output {rate:,.0f} MB/s")
            continue
        print(f"  ratio to json.loads {ratio:.1f}; output {rate:,.0f} MB/s; bytes copy of the same size "
              f"{copy_rate:,.0f} MB/s")
        print(f"  output rate {share:.2f} of the copy rate (rounds {low:.2f} to {high:.2f})")


if __name__ == "__main__":
    main()

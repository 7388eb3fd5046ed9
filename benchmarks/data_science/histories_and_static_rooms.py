"""Times data-science compiles against Python's json.loads of the same text, in one run.

Usage: PYTHONPATH=<build-dir> python3 benchmarks/data_science/histories_and_static_rooms.py [--quick]

Interactive v4 rooms: a room of 100 nodes whose commits each add one SQL node and one new
analyst, with histories of 10, 100 and 1,000 commits. For each it prints the room
compile's ratio to json.loads of the room's text, the cost of 1,000 commits over 100, and
the cost of one more commit (compile plus one read of the returned context) against the
context of a 1,000-commit room over the same against a 10-commit room.

Static v4 and v8 rooms of 1,000 to 30,000 nodes: the compile's ratio to json.loads (the
garbage collector off for both), and the peak memory of the compile over the input size,
measured in a fresh process per room after one small warm-up compile (peak resident size
over the resident size before the compile, through /proc).

Timings are the best of several repetitions; every ratio compares two timings taken in
this one run on this machine.
"""
import gc
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import _pvl_py

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compile_v4_room  # noqa: E402  (the generator of the static rooms' nodes)

ROOM_ID = b"benchmark-room"
HISTORIES = (10, 100, 1000)
STATIC_SIZES = (1000, 3000, 10000, 30000)


def best_of(fn, budget=0.5, at_most=25):
    """The fastest of at least three runs, more while within `budget` seconds."""
    best, spent, runs = float("inf"), 0.0, 0
    while runs < 3 or (spent < budget and runs < at_most):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best, spent, runs = min(best, elapsed), spent + elapsed, runs + 1
    return best


def ratio_to_loads(compile_fn, text):
    gc.disable()
    try:
        compiled = best_of(compile_fn)
        loads = best_of(lambda: json.loads(text))
    finally:
        gc.enable()
    return compiled, loads


def commit_document(index, pin_hex):
    node = {"id": "commit-node-%05d" % index, "name": "Commit node %d" % index, "kind": {"computation": {"kind": {
        "sql": {"specificationId": "sql", "statement": "SELECT COUNT(*) AS n FROM t WHERE n > %d" % index,
                "privacyFilter": {"minimumRowsCount": 10},
                "dependencies": [{"tableName": "t", "nodeId": "node-0000"}]}}}}}
    return {"id": "commit-%05d" % index, "name": "Commit %d" % index, "enclaveDataRoomId": ROOM_ID.hex(),
            "historyPin": pin_hex, "kind": {"addComputation": {
                "node": node, "analysts": ["analyst%05d@example.com" % index], "enclaveSpecifications": []}}}


def strip_length(encoded):
    i = 0
    while encoded[i] & 0x80:
        i += 1
    return encoded[i + 1:]


class History:
    """A chain of commits built one at a time, each written against the latest pin."""

    def __init__(self, count):
        self.configuration = json.loads(compile_v4_room.room(100, 10))["v4"]["static"]
        self.commits = []
        digest = hashlib.sha256(ROOM_ID)
        self.pins = [digest.hexdigest()]  # the pin after 0, 1, ... commits
        context = self.room_output(0).commit_context
        for index in range(count):
            document = commit_document(index, self.pins[-1])
            out = _pvl_py.compile_data_science_commit(json.dumps({"v4": document}), context)
            digest.update(hashlib.sha256(strip_length(out.commit)).digest())
            self.commits.append(document)
            self.pins.append(digest.copy().hexdigest())
            context = out.commit_context

    def room_text(self, count):
        return json.dumps({"v4": {"interactive": {"initialConfiguration": self.configuration,
                                                  "commits": self.commits[:count],
                                                  "enableAutomergeFeature": False}}})

    def room_output(self, count):
        return _pvl_py.compile_data_science_data_room(self.room_text(count))

    def next_commit_text(self, count):
        """The commit that follows the first `count` commits."""
        return json.dumps({"v4": commit_document(count, self.pins[count])})


def histories(results, sizes):
    history = History(sizes[-1])
    room_costs = {}
    for count in sizes:
        text = history.room_text(count)
        compiled, loads = ratio_to_loads(lambda: _pvl_py.compile_data_science_data_room(text), text)
        room_costs[count] = compiled
        print("interactive v4, %5d commits: compile %9.3f ms, json.loads %8.3f ms, ratio %6.2f" %
              (count, compiled * 1e3, loads * 1e3, compiled / loads))
        results["history_%d_ratio_to_json_loads" % count] = compiled / loads
    if 100 in room_costs and 1000 in room_costs:
        results["history_1000_over_100"] = room_costs[1000] / room_costs[100]
        print("1,000 commits cost %.2fx what 100 commits cost" % results["history_1000_over_100"])

    def one_more(count):
        context = history.room_output(count).commit_context
        text = history.next_commit_text(count)
        return best_of(lambda: _pvl_py.compile_data_science_commit(text, context).commit_context, budget=0.3)

    small, large = one_more(sizes[0]), one_more(sizes[-1])
    results["one_more_commit_%d_over_%d" % (sizes[-1], sizes[0])] = large / small
    print("one more commit: %.3f ms against %d commits, %.3f ms against %d commits, ratio %.2f" %
          (small * 1e3, sizes[0], large * 1e3, sizes[-1], large / small))


def static_text(version, nodes):
    document = json.loads(compile_v4_room.room(nodes, 100))
    configuration = document["v4"]["static"]
    if version == "v8":
        configuration.update(enableAllowEmptyFilesInValidation=False, enableAirlock=False,
                             enableForceSparkValidation=False)
    return json.dumps({version: {"static": configuration}})


def resident_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " missing from /proc/self/status")


def peak_memory_child(path):
    """Run in a fresh process: the peak extra memory of one compile of the file's text."""
    with open(path) as f:
        text = f.read()
    # One small compile first, so that what the module sets up once per process (asset
    # tables and the like) is not counted against the room.
    _pvl_py.compile_data_science_data_room(static_text("v4", 20))
    before = resident_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident size to the current one
    out = _pvl_py.compile_data_science_data_room(text)
    peak = resident_kib("VmHWM")
    print((peak - before) * 1024 / len(text.encode()))
    del out


def peak_memory_ratio(text):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write(text)
    try:
        result = subprocess.run([sys.executable, __file__, "--peak-memory", f.name], check=True,
                                capture_output=True, text=True)
        return float(result.stdout)
    finally:
        os.unlink(f.name)


def static_rooms(results, sizes):
    for version in ("v4", "v8"):
        for nodes in sizes:
            text = static_text(version, nodes)
            compiled, loads = ratio_to_loads(lambda: _pvl_py.compile_data_science_data_room(text), text)
            memory = peak_memory_ratio(text)
            print("static %s, %6d nodes, %9d bytes: compile %8.2f ms, json.loads %8.2f ms, ratio %5.2f, "
                  "peak memory %5.2fx input" % (version, nodes, len(text), compiled * 1e3, loads * 1e3,
                                                compiled / loads, memory))
            results["static_%s_%d_ratio_to_json_loads" % (version, nodes)] = compiled / loads
            results["static_%s_%d_peak_memory_over_input" % (version, nodes)] = memory


def main(argv):
    if len(argv) == 3 and argv[1] == "--peak-memory":
        peak_memory_child(argv[2])
        return 0
    quick = "--quick" in argv
    results = {}
    histories(results, (10, 100) if quick else HISTORIES)
    static_rooms(results, (1000,) if quick else STATIC_SIZES)
    print(json.dumps(results, indent=1, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

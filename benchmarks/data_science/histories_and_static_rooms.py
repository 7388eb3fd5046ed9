"""Times data-science compiles against Python's json.loads of the same text, in one run.

Usage: PYTHONPATH=<build-dir> python3 benchmarks/data_science/histories_and_static_rooms.py [--quick]
       [--only=histories|repeated|static ...] [--pattern=<history pattern> ...]

Interactive rooms (v4, and v16 for node format V9) of 100 nodes, with histories of 100,
1,000 and 10,000 commits ("--quick": 10, 100 and 1,000), in five patterns of commits:

  new       each commit adds an SQL node and names one new analyst;
  same      each commit adds an SQL node and names the same analyst;
  mixed     each commit names that same analyst and one new analyst;
  chain     each commit's node reads the previous commit's node, and a new analyst;
  snowflake each commit adds a Snowflake import and names a new analyst (v16 only: the
            room's first import brings the Snowflake environment, later ones share it).

For each it prints the room compile's ratio to json.loads of the room's text, the growth
of the compile from 1,000 to 10,000 commits, the cost of one more commit (compile plus one
read of the returned context) against a context of 10,000 commits over the same against a
context of 10 commits, and the peak memory of the room compile over the input size.

A commit that names an analyst who is already a participant carries that participant's
whole permission list again (a change of the participant's element), so in the patterns
"same" and "mixed" the output grows with the square of the history: 10,000 such commits
write about 2.3 GB. Those patterns run up to 3,000 commits (1,000 with --quick), and
their figures are also given against the size of the output: the compile over json.loads
of a text as long as the input and the output together, the growth over the output's
growth, and the peak memory over the input and output.

One commit that names one analyst k times: the output grows as k squared, and the compile
and its peak memory are shown against the output's size. The same commit verified against
a different commit shows the time and the peak memory of the mismatch message.

Static v4, v8 and v16 rooms of 1,000 to 30,000 nodes: the compile's ratio to json.loads
and the peak memory of the compile over the input size.

Peak memory is measured in a fresh process per case, after one small warm-up compile of
the same node format (so what a version sets up once, on its first use, is left out): the
peak resident size over the resident size before the call (reset through
/proc/self/clear_refs where the kernel allows, else the process's maximum resident size
from getrusage), so allocations of the C++ code count too.

Timings are the best of several repetitions (at least five), taken with the garbage
collector off, the compile and json.loads in turns; every ratio compares two timings taken
in this one run on this machine.
"""
import gc
import hashlib
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

import _pvl_py

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compile_v4_room  # noqa: E402  (the generator of the rooms' nodes)

ROOM_ID = b"benchmark-room"
VERSIONS = ("v4", "v16")
PATTERNS = ("new", "same", "mixed", "chain", "snowflake")
PATTERN_VERSIONS = {"snowflake": ("v16",)}  # patterns that only some versions can compile
REPEATING = ("same", "mixed")  # patterns whose output grows with the square of the history
SAME_ANALYST = "analyst@example.com"
STATIC_SIZES = (1000, 3000, 10000, 30000)
REPEATS = (250, 500, 1000, 2000)


def best_of(fn, budget=0.5, at_most=25):
    """The fastest of at least three runs, more while within `budget` seconds."""
    best, spent, runs = float("inf"), 0.0, 0
    while runs < 3 or (spent < budget and runs < at_most):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best, spent, runs = min(best, elapsed), spent + elapsed, runs + 1
    return best


def timed_against_loads(compile_fn, text, budget=0.5, at_least=5, at_most=25):
    """The best times of the compile and of json.loads of its text. The two are taken in
    turns, so that a change of the machine's load between them weighs on both alike; each
    result is released inside its own timing, as a caller would release it."""
    gc.disable()
    try:
        compiled = loads = float("inf")
        spent, runs = 0.0, 0
        while runs < at_least or (spent < 2 * budget and runs < at_most):
            start = time.perf_counter()
            compile_fn()
            middle = time.perf_counter()
            json.loads(text)
            end = time.perf_counter()
            compiled, loads = min(compiled, middle - start), min(loads, end - middle)
            spent, runs = spent + end - start, runs + 1
    finally:
        gc.enable()
    return compiled, loads


CREDENTIALS = "snowflake-credentials"


def room_configuration(version, nodes=100, participants=10, pattern=None):
    document = json.loads(compile_v4_room.room(nodes, participants, "v4" if version == "v4" else "v16"))
    configuration = next(iter(document.values()))["static"]
    if pattern == "snowflake":
        # The imports read their credentials from a leaf named as its id, and run on the
        # driver specification.
        configuration["nodes"].append({"id": CREDENTIALS, "name": CREDENTIALS,
                                       "kind": {"leaf": {"isRequired": False, "kind": {"raw": {}}}}})
        configuration["enclaveSpecifications"].append(
            {"id": "korvantix.driver", "attestationProtoBase64": compile_v4_room.attestation(), "workerProtocol": 9})
    return configuration


def snowflake_node(index):
    return {"id": "commit-node-%05d" % index, "name": "Import %d" % index, "kind": {"computation": {"kind": {
        "importConnector": {"kind": {"snowflake": {
            "warehouseName": "WH", "databaseName": "DB", "schemaName": "PUBLIC", "tableName": "T%d" % index,
            "stageName": "STG"}}, "credentialsDependency": CREDENTIALS, "specificationId": "python"}}}}}


def commit_node(index, chain):
    dependency = "commit-node-%05d" % (index - 1) if chain and index > 0 else "node-0000"
    return {"id": "commit-node-%05d" % index, "name": "Commit node %d" % index, "kind": {"computation": {"kind": {
        "sql": {"specificationId": "sql", "statement": "SELECT COUNT(*) AS n FROM t WHERE n > %d" % index,
                "privacyFilter": {"minimumRowsCount": 10},
                "dependencies": [{"tableName": "t", "nodeId": dependency}]}}}}}


def analysts_of(pattern, index):
    new = "analyst%05d@example.com" % index
    return {"new": [new], "same": [SAME_ANALYST], "mixed": [SAME_ANALYST, new], "chain": [new],
            "snowflake": [new]}[pattern]


def commit_document(pattern, index, pin_hex, analysts=None):
    return {"id": "commit-%05d" % index, "name": "Commit %d" % index, "enclaveDataRoomId": ROOM_ID.hex(),
            "historyPin": pin_hex, "kind": {"addComputation": {
                "node": snowflake_node(index) if pattern == "snowflake" else commit_node(index, pattern == "chain"),
                "analysts": analysts_of(pattern, index) if analysts is None else analysts,
                "enclaveSpecifications": []}}}


def strip_length(encoded):
    i = 0
    while encoded[i] & 0x80:
        i += 1
    return encoded[i + 1:]


def room_text(version, configuration, commits):
    return json.dumps({version: {"interactive": {"initialConfiguration": configuration, "commits": commits,
                                                 "enableAutomergeFeature": False}}})


class History:
    """A chain of commits of one pattern built one at a time, each against the latest pin."""

    def __init__(self, version, pattern, count):
        self.version, self.pattern = version, pattern
        self.configuration = room_configuration(version, pattern=pattern)
        self.commits = []
        digest = hashlib.sha256(ROOM_ID)
        self.pins = [digest.hexdigest()]  # the pin after 0, 1, ... commits
        context = self.room_output(0).commit_context
        for index in range(count):
            document = commit_document(pattern, index, self.pins[-1])
            out = _pvl_py.compile_data_science_commit(json.dumps({version: document}), context)
            digest.update(hashlib.sha256(strip_length(out.commit)).digest())
            self.commits.append(document)
            self.pins.append(digest.copy().hexdigest())
            context = out.commit_context

    def room_text(self, count):
        return room_text(self.version, self.configuration, self.commits[:count])

    def room_output(self, count):
        return _pvl_py.compile_data_science_data_room(self.room_text(count))

    def next_commit_text(self, count):
        """The commit that follows the first `count` commits."""
        return json.dumps({self.version: commit_document(self.pattern, count, self.pins[count])})


def output_size(out):
    return len(out.data_room) + sum(len(commit) for commit in out.commits)


# Peak memory, measured in a child process running one of these jobs on a file.
def job_room(text):
    return lambda: _pvl_py.compile_data_science_data_room(text)


def job_commit(text):
    room_text_, commit_text = json.loads(text)
    context = _pvl_py.compile_data_science_data_room(room_text_).commit_context
    return lambda: _pvl_py.compile_data_science_commit(commit_text, context)


def job_verify_mismatch(text):
    room_text_, commit_text, expected_commit_text = json.loads(text)
    context = _pvl_py.compile_data_science_data_room(room_text_).commit_context
    expected = _pvl_py.compile_data_science_commit(expected_commit_text, context).commit

    def run():
        try:
            _pvl_py.verify_configuration_commit(expected, commit_text.encode(), context)
        except Exception as error:  # the mismatch is the point: its message is what costs
            return len(str(error))
        raise RuntimeError("the commits were expected to differ")
    return run


JOBS = {"room": job_room, "commit": job_commit, "verify-mismatch": job_verify_mismatch}


def resident_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " missing from /proc/self/status")


def peak_memory_child(job, path):
    """Run in a fresh process: the peak extra memory, in bytes, of one run of the job."""
    with open(path) as f:
        text = f.read()
    # One-time set-up is not counted: a small room of the same node format (v4 to v8, or
    # v9 on) is compiled first, so what a version builds on its first use is left out. The
    # version is the first key of the room's text, the first "v<N>" in every job's text.
    version = int(re.search(r"v(\d+)", text).group(1))
    _pvl_py.compile_data_science_data_room(compile_v4_room.room(20, 2, "v16" if version >= 9 else "v4"))
    run = JOBS[job](text)
    gc.collect()
    before = resident_kib("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident size to the current one
        result = run()
        peak = resident_kib("VmHWM")
    except OSError:
        result = run()
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux
    print((peak - before) * 1024)
    del result


def peak_memory(job, text):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write(text)
    try:
        result = subprocess.run([sys.executable, __file__, "--peak-memory", job, f.name], check=True,
                                capture_output=True, text=True)
        return float(result.stdout)
    finally:
        os.unlink(f.name)


def one_more_commit(history, count):
    """The best time of one more commit (and one read of its context) after `count` commits."""
    context = history.room_output(count).commit_context
    text = history.next_commit_text(count)
    out = _pvl_py.compile_data_science_commit(text, context)
    gc.disable()
    try:
        best = best_of(lambda: _pvl_py.compile_data_science_commit(text, context).commit_context, budget=0.3)
    finally:
        gc.enable()
    return best, len(out.commit)


def run_pattern(results, version, pattern, sizes):
    history = History(version, pattern, sizes[-1])
    costs, outputs = {}, {}
    key = "%s_%s" % (version, pattern)
    for count in sizes:
        text = history.room_text(count)
        out = history.room_output(count)
        outputs[count] = output_size(out)
        del out
        compiled, loads = timed_against_loads(lambda: _pvl_py.compile_data_science_data_room(text), text)
        costs[count] = compiled
        memory = peak_memory("room", text)
        line = ("%-4s %-5s %5d commits: %7.1f KB in, %9.1f KB out: compile %9.2f ms, json.loads %7.2f ms, "
                "ratio %6.2f, peak memory %5.2fx input" %
                (version, pattern, count, len(text) / 1e3, outputs[count] / 1e3, compiled * 1e3, loads * 1e3,
                 compiled / loads, memory / len(text)))
        results["%s_%d_ratio_to_json_loads" % (key, count)] = compiled / loads
        results["%s_%d_peak_memory_over_input" % (key, count)] = memory / len(text)
        if pattern in REPEATING:
            scale = (len(text) + outputs[count]) / len(text)
            results["%s_%d_ratio_to_json_loads_of_input_and_output" % (key, count)] = compiled / loads / scale
            results["%s_%d_peak_memory_over_input_and_output" % (key, count)] = \
                memory / (len(text) + outputs[count])
            line += "; against input + output: ratio %5.2f, peak memory %5.2fx" % (
                compiled / loads / scale, memory / (len(text) + outputs[count]))
        print(line, flush=True)
    small, large = sizes[-2], sizes[-1]
    growth = costs[large] / costs[small]
    results["%s_growth_%d_to_%d" % (key, small, large)] = growth
    line = "%-4s %-5s growth %d -> %d commits: %.2fx" % (version, pattern, small, large, growth)
    if pattern in REPEATING:
        output_growth = outputs[large] / outputs[small]
        results["%s_growth_%d_to_%d_over_output_growth" % (key, small, large)] = growth / output_growth
        line += " (output %.2fx; growth over output growth %.2f)" % (output_growth, growth / output_growth)
    print(line)
    (short, short_out), (long, long_out) = one_more_commit(history, 10), one_more_commit(history, large)
    results["%s_one_more_commit_%d_over_10" % (key, large)] = long / short
    line = "%-4s %-5s one more commit: %.3f ms at history 10, %.3f ms at history %d, ratio %.2f" % (
        version, pattern, short * 1e3, long * 1e3, large, long / short)
    if pattern in REPEATING:
        results["%s_one_more_commit_%d_over_10_per_output_byte" % (key, large)] = \
            (long / long_out) / (short / short_out)
        line += " (output %d against %d bytes; per output byte %.2f)" % (
            long_out, short_out, (long / long_out) / (short / short_out))
    print(line, flush=True)


def histories(results, quick, patterns):
    linear_sizes = (10, 100, 1000) if quick else (100, 1000, 10000)
    repeating_sizes = (10, 100, 1000) if quick else (100, 1000, 3000)
    for version in VERSIONS:
        for pattern in patterns:
            if version not in PATTERN_VERSIONS.get(pattern, VERSIONS):
                continue
            run_pattern(results, version, pattern, repeating_sizes if pattern in REPEATING else linear_sizes)


def repeated_analyst(results, quick):
    """One commit that names one analyst k times, and its verification against another."""
    for version in VERSIONS:
        configuration = room_configuration(version)
        text = room_text(version, configuration, [])
        context = _pvl_py.compile_data_science_data_room(text).commit_context
        pin = hashlib.sha256(ROOM_ID).hexdigest()
        for k in (REPEATS[:2] if quick else REPEATS):
            commit = json.dumps({version: commit_document("same", 0, pin, [SAME_ANALYST] * k)})
            other = json.dumps({version: commit_document("same", 0, pin, [SAME_ANALYST] * (k - 1))})
            out = len(_pvl_py.compile_data_science_commit(commit, context).commit)
            compiled, loads = timed_against_loads(lambda: _pvl_py.compile_data_science_commit(commit, context),
                                                  commit, budget=0.3)
            memory = peak_memory("commit", json.dumps([text, commit]))
            gc.disable()
            start = time.perf_counter()
            try:
                _pvl_py.verify_configuration_commit(
                    _pvl_py.compile_data_science_commit(other, context).commit, commit.encode(), context)
            except Exception as error:
                message = len(str(error))
            verify = time.perf_counter() - start
            gc.enable()
            verify_memory = peak_memory("verify-mismatch", json.dumps([text, commit, other]))
            key = "%s_analyst_%d_times" % (version, k)
            results[key + "_ns_per_output_byte"] = compiled / out * 1e9
            results[key + "_peak_memory_over_output"] = memory / out
            results[key + "_verify_mismatch_ms"] = verify * 1e3
            results[key + "_verify_mismatch_peak_memory_mb"] = verify_memory / 1e6
            print("%-4s one analyst %4d times: %9.1f KB out, compile %8.2f ms (%.2f ns per output byte), "
                  "peak memory %.2fx output; mismatch verify %7.2f ms, message %d bytes, peak memory %.1f MB" %
                  (version, k, out / 1e3, compiled * 1e3, compiled / out * 1e9, memory / out, verify * 1e3,
                   message, verify_memory / 1e6), flush=True)


def static_text(version, nodes):
    configuration = json.loads(compile_v4_room.room(nodes, 100, "v16" if version == "v16" else "v4"))
    configuration = next(iter(configuration.values()))["static"]
    if version == "v8":
        configuration.update(enableAllowEmptyFilesInValidation=False, enableAirlock=False,
                             enableForceSparkValidation=False)
    return json.dumps({version: {"static": configuration}})


def static_rooms(results, sizes):
    for version in ("v4", "v8", "v16"):
        for nodes in sizes:
            text = static_text(version, nodes)
            compiled, loads = timed_against_loads(lambda: _pvl_py.compile_data_science_data_room(text), text)
            memory = peak_memory("room", text) / len(text)
            print("static %-3s %6d nodes, %9d bytes: compile %8.2f ms, json.loads %8.2f ms, ratio %5.2f, "
                  "peak memory %5.2fx input" % (version, nodes, len(text), compiled * 1e3, loads * 1e3,
                                                compiled / loads, memory), flush=True)
            results["static_%s_%d_ratio_to_json_loads" % (version, nodes)] = compiled / loads
            results["static_%s_%d_peak_memory_over_input" % (version, nodes)] = memory


def main(argv):
    if len(argv) == 4 and argv[1] == "--peak-memory":
        peak_memory_child(argv[2], argv[3])
        return 0
    quick = "--quick" in argv
    only = [a.split("=", 1)[1] for a in argv if a.startswith("--only=")]
    patterns = [a.split("=", 1)[1] for a in argv if a.startswith("--pattern=")] or PATTERNS
    results = {}
    sections = {"histories": lambda: histories(results, quick, patterns),
                "repeated": lambda: repeated_analyst(results, quick),
                "static": lambda: static_rooms(results, (1000,) if quick else STATIC_SIZES)}
    for name, run in sections.items():
        if not only or name in only:
            run()
    print(json.dumps(results, indent=1, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

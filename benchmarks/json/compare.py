"""Times the JSON codec against Python's json.loads of the same text, in the same run.

Usage: python3 benchmarks/json/compare.py <build-dir>
Runs <build-dir>/pvl_json_benchmark, which writes its document and prints its own read time
and read+write time (best of seven runs each), then times json.loads of that text, and
json.loads followed by a compact json.dumps, the same way. Each of our times is printed as a
ratio to json.loads (below 1 is faster than json.loads reading the text alone).
"""
import json
import os
import subprocess
import sys
import tempfile
import time


def best_of(runs, work) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> int:
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print("usage: compare.py [BUILD-DIR]   (the folder of pvl_json_benchmark, build by default)")
        return 0
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "document.json")
        out = subprocess.run([os.path.join(build_dir, "pvl_json_benchmark"), path],
                             check=True, capture_output=True, text=True).stdout
        times = {line.rsplit(" ", 1)[0]: float(line.split()[-1]) for line in out.splitlines()
                 if line.endswith(tuple("0123456789")) and " seconds " in line}
        with open(path, encoding="utf-8") as f:
            text = f.read()
    written = json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
    assert written == text, "python round trip differs"
    loads = best_of(7, lambda: json.loads(text))
    round_trip = best_of(7, lambda: json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False))
    print(f"document bytes:             {len(text.encode())}")
    print(f"python json.loads:          {loads * 1e3:8.2f} ms   1.00 x json.loads")
    print(f"python json.loads+dumps:    {round_trip * 1e3:8.2f} ms   {round_trip / loads:4.2f} x json.loads")
    print(f"pvl read:                   {times['read seconds'] * 1e3:8.2f} ms   "
          f"{times['read seconds'] / loads:4.2f} x json.loads")
    print(f"pvl read+write:             {times['read+write seconds'] * 1e3:8.2f} ms   "
          f"{times['read+write seconds'] / loads:4.2f} x json.loads")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Times the JSON codec against Python's json.loads + json.dumps on the same text.

Usage: python3 benchmarks/json/compare.py <build-dir>
Runs <build-dir>/pvl_json_benchmark, which writes its document and prints its own
read+write time, then times json.loads followed by a compact json.dumps of that text.
"""
import json
import os
import subprocess
import sys
import tempfile
import time


def main() -> int:
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "document.json")
        out = subprocess.run([os.path.join(build_dir, "pvl_json_benchmark"), path],
                             check=True, capture_output=True, text=True).stdout
        ours = float(next(line.split()[-1] for line in out.splitlines() if line.startswith("read+write")))
        with open(path, encoding="utf-8") as f:
            text = f.read()
    best = float("inf")
    for _ in range(7):
        start = time.perf_counter()
        written = json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)
        best = min(best, time.perf_counter() - start)
    assert written == text, "python round trip differs"
    print(f"document bytes:             {len(text.encode())}")
    print(f"pvl read+write:             {ours * 1e3:8.2f} ms")
    print(f"python json.loads+dumps:    {best * 1e3:8.2f} ms")
    print(f"speed-up:                   {best / ours:8.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())

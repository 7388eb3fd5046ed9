"""Peak memory of the lookalike insights' drawing of the shown types' groups, at two numbers of
shown types over the same segments, with their ratio measured in the same run: what the drawing
holds grows with the groups and with the rows published, not with the shown types times the
groups. The drawing of one revision's package runs in this process under tracemalloc (Python's
allocations), as the package test measures it: every figure's draw stood in for by its exact
count (the memory of the drawing is the point), one row published.

Usage:
    taskset -c 6,7 python3 benchmarks/packages/lookalike_insights_memory.py --segments 100000 --types 100 1000
        [--revision compute-v3]
"""
import argparse
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "lookalike"))

from lookalike_sandbox import import_revision  # noqa: E402
from test_lookalike_insights_memory import drawing_peak  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--segments", type=int, default=100_000)
    parser.add_argument("--types", type=int, nargs="+", default=[100, 1000])
    parser.add_argument("--revision", default="compute-v3")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="lookalike_insights_memory_") as folder:
        insights = import_revision(args.revision, Path(folder)).insights
        peaks = []
        for types in args.types:
            began = time.perf_counter()
            peaks.append(drawing_peak(insights, types, args.segments))
            print(f"{types} shown types x {args.segments} segments: peak {peaks[-1] / 2**20:.1f} MiB "
                  f"(tracemalloc), {time.perf_counter() - began:.1f} s", flush=True)
        for (few, low), (many, high) in zip(zip(args.types, peaks), zip(args.types[1:], peaks[1:])):
            print(f"{few} -> {many} shown types: peak {high / low:.2f} times (the types: {many / few:.0f} times)")


if __name__ == "__main__":
    main()

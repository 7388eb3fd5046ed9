"""Peak memory of the lookalike insights' drawing of the shown types' groups, at several numbers of
shown types over the same segments, with their ratios measured in the same run: what the drawing
holds grows with the groups and with the rows published, not with the shown types times the
groups. The drawing is the insights' own (`insights._matched_counts` of one revision's package,
which the insights node calls once per aggregation) on the inputs the package test draws: every
shown type drawn, one row published, every figure's draw stood in for by its exact count (the
memory of the drawing is the point; `--noise` draws the real noise under a fixed secret).

Each size runs in a fresh child process, untraced: its inputs are built, its peak resident size is
reset to the resident size then (or, where the kernel does not allow the reset, taken as it is
then), and the drawing's peak is the growth of the peak resident size (VmHWM) past it. `--trace`
measures Python's allocations under tracemalloc instead, as the package test does (many times
slower).

Usage:
    taskset -c 6 python3 benchmarks/packages/lookalike_insights_memory.py --segments 100000 --types 100 1000
        [--revision compute-v3] [--noise] [--trace]
"""
import argparse
import json
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "lookalike"))

from lookalike_sandbox import import_revision  # noqa: E402
from test_lookalike_insights_memory import draw, drawing_inputs  # noqa: E402

NOISE_SECRET = b"lookalike insights memory benchmark secret"


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def _reset_peak() -> bool:
    """Resets the peak resident size (VmHWM) to the resident size now; False where not allowed."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def measure(revision: str, types: int, segments: int, noise: bool, trace: bool) -> dict:
    """The drawing of `types` shown types over `segments` segments, in this process: its peak
    above what the process held when the drawing began, its time and its CPU time."""
    with tempfile.TemporaryDirectory(prefix="lookalike_insights_memory_") as folder:
        insights = import_revision(revision, Path(folder)).insights
        inputs = drawing_inputs(insights, types, segments)
        if noise:
            inputs = (insights.privacy.FigureNoise(enabled=True, secret=NOISE_SECRET), *inputs[1:])
        result = {"types": types, "segments": segments}
        if trace:
            tracemalloc.start()
        reset = _reset_peak()
        baseline = _status_kib("VmRSS" if reset else "VmHWM")
        began, cpu = time.perf_counter(), time.process_time()
        draw(insights, inputs)
        result["seconds"], result["cpu"] = time.perf_counter() - began, time.process_time() - cpu
        result["peak_kib"] = _status_kib("VmHWM")
        result["baseline_kib"] = baseline
        result["reset"] = reset
        if trace:
            result["traced"] = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
    return result


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--segments", type=int, default=100_000)
    parser.add_argument("--types", type=int, nargs="+", default=[100, 1000])
    parser.add_argument("--revision", default="compute-v3")
    parser.add_argument("--noise", action="store_true", help="draw the real noise under a fixed secret")
    parser.add_argument("--trace", action="store_true", help="also trace Python's allocations (many times slower)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.revision, args.types[0], args.segments, args.noise, args.trace)))
        return
    flags = ["--noise"] * args.noise + ["--trace"] * args.trace
    results = []
    for types in args.types:
        done = subprocess.run([sys.executable, __file__, "--child", "--revision", args.revision, "--segments",
                               str(args.segments), "--types", str(types), *flags],
                              check=True, stdout=subprocess.PIPE, text=True)
        result = json.loads(done.stdout.splitlines()[-1])
        result["growth"] = (result["peak_kib"] - result["baseline_kib"]) * 1024
        results.append(result)
        draws = types * args.segments
        traced = f", {result['traced'] / 2**20:.1f} MiB traced" if args.trace else ""
        print(f"{types} shown types x {args.segments} segments: drawing peak {result['growth'] / 2**20:.1f} MiB "
              f"above the {result['baseline_kib'] / 2**10:.1f} MiB resident when it began "
              f"(process peak {result['peak_kib'] / 2**10:.1f} MiB{traced}), {result['seconds']:.1f} s, "
              f"{result['cpu']:.1f} s CPU, {result['cpu'] / draws * 1e6:.2f} us CPU a drawn group"
              + ("" if result["reset"] else " (peak not reset: the growth past the peak before)"), flush=True)
    for low, high in zip(results, results[1:]):
        traced = f", traced {high['traced'] / low['traced']:.2f} times" if args.trace else ""
        print(f"{low['types']} -> {high['types']} shown types ({high['types'] / low['types']:.0f} times): "
              f"drawing peak {high['growth'] / max(low['growth'], 1):.2f} times{traced}, CPU time "
              f"{high['cpu'] / low['cpu']:.2f} times")


if __name__ == "__main__":
    main()

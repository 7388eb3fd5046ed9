"""Times the strict readers of the analytics packages on hostile inputs at the sizes the rooms
admit (the packed archive of one lineage, read in this process), and reports time and peak
memory with their ratios, all measured in the same run:

- the shape check of a request (nesting and values counted on its bytes, before any parse) at
  4, 8 and 16 MiB, on an unterminated string of escaped quotes (which a backtracking string
  pattern scans on from every quote) and on a document of millions of empty objects (refused on
  its bytes), each against `json.loads` of a valid document of the same size, and its time per
  MiB at each size (linear: the same at every size);
- the whole read of ordinary requests of about 16 MiB (strings of 16 and of 40 characters, the
  same with one character outside the Basic Multilingual Plane, and audience entries), its peak
  over the request's size beside the part of it that is the document parsed, and what the
  reader held beyond that document and the request's text (the check's own memory);
- the width of the first row of an embeddings table, counted in bounded pieces and refused past
  4,096 values, at 0.5, 1.25 and 5 million values, against a plain read of the same file and
  against splitting the whole line with the CSV reader (what counting it took before), with the
  peak memory (Python's allocations, numpy's included) over the file's size.

Usage:
    taskset -c 6,7 python3 benchmarks/packages/reader_costs.py [--archive PATH] [--rounds 3]

--archive reads another lineage or build (the media insights v3 archive by default; every
lineage's readers are one source). A figure is the best of --rounds runs.
"""
import argparse
import csv
import json
import os
import sys
import tarfile
import tempfile
import time
import tracemalloc
import types
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
from request_texts import held_reading  # noqa: E402

MiB = 1024 * 1024


def strict_input(archive: Path, folder: str):
    """The archive's `strict_input`, imported without the package's engines."""
    with tarfile.open(archive) as tar:
        tar.extractall(folder, filter="data")
    sys.path[:0] = [str(REPO / "tests" / "stand_ins" / "python"), folder]
    package = types.ModuleType("kx_media_dcr")
    package.__path__ = [os.path.join(folder, "kx_media_dcr")]
    sys.modules["kx_media_dcr"] = package
    from kx_media_dcr import strict_input as module
    return module


def best(rounds: int, run) -> tuple:
    """(seconds, peak bytes traced): the fastest of `rounds` untraced runs of `run`, and the peak
    of Python's allocations in one traced run (tracing slows allocations, so it is timed apart)."""
    seconds = min(_timed(run) for _ in range(rounds))
    tracemalloc.start()
    try:
        _timed(run)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return seconds, peak


def _timed(run) -> float:
    start = time.perf_counter()
    try:
        run()
    except Exception as error:  # the readers' refusals are what is timed
        if not hasattr(error, "safe_str"):
            raise
    return time.perf_counter() - start


def shape_checks(strict, rounds: int) -> None:
    print("shape check of a request: seconds (s/MiB), peak/size, time over json.loads of a valid document")
    for size in (4 * MiB, 8 * MiB, 16 * MiB):
        valid = b"[" + b"0," * (size // 2 - 2) + b"0]"
        loads, _ = best(rounds, lambda: json.loads(valid))
        for name, data in (("unterminated escaped quotes", b'"' + b'\\"' * (size // 2 - 1)),
                           ("empty objects (refused)", b"[" + b"{}," * ((size - 3) // 3) + b"{}]")):
            seconds, peak = best(rounds, lambda: strict.parse_request(data, "The request"))
            print(f"  {size // MiB:>2} MiB {name:<28} {seconds:7.3f} s ({seconds / (size / MiB):.3f} s/MiB)"
                  f"  peak {peak / len(data):4.2f}x  {seconds / loads:5.2f}x json.loads")


# Ordinary requests of about 16 MiB: (name, bytes).
ORDINARY = (
    ("870,000 strings of 16", lambda: _strings(870_000, 16)),
    ("390,000 strings of 40", lambda: _strings(390_000, 40)),
    ("870,000 of 16, one astral", lambda: _strings(870_000, 16, "\U0001F600")),
    ("199,000 audience entries", lambda: ("[" + ",".join(
        '{"audience_type":"type %06d","reach":%d}' % (i, i % 100) for i in range(199_000)) + "]").encode()),
)


def _strings(count: int, length: int, last: str = "") -> bytes:
    return ("[" + ",".join('"%0*d"' % (length, i) for i in range(count)) + (',"%s"' % last if last else "")
            + "]").encode()


def ordinary_reads(strict, rounds: int) -> None:
    print("read of an ordinary request: seconds, peak/size, document parsed/size,"
          " held beyond the document and its text")
    for name, make in ORDINARY:
        data = make()
        seconds = min(_timed(lambda: strict.parse_request(data, "The request")) for _ in range(rounds))
        document, kept, peak, text = held_reading(strict.parse_request, data)
        del document
        print(f"  {name:<28} {len(data) / MiB:5.1f} MiB {seconds:6.3f} s  peak {peak / len(data):4.2f}x"
              f"  document {kept / len(data):4.2f}x  beyond {(peak - kept - text) / MiB:5.1f} MiB")


def first_rows(strict, folder: str, rounds: int) -> None:
    print("first row of the embeddings: seconds, peak (over the file size), time over reading the file;"
          " the whole line split")
    path = os.path.join(folder, "embeddings.csv")
    for values in (500_000, 1_250_000, 5_000_000):
        with open(path, "wb") as table:
            table.write(b"u1,web" + b",0.5" * values + b"\nu2,web,0.5\n")
        size = os.path.getsize(path)
        read, _ = best(rounds, lambda: Path(path).read_bytes())
        seconds, peak = best(rounds, lambda: strict.embeddings_first_row(path))
        split, split_peak = best(1, lambda: whole_line(path))
        print(f"  {values:>9,} values ({size / 1e6:5.1f} MB)  {seconds:6.3f} s  peak {peak / 1e6:5.2f} MB"
              f" ({peak / size:.3f}x)  {seconds / read:5.1f}x the read;  split {split:6.3f} s"
              f"  peak {split_peak / 1e6:6.1f} MB ({split_peak / size:.1f}x)")


def whole_line(path: str) -> int:
    """The first row's values as counting them took before: the whole line split first."""
    with open(path, newline="", encoding="utf-8") as source:
        return len(next(csv.reader(source)))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--archive", type=Path,
                        default=REPO / "assets" / "archives" / "media_insights" / "kx_media_dcr_v3.tar.gz")
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        strict = strict_input(arguments.archive, folder)
        shape_checks(strict, arguments.rounds)
        ordinary_reads(strict, arguments.rounds)
        first_rows(strict, folder, arguments.rounds)


if __name__ == "__main__":
    main()

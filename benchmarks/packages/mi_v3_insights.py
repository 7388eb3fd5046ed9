"""Measures the insights of the media insights v3 package (the packed archive, called directly)
over many audience types and segments, hidden and shown, and prints one row a shape: the
insights node's wall time, CPU time and peak memory, the (type, group) counts it drew, and the
CPU time per drawn group (the CPU time is the one to compare on a busy machine).

Usage (2 cores, as in production-sized workers):
    taskset -c 0,1 python3 benchmarks/packages/mi_v3_insights.py [--types 10 100 1000]
        [--segments 200 2000] [--shapes hidden shown] [--users 50000] [--archive PATH]

The publisher holds N users, each in three random segments of S, of one of 10 ages and one of
3 genders, so that nearly every (segment, age) and (segment, gender) group holds users: at
2,000 segments a type is drawn over some 28,000 groups. The advertiser uploads T types:
- "shown": T types of 300 ids each, every one of them shown (its overlap over the minimum of
  150), so every group of every type is drawn;
- "hidden": one type of 3,000 ids (shown) and T - 1 types of one id each (under the minimum):
  a hidden type must cost no work per group, only its own draws.
The insights use the rooms' minimums (150 for the overlap, 100 for a row) and noise.
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import psutil

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "media_insights"))
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))

from mi_package_rooms import ARCHIVES, imported_package  # noqa: E402

SECRET = "0a1b2c3d" + "0" * 56
AGES, GENDERS, SEGMENTS_A_USER = 10, 3, 3


def write_lines(path: Path, lines) -> str:
    with open(path, "w") as out:
        out.writelines(lines)
    return str(path)


def ingest(kx, folder: Path, users: int, segments: int, seed: int = 7) -> None:
    rng = np.random.default_rng(seed)
    o = str(folder)
    held = rng.integers(0, segments, (users, SEGMENTS_A_USER))
    kx.ingest_segments(output_dir=o, csv_path=write_lines(folder / "segments.csv", (
        f"u{u},s{s:04d}\n" for u in range(users) for s in sorted(set(held[u].tolist())))))
    ages, genders = rng.integers(0, AGES, users), rng.integers(0, GENDERS, users)
    kx.ingest_demographics(output_dir=o, csv_path=write_lines(folder / "demographics.csv", (
        f"u{u},a{ages[u]},g{genders[u]}\n" for u in range(users))))
    kx.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db")


def upload(kx, folder: Path, users: int, types: int, shape: str, seed: int = 11) -> None:
    rng = np.random.default_rng(seed)
    if shape == "shown":
        lines = (f"m{u},t{t:04d}\n" for t in range(types) for u in rng.choice(users, 300, replace=False))
    else:
        big = [f"m{u},t0000\n" for u in rng.choice(users, 3000, replace=False)]
        lines = big + [f"m{rng.integers(0, users)},t{t:04d}\n" for t in range(1, types)]
    o = str(folder)
    kx.ingest_audiences(output_dir=o, csv_path=write_lines(folder / "audiences.csv", lines))
    kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db", matching_csv_path=write_lines(
        folder / "matching.csv", (f"u{u},m{u}\n" for u in range(users))))
    kx.overlap_basic(db_path=f"{o}/overlap.db", matching_path=f"{o}/matching.db", audiences_path=f"{o}/audiences.db",
                     output_dir=o, min_overlap_size_in_statistics=150)


class Peak:
    """The peak resident memory of this process, sampled by a thread."""

    def __init__(self):
        import threading

        self.peak, self._stop = 0, threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        me = psutil.Process()
        while not self._stop.wait(0.1):
            self.peak = max(self.peak, me.memory_info().rss)

    def stop(self) -> float:
        self._stop.set()
        self._thread.join()
        return self.peak / 2 ** 30


def measure(kx, folder: Path) -> tuple:
    insights = sys.modules["kx_media_dcr.insights"]
    drawn = {"pairs": 0}
    count = insights.published_count

    def counted(noise, figure, *args, **kwargs):
        if figure == "insights.count_users_overlap":
            drawn["pairs"] += 1
        return count(noise, figure, *args, **kwargs)

    insights.published_count = counted
    # Builds that draw the pairs through one figure's counts call this for each pair.
    figure_count = getattr(insights, "published_figure_count", None)

    def figure_counted(*args, **kwargs):
        drawn["pairs"] += 1
        return figure_count(*args, **kwargs)

    if figure_count is not None:
        insights.published_figure_count = figure_counted
    o = str(folder)
    peak = Peak()
    start, cpu = time.perf_counter(), time.process_time()
    try:
        kx.compute_data_insights(db_path=f"{o}/insights.db", segments_path=f"{o}/segments.db",
                                 relevant_users_path=f"{o}/relevant_users.db", overlap_path=f"{o}/overlap.db",
                                 demographics_path=f"{o}/demographics.db", min_postmatch_postround_segment_size=100,
                                 min_overlap_size_in_statistics=150, output_dir=o)
    finally:
        insights.published_count = count
        if figure_count is not None:
            insights.published_figure_count = figure_count
    return time.perf_counter() - start, time.process_time() - cpu, peak.stop(), drawn["pairs"]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--types", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--segments", type=int, nargs="+", default=[200, 2000])
    parser.add_argument("--shapes", nargs="+", default=["hidden", "shown"])
    parser.add_argument("--users", type=int, default=50_000)
    parser.add_argument("--archive", type=Path, default=ARCHIVES / "kx_media_dcr_v3.tar.gz")
    args = parser.parse_args()
    os.environ["RESULT_HASH_HASH"] = SECRET
    print(f"{'segments':>8s} {'types':>6s} {'shape':>7s} {'wall s':>8s} {'CPU s':>8s} {'peak GB':>8s} "
          f"{'drawn (type, group)':>20s} {'CPU us per drawn':>16s}", flush=True)
    with tempfile.TemporaryDirectory(prefix="mi_v3_insights_") as work:
        with imported_package(args.archive, Path(work) / "package") as kx:
            for segments in args.segments:
                publisher = Path(work) / f"publisher_{segments}"
                publisher.mkdir()
                ingest(kx, publisher, args.users, segments)
                for types in args.types:
                    for shape in args.shapes:
                        folder = Path(work) / f"run_{segments}_{types}_{shape}"
                        folder.mkdir()
                        for name in ("segments.db", "demographics.db", "relevant_users.db"):
                            os.symlink(publisher / name, folder / name)
                        upload(kx, folder, args.users, types, shape)
                        wall, cpu, peak, drawn = measure(kx, folder)
                        per = f"{cpu / drawn * 1e6:16.1f}" if drawn else f"{'-':>16s}"
                        print(f"{segments:8d} {types:6d} {shape:>7s} {wall:8.1f} {cpu:8.1f} {peak:8.2f} {drawn:20d} {per}",
                              flush=True)
                        for path in folder.iterdir():
                            path.unlink()


if __name__ == "__main__":
    main()

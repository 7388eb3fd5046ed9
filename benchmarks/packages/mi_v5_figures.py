"""Times the noisy figures of media insights v5 (the overlap and the insights) on a synthetic
room, for one or two package archives in turn.

    taskset -c 0,1 python3 benchmarks/packages/mi_v5_figures.py [--users 1000000]
        [--archive PATH ...]

The room: every user has one matching id, three of forty segments, an age and a gender; the
advertiser uploads six audience types of 2% to 30% of the users, plus ids that match nobody.
`overlap_basic` and `compute_data_insights` run as the v5 scripts call them, in one local
Spark session of two cores; each archive runs twice and the faster run counts.
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))

from sandbox import SANDBOX_RESULT_HASH, imported_package  # noqa: E402

ARCHIVE = REPO / "assets" / "archives" / "media_insights" / "kx_media_dcr_v5.tar.gz"
SHARES = [0.02, 0.05, 0.1, 0.15, 0.2, 0.3]


def write_room(root: Path, users: int) -> dict:
    rng = np.random.default_rng(7)
    ids = np.array([f"p{i:07d}" for i in range(users)], dtype=object)
    matching_ids = np.array([f"m{i:07d}" for i in range(users)], dtype=object)
    paths = {name: str(root / f"{name}.parquet") for name in ("matching", "audiences", "segments", "demographics",
                                                              "relevant")}
    pd.DataFrame({"user_id": ids, "matching_id": matching_ids}).to_parquet(paths["matching"], index=False)
    parts = []
    for number, share in enumerate(SHARES):
        chosen = rng.choice(users, size=int(share * users), replace=False)
        parts.append(pd.DataFrame({"matching_id": matching_ids[chosen], "audience_type": f"type{number}"}))
        parts.append(pd.DataFrame({"matching_id": [f"x{number}_{i}" for i in range(1000)],
                                   "audience_type": f"type{number}"}))
    pd.concat(parts).to_parquet(paths["audiences"], index=False)
    segments = rng.integers(0, 40, size=(users, 3))
    pd.DataFrame({"user_id": np.repeat(ids, 3), "segment": [f"s{s}" for s in segments.ravel()]}).to_parquet(
        paths["segments"], index=False)
    pd.DataFrame({"user_id": ids, "age": rng.choice(["18-24", "25-34", "35-44", "45+"], users),
                  "gender": rng.choice(["f", "m"], users)}).to_parquet(paths["demographics"], index=False)
    pd.DataFrame({"user_id": ids, "scope": None}).to_parquet(paths["relevant"], index=False)
    return paths


def run(kx, spark, paths: dict, root: Path) -> dict:
    out, temp = Path(tempfile.mkdtemp(dir=root)), root / "temp"
    temp.mkdir(exist_ok=True)
    started = time.perf_counter()
    kx.overlap_basic(matching_path=paths["matching"], audiences_path=paths["audiences"], output_dir=str(out),
                     temp_dir=str(temp), ss=spark, min_overlap_size_in_statistics=150, add_noise=True)
    overlap = time.perf_counter() - started
    started = time.perf_counter()
    kx.compute_data_insights(output_dir=str(out), ss=spark, segments_path=paths["segments"],
                             relevant_users_path=paths["relevant"], overlap_path=str(out / "overlap.parquet"),
                             audiences_path=paths["audiences"], demographics_path=paths["demographics"],
                             temp_dir=str(temp), min_postmatch_postround_segment_size=50,
                             min_overlap_size_in_statistics=150, add_noise=True)
    return {"overlap_basic": overlap, "compute_data_insights": time.perf_counter() - started}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--users", type=int, default=1_000_000)
    parser.add_argument("--archive", action="append", default=None)
    args = parser.parse_args()
    from pyspark.sql import SparkSession

    os.environ["RESULT_HASH_HASH"] = SANDBOX_RESULT_HASH
    os.environ.setdefault("KX_ENABLE_DEBUG_MODE", "false")
    spark = (SparkSession.builder.master("local[2]").config("spark.sql.shuffle.partitions", "4")
             .config("spark.driver.memory", "4g").config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        paths = write_room(root, args.users)
        for archive in args.archive or [str(ARCHIVE)]:
            with imported_package(Path(archive), root / f"pkg_{abs(hash(archive))}") as kx:
                times = [run(kx, spark, paths, root) for _ in range(2)]
            best = {step: min(t[step] for t in times) for step in times[0]}
            print(f"{archive}: " + ", ".join(f"{step} {seconds:.1f} s" for step, seconds in best.items())
                  + f" ({args.users} users)")
    spark.stop()


if __name__ == "__main__":
    main()

"""Times the Spark digest of a publisher's embeddings (`privacy.spark_data_digest`, which keys
every draw over them) against a plain pyarrow read of the same table, for each package archive
given, alternated.

    taskset -c 4-7 python3 benchmarks/packages/spark_digest.py [--users 100000]
        [--embedding-values 1024] [--driver-memory 6g] [--rounds 2] ARCHIVE [ARCHIVE ...]

The embeddings are the media insights benchmark's (`mi_v5_pipeline.write_embeddings`: a user a
line, values rounded to four places), stored as the first archive's ingestion stores them (one
double column per value). The reference is that benchmark's: a pyarrow read of the CSV, its
values as float32. Then, `--rounds` times, each archive's digest of the stored table runs in
one local Spark session with as many cores as this process may run on; each prints its wall
time, its CPU time (this process and the Spark JVM below it) and its multiple of the read.
"""
import argparse
import importlib
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from mi_v5_pipeline import write_embeddings  # noqa: E402
from node_meter import TreeMeter, local_session  # noqa: E402
from sandbox import imported_package  # noqa: E402


def timed(meter: TreeMeter, work) -> tuple:
    """(result, wall seconds, CPU seconds) of `work()`."""
    cpu, start = meter.total_cpu(), time.perf_counter()
    result = work()
    return result, time.perf_counter() - start, meter.total_cpu() - cpu


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--users", type=int, default=100_000)
    parser.add_argument("--embedding-values", type=int, default=1024)
    parser.add_argument("--driver-memory", default="6g")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("archives", type=Path, nargs="+")
    args = parser.parse_args()
    import pyarrow as pa
    import pyarrow.csv as pacsv

    base = Path(tempfile.mkdtemp(prefix="spark_digest_bench_"))
    session = None
    try:
        width = args.embedding_values
        rng = np.random.default_rng(11)
        csv_path = base / "embeddings.csv"
        write_embeddings(csv_path, np.array([f"user{i:09d}" for i in range(args.users)]),
                         rng.normal(size=(args.users, width)).astype(np.float32))
        names = ["user_id", "scope"] + [f"e{i}" for i in range(width)]
        meter = TreeMeter()
        types = {name: pa.float32() for name in names[2:]}
        _, read, read_cpu = timed(meter, lambda: pacsv.read_csv(
            str(csv_path), read_options=pacsv.ReadOptions(column_names=names),
            convert_options=pacsv.ConvertOptions(column_types=types)))
        print(f"{args.users} users x {width} values, {len(os.sched_getaffinity(0))} cores, load "
              f"{os.getloadavg()[0]:.1f}; pyarrow read {read:.1f} s ({read_cpu:.0f} CPU s)", flush=True)
        stored = base / "stored"
        (base / "temp").mkdir()
        stored.mkdir()
        with imported_package(args.archives[0], base / "pkg0"):
            ingest = importlib.import_module("kx_media_dcr.ingest")
            ingest.plain_embeddings(str(csv_path), names[2:], str(base / "temp"), str(stored), "embeddings")
        csv_path.unlink()
        session, _ = local_session("spark-digest-benchmark", args.driver_memory)
        for round_number in range(args.rounds):
            for number, archive in enumerate(args.archives):
                with imported_package(archive, base / f"pkg{number}"):
                    privacy = importlib.import_module("kx_media_dcr.privacy")
                    frame = session.read.parquet(str(stored / "embeddings"))
                    digest, wall, cpu = timed(meter, lambda: privacy.spark_data_digest(frame))
                print(f"round {round_number + 1} {archive.name} ({archive.parent.name}): digest {wall:.1f} s "
                      f"({cpu:.0f} CPU s), {wall / read:.1f} x the read, rows {digest.rows}", flush=True)
        meter.stop()
    finally:
        if session is not None:
            session.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()

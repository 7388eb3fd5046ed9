"""Times the insights of the advertiser's audiences of a lookalike room (the room's own script
over the packed archive of its package revision) for many audience types over many publisher
segments, the types hidden (under the audience minimum) or shown, and reports the node's wall
time, CPU time and peak memory, and the time per (type, group) drawn.

Usage (2 cores):
    taskset -c 6,7 python3 benchmarks/packages/lookalike_insights_types.py --types 1000 --segments 2000
        [--shown] [--users 20000] [--revision compute-v3|0.3.0|0.1.0] [--archive PATH]

The publisher holds --users users, each with one of --segments segments, one of 10 ages and one
of 3 genders, and a matching id. Hidden (the default): the advertiser uploads --types - 1 types
of one id each and one type of 3,000 ids. --shown: every type holds 200 ids (each shown). The
groups drawn per shown type are those of the six aggregations: segments, ages, genders and
their pairs. --archive runs another build (e.g. `git show COMMIT:assets/archives/...`). The node
runs in this process (as the room's sandbox runs it): bound a slow build's run from outside,
e.g. `timeout 600 python3 ...`.
"""
import argparse
import json
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "lookalike"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import lookalike_sandbox  # noqa: E402
from node_meter import NodeTable  # noqa: E402
from lookalike_sandbox import SCRIPTS, Pipeline, committed_archive  # noqa: E402

AGES, GENDERS = 10, 3
BIG, SHOWN = 3_000, 200
# Revision -> (archive mount, scripts, the insights script's folder, audiences and matching apart)
ROOMS = {"compute-v3": ("kx_media_dcr.tar.gz", SCRIPTS / "configured", SCRIPTS / "configured_noisy", True),
         "0.3.0": ("kx_media_dcr-0.3.0.tar.gz", SCRIPTS / "kx_0.3.0", SCRIPTS / "kx_0.3.0", True),
         "0.1.0": ("kx_media_dcr-0.1.0.tar.gz", SCRIPTS / "kx_0.1.0", SCRIPTS / "kx_0.1.0", False)}


def room_files(work: Path, users: int, segments: int, types: int, shown: bool, seed: int = 7) -> dict:
    rng = np.random.default_rng(seed)
    files = {name: work / name for name in ("segments", "demographics", "matching", "audiences")}
    with open(files["segments"], "w") as out:
        out.writelines(f"u{i},seg{s}\n" for i, s in enumerate(rng.integers(0, segments, users)))
    with open(files["demographics"], "w") as out:
        out.writelines(f"u{i},age{a},g{g}\n" for i, (a, g) in enumerate(zip(rng.integers(0, AGES, users),
                                                                             rng.integers(0, GENDERS, users))))
    with open(files["matching"], "w") as out:
        out.writelines(f"u{i},m{i}\n" for i in range(users))
    with open(files["audiences"], "w") as out:
        if shown:
            for k in range(types):
                out.writelines(f"m{i},type_{k}\n" for i in rng.choice(users, SHOWN, replace=False))
        else:
            out.writelines(f"m{i},big\n" for i in range(BIG))
            out.writelines(f"m{(BIG + k) % users},one_{k}\n" for k in range(types - 1))
    return files


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--types", type=int, default=1000)
    parser.add_argument("--segments", type=int, default=200)
    parser.add_argument("--users", type=int, default=20_000)
    parser.add_argument("--shown", action="store_true")
    parser.add_argument("--revision", choices=sorted(ROOMS), default="compute-v3")
    parser.add_argument("--archive", type=Path, default=None)
    parser.add_argument("--work", type=Path, default=None)
    args = parser.parse_args()
    mount, scripts, insights, split = ROOMS[args.revision]
    archive = (args.archive or committed_archive(args.revision)).read_bytes()
    work = Path(tempfile.mkdtemp(prefix="lookalike_insights_", dir=args.work))
    try:
        files = room_files(work, args.users, args.segments, args.types, args.shown)
        config = {"lm_dcr_config.json": json.dumps({"enableDebugMode": False})} if args.revision == "compute-v3" else {}
        pipeline = Pipeline(work / "room", mount, archive, extra_mounts=config)
        ingest = {"script_as": "ingest.py"}
        pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
        pipeline.ok("ingest_demographics", scripts / "ingest_demographics.py",
                    {"demographics": files["demographics"]}, **ingest)
        if split:
            pipeline.ok("ingest_audiences", scripts / "ingest_audiences.py",
                        {"audiences/dataset.csv": files["audiences"]}, **ingest)
            pipeline.ok("ingest_matching", scripts / "ingest_matching.py",
                        {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **ingest)
            matching = ["ingest_audiences", "ingest_matching"]
        else:
            pipeline.ok("ingest_matching_info", scripts / "ingest_matching_info.py",
                        {"audiences/dataset.csv": files["audiences"], "matching": files["matching"]}, **ingest)
            matching = ["ingest_matching_info"]
        pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py",
                    {"ingest_segments": "@ingest_segments", "ingest_embeddings": str(work / "none")})
        mounts = {name: f"@{name}" for name in matching + ["ingest_segments", "ingest_demographics",
                                                           "compute_relevant_users"]}
        real_run = lookalike_sandbox.run_main
        table = NodeTable()
        spent = {}

        def timed_run(script, root, env, *rest):
            table.meter.reset_peak()
            begin, begin_cpu = time.perf_counter(), table.meter.total_cpu()
            result = real_run(script, root, env, *rest)
            spent.update(wall=time.perf_counter() - begin, cpu=table.meter.total_cpu() - begin_cpu,
                         peak=table.meter.peak)
            return result

        lookalike_sandbox.run_main = timed_run
        try:
            result = pipeline.run("consentless_overlap_insights", insights / "consentless_overlap_insights.py", mounts)
        finally:
            lookalike_sandbox.run_main = real_run
            table.record("consentless_overlap_insights", spent["wall"], spent["cpu"], spent["peak"])
            table.stop()
        label = f"{args.types} types ({'shown' if args.shown else 'hidden'}) x {args.segments} segments"
        if result.returncode != 0:
            lines = [line for line in result.stderr.splitlines() if line.strip()]
            print(f"{label}: failed: {lines[-1] if lines else result.returncode}")
            return
        output = pipeline.outputs["consentless_overlap_insights"]
        audiences = json.loads((output / "segments.json").read_text())["audiences"]
        rows = sum(len(a["rows"]) for audience in audiences for a in audience["aggregations"])
        shown = sum(1 for s in json.loads((output / "overlap.json").read_text())["overlap_statistics"]
                    if s["overlap_size"])
        groups = args.segments + AGES + GENDERS + args.segments * AGES + args.segments * GENDERS + AGES * GENDERS
        drawn = max(1, shown * groups)
        print(f"{label}: {shown} types shown, {rows} rows published, {spent['wall']:.1f} s wall, "
              f"{spent['cpu']:.1f} s CPU, {spent['wall'] / drawn * 1e6:.1f} us wall and "
              f"{spent['cpu'] / drawn * 1e6:.1f} us CPU per (shown type, group)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Runs the embeddings nodes of a lookalike room (the room's own scripts over the packed archive
of its package revision) on made-up embeddings of N users x D values and reports each node's
wall time, CPU time (this process and every process below it) and peak memory.

Usage (2 cores):
    taskset -c 6,7 python3 benchmarks/packages/lookalike_embeddings.py --users 100000 --values 1024
        [--revision compute-v3|0.3.0] [--archive PATH] [--types 1] [--evaluation] [--scopes 1]
        [--work DIR]

The publisher's users all have embeddings (values of three decimals, the first of them
shifted for the members of each audience type, a signal the models find), a segment and a
matching id; the advertiser uploads `--types` audience types of about a fifth of the users
each. --scopes spreads the users over that many embedding scopes. --evaluation turns the
room's model evaluation on (ROC curve, Jaccard and the distance to the seed's embedding, before
and after the scopes' merge). Nodes timed: ingest_embeddings, prepare_training_data and
score_users (compute-v3: training and scoring of every candidate model) or score_users alone
(0.3.0: preparation, training and scoring in one node). --archive runs another build of the
revision (e.g. `git show COMMIT:assets/archives/lookalike_media/kx_media_dcr-compute-v3.tar.gz`),
for a before/after comparison; a node that fails is reported with its last error line.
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

CONFIG = {"modelEvaluation": {"preScopeMerge": ["ROC_CURVE", "JACCARD"],
                              "postScopeMerge": ["ROC_CURVE", "JACCARD", "DISTANCE_TO_EMBEDDING"]},
          "enableDebugMode": False}
ROOMS = {"compute-v3": ("kx_media_dcr.tar.gz", SCRIPTS / "configured"),
         "0.3.0": ("kx_media_dcr-0.3.0.tar.gz", SCRIPTS / "kx_0.3.0")}
ROWS_PER_PIECE = 2_000


def write_embeddings(path: Path, users: int, values: int, members: np.ndarray, scopes: int, seed: int = 7) -> None:
    """Writes the embeddings table: "u<i>,<scope>," then `values` values of the form "-0.123",
    built as bytes in arrays a piece of rows at a time. `members` (users x types, bool) shifts
    value k of a member of type k up."""
    rng = np.random.default_rng(seed)
    with open(path, "wb") as out:
        for start in range(0, users, ROWS_PER_PIECE):
            stop = min(users, start + ROWS_PER_PIECE)
            thousandths = np.clip(rng.normal(0, 300, (stop - start, values)), -999, 999).astype(np.int64)
            shift = members[start:stop].astype(np.int64) * 400
            thousandths[:, :shift.shape[1]] = np.clip(thousandths[:, :shift.shape[1]] + shift, -999, 999)
            cells = np.empty((stop - start, values, 7), dtype=np.uint8)
            cells[:, :, 0] = np.where(thousandths < 0, ord("-"), ord("+"))
            cells[:, :, 1] = ord("0")
            cells[:, :, 2] = ord(".")
            magnitude = np.abs(thousandths)
            for digit, power in ((3, 100), (4, 10), (5, 1)):
                cells[:, :, digit] = ord("0") + (magnitude // power) % 10
            cells[:, :, 6] = ord(",")
            cells[:, -1, 6] = ord("\n")
            body = cells.reshape(stop - start, values * 7)
            for offset, row in enumerate(body):
                i = start + offset
                out.write(f"u{i},s{i % scopes},".encode())
                out.write(row.tobytes())


def room_files(work: Path, users: int, values: int, types: int, scopes: int, seed: int = 7) -> dict:
    rng = np.random.default_rng(seed)
    members = rng.random((users, types)) < 0.2
    files = {name: work / name for name in ("embeddings", "segments", "matching", "audiences")}
    write_embeddings(files["embeddings"], users, values, members, scopes, seed)
    with open(files["segments"], "w") as out:
        out.writelines(f"u{i},seg{i % 7}\n" for i in range(users))
    with open(files["matching"], "w") as out:
        out.writelines(f"u{i},m{i}\n" for i in range(users))
    with open(files["audiences"], "w") as out:
        for k in range(types):
            out.writelines(f"m{i},type_{k}\n" for i in np.flatnonzero(members[:, k]))
    return files


def nodes(revision: str, files: dict):
    ingest = {"script_as": "ingest.py"}
    common = {name: f"@{name}" for name in ("ingest_matching", "ingest_audiences", "compute_relevant_users",
                                            "ingest_segments", "ingest_embeddings")}
    steps = [
        ("ingest_embeddings", {"embeddings": files["embeddings"]}, ingest),
        ("ingest_segments", {"segments": files["segments"]}, ingest),
        ("ingest_audiences", {"audiences/dataset.csv": files["audiences"]}, ingest),
        ("ingest_matching", {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, ingest),
        ("compute_relevant_users", {"ingest_embeddings": "@ingest_embeddings", "ingest_segments": "@ingest_segments"},
         {}),
        ("overlap_basic", common, {}),
    ]
    if revision == "compute-v3":
        steps += [("prepare_training_data", dict(common, overlap_basic="@overlap_basic"), {}),
                  ("score_users", {"prepare_training_data": "@prepare_training_data"}, {})]
    else:
        steps += [("score_users", dict(common, overlap_basic="@overlap_basic"), {})]
    return steps


TIMED = {"ingest_embeddings", "prepare_training_data", "score_users"}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--users", type=int, default=100_000)
    parser.add_argument("--values", type=int, default=128)
    parser.add_argument("--types", type=int, default=1)
    parser.add_argument("--scopes", type=int, default=1)
    parser.add_argument("--evaluation", action="store_true")
    parser.add_argument("--revision", choices=sorted(ROOMS), default="compute-v3")
    parser.add_argument("--archive", type=Path, default=None, help="another build of the revision's archive")
    parser.add_argument("--work", type=Path, default=None)
    args = parser.parse_args()
    mount, scripts = ROOMS[args.revision]
    archive = (args.archive or committed_archive(args.revision)).read_bytes()
    work = Path(tempfile.mkdtemp(prefix="lookalike_embeddings_", dir=args.work))
    try:
        start = time.perf_counter()
        files = room_files(work, args.users, args.values, args.types, args.scopes)
        print(f"{args.revision}: {args.users} users x {args.values} values, {args.types} types, {args.scopes} scopes, "
              f"evaluation {'on' if args.evaluation else 'off'}; table of "
              f"{files['embeddings'].stat().st_size / 2**20:.0f} MiB written in {time.perf_counter() - start:.0f} s",
              flush=True)
        config = dict(CONFIG) if args.evaluation else {"enableDebugMode": False}
        mounts = {"lm_dcr_config.json": json.dumps(config)} if args.revision == "compute-v3" else {}
        pipeline = Pipeline(work / "room", mount, archive, extra_mounts=mounts)
        spent = {}
        real_run = lookalike_sandbox.run_main
        table = NodeTable()
        meter = table.meter

        def timed_run(*run_args):
            meter.reset_peak()
            begin, begin_cpu = time.perf_counter(), meter.total_cpu()
            result = real_run(*run_args)
            spent.update(wall=time.perf_counter() - begin, cpu=meter.total_cpu() - begin_cpu, peak=meter.peak)
            return result

        lookalike_sandbox.run_main = timed_run
        try:
            for node, node_mounts, options in nodes(args.revision, files):
                result = pipeline.run(node, scripts / f"{node}.py", node_mounts, **options)
                if node in TIMED:
                    table.record(node, spent["wall"], spent["cpu"], spent["peak"])
                if result.returncode != 0:
                    lines = [line for line in result.stderr.splitlines() if line.strip()]
                    print(f"{node} failed: {lines[-1] if lines else result.returncode}", flush=True)
                    return
            table.total()
            scored = json.loads((pipeline.outputs["score_users"] / "scored_users.json").read_text())["scored_users"]
            for entry in scored:
                print(f"{entry['audience_type']}: {entry['model_name']}, {entry['num_users']} scored users")
        finally:
            lookalike_sandbox.run_main = real_run
            table.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

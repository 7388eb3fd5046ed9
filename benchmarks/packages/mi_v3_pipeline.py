"""Runs the media insights v3 room pipeline (its own scripts, the packed archive) on a made-up
room of N publisher users and reports each node's wall time, CPU time and peak memory, the total, and the ratio of the
total to json.loads of a text of the same number of records measured in the same run.

Usage (2 cores, as in production-sized workers):
    taskset -c 0,1 python3 benchmarks/packages/mi_v3_pipeline.py [--users 1000000]
        [--archive PATH] [--scripts DIR] [--embeddings] [--work DIR]

--archive and --scripts run another build of the v3 package and its scripts (for a
before/after comparison). The room
has lookalike with a post-merge ROC evaluation, insights with demographics, retargeting and
exclusion targeting. The data follows the package tests' fixture: a planted audience that
follows one segment, and a random one. Each node's cost should grow about linearly with N
(sorts and indexed joins: n log n at most); run it at two sizes to compare.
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
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "media_insights"))

import mi_package_rooms  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from node_meter import NodeTable  # noqa: E402
from mi_package_rooms import ARCHIVES, Room, room_config  # noqa: E402

NODES = ["ingest_demographics", "ingest_segments", "ingest_embeddings", "ingest_audiences", "ingest_matching",
         "compute_relevant_users", "overlap_basic", "compute_overlap_statistics", "compute_insights",
         "prepare_training_data", "score_users", "score_users_for_model_evaluation", "compute_available_audiences",
         "retrieve_model_quality_report"]
SEGMENTS = np.array(["music", "news", "sports", "travel"])
AGES = np.array(["18-24", "25-34", "35-44", ""])
GENDERS = np.array(["f", "m"])


def write_lines(path: Path, columns) -> None:
    with open(path, "w") as out:
        out.writelines(",".join(row) + "\n" for row in zip(*columns))


def make_room_files(root: Path, users: int, embeddings: bool, seed: int = 7) -> dict:
    rng = np.random.default_rng(seed)
    ids = np.char.add("u", np.arange(users).astype(str))
    matching_ids = np.char.add("m", np.arange(users).astype(str))
    segment = rng.integers(0, 4, users)
    sports = segment == 2
    demographics = (ids, AGES[rng.integers(0, 4, users)], GENDERS[rng.integers(0, 2, users)])
    shoes = rng.random(users) < np.where(sports, 0.7, 0.05)
    books = rng.random(users) < 0.2
    files = {"matching": (ids, matching_ids), "segments": (ids, SEGMENTS[segment]), "demographics": demographics,
             "audiences.csv": (np.concatenate([matching_ids[shoes], matching_ids[books]]),
                               np.array(["shoes"] * int(shoes.sum()) + ["books"] * int(books.sum())))}
    if embeddings:
        signal = np.where(sports, 2.5, 0.0)
        rows = [np.concatenate([ids, ids]), np.array(["web"] * users + ["app"] * users)]
        rows += [np.round(np.concatenate([signal + rng.normal(0, 1, users), signal + rng.normal(0, 1, users)]), 4)
                 .astype(str), np.round(rng.normal(0, 1, 2 * users), 4).astype(str)]
        files["embeddings"] = rows
    paths = {}
    for name, columns in files.items():
        paths[name] = root / ("data_" + name)
        write_lines(paths[name], columns)
    return paths


def json_loads_seconds(records: int) -> float:
    text = json.dumps([{"user_id": f"u{i}", "segment": "sports", "score": 0.5} for i in range(records)])
    start = time.perf_counter()
    json.loads(text)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--users", type=int, default=1_000_000)
    parser.add_argument("--archive", type=Path, default=ARCHIVES / "kx_media_dcr_v3.tar.gz")
    parser.add_argument("--scripts", type=Path, default=None, help="another folder of the room scripts")
    parser.add_argument("--embeddings", action="store_true")
    parser.add_argument("--work", type=Path, default=None)
    args = parser.parse_args()
    if args.scripts is not None:
        mi_package_rooms.SCRIPTS = args.scripts
    # The room's files and every node's output live in one folder of its own, removed at the end
    # whether or not the pipeline ran through.
    work = Path(tempfile.mkdtemp(prefix="mi_v3_bench_", dir=args.work))
    try:
        data = make_room_files(work, args.users, args.embeddings)
        config = room_config("v3", exclusion=True,
                             model_evaluation={"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]})
        room = Room("v3", work / "room", config, archive=args.archive)
        for name, path in data.items():
            room.publish(name, path.read_bytes())
        table = NodeTable()
        try:
            for node in NODES:
                table.run(node, lambda: room.run(node))
            total = table.total()["wall_s"]
        finally:
            table.stop()
        quality = json.loads((room.outputs["compute_available_audiences"] / "available_audiences.json").read_text())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    reference = json_loads_seconds(args.users)
    print(f"json.loads of {args.users} records: {reference:.2f} s; pipeline / json.loads = {total / reference:.0f}")
    for entry in quality["available_audiences"]["lookalike"]:
        auc = (entry["quality"] or {}).get("roc_curve", {}).get("auc")
        print(f"audience {entry['audience_type']}: reported held-out AUC {auc}")


if __name__ == "__main__":
    main()

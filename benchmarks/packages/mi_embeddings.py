"""Runs the lookalike nodes of a media insights v3 room (its own scripts, the packed archive) over
a made-up embeddings table of N users in one scope with D values a user, and reports each
node's wall time, CPU time and peak memory (of the whole process, which holds the room's
input files; the memory resident before the first node is printed first): the embeddings'
ingestion, the relevant users, the training data and the scoring (one audience type, one
gradient-boosted model, no evaluation).

Usage (2 cores, as in production-sized workers):
    taskset -c 0,1 python3 benchmarks/packages/mi_embeddings.py --users 100000 --dims 1024
        [--archive PATH] [--scripts DIR] [--work DIR]

Sizes measured: 10^5 users at 128 and 1,024 values, 10^4 users at 4,096 (the most a table may
hold); each node should grow about linearly with users x values. The first value of a seed
user carries a planted signal; the others are noise drawn from a fixed set of texts, so that
writing the table costs little next to reading it.
"""
import argparse
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np
import psutil

REPO = Path(__file__).resolve().parents[2]
# The rooms' helpers read the suites' shared fixtures, which the suites' conftest puts on the path.
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "media_insights"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import mi_package_rooms  # noqa: E402
from mi_package_rooms import ARCHIVES, Room, room_config  # noqa: E402
from node_meter import NodeTable  # noqa: E402

NODES = ["ingest_embeddings", "ingest_audiences", "ingest_matching", "compute_relevant_users", "overlap_basic",
         "prepare_training_data", "score_users"]
# The share of users in the advertiser's audience.
SEED_SHARE = 0.1


def make_room_files(root: Path, users: int, dims: int, seed: int = 7) -> dict:
    rng = np.random.default_rng(seed)
    texts = np.array([f"{v:.3f}" for v in rng.normal(0, 1, 4096)], dtype=object)
    in_seed = rng.random(users) < SEED_SHARE
    paths = {name: root / ("data_" + name) for name in ("embeddings", "matching", "audiences.csv")}
    with open(paths["embeddings"], "w") as out:
        for start in range(0, users, 1000):
            rows = []
            for user in range(start, min(users, start + 1000)):
                first = f"{(2.5 if in_seed[user] else 0.0) + rng.normal():.3f}"
                rows.append(f"u{user},web,{first}," + ",".join(texts[rng.integers(0, 4096, dims - 1)]) + "\n")
            out.writelines(rows)
    with open(paths["matching"], "w") as out:
        out.writelines(f"u{user},m{user}\n" for user in range(users))
    with open(paths["audiences.csv"], "w") as out:
        out.writelines(f"m{user},shoes\n" for user in np.flatnonzero(in_seed))
    return paths


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--users", type=int, default=100_000)
    parser.add_argument("--dims", type=int, default=128)
    parser.add_argument("--archive", type=Path, default=ARCHIVES / "kx_media_dcr_v3.tar.gz")
    parser.add_argument("--scripts", type=Path, default=None, help="another folder of the room scripts")
    parser.add_argument("--work", type=Path, default=None)
    args = parser.parse_args()
    if args.scripts is not None:
        mi_package_rooms.SCRIPTS = args.scripts
    work = Path(tempfile.mkdtemp(prefix="mi_embeddings_bench_", dir=args.work))
    try:
        data = make_room_files(work, args.users, args.dims)
        room = Room("v3", work / "room", room_config("v3", exclusion=True, model_evaluation=None), archive=args.archive)
        for name, path in data.items():
            room.publish(name, path.read_bytes())
        # The room holds its leaves in memory, as the package tests do: the peaks below include them.
        held = psutil.Process().memory_info().rss / 2**30
        print(f"{args.users} users, {args.dims} values a user; {held:.2f} GB resident before the nodes", flush=True)
        table = NodeTable()
        try:
            for node in NODES:
                result = table.run(node, lambda: room.run(node, expect_ok=False))
                if result.returncode != 0:
                    print(f"{node} failed: {result.safe_error or result.stderr.strip().splitlines()[-1]}")
                    break
            table.total()
        finally:
            table.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

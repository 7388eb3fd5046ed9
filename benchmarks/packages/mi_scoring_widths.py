"""Times the scoring node of a media insights room, model evaluation on, over the same users at
several embedding widths, and prints the ratio of each width's scoring CPU time to the one
before: near the ratio of the widths when scoring grows linearly in the values a user holds.

v3 (SQLite): the room's own scripts over the packed archive; every node before the scoring
runs untimed, over the tables of `mi_embeddings.py` (one scope, a planted signal in the first
value).

v5 (Spark): the room's scoring script (`score_users_v4.py`) over the packed v5 archive, in one
local Spark session with as many cores as this process may run on, reading training data
written as the training-data node writes them: one scope, two audience types (a tenth and a
twentieth of the users as seeds, each leaning on one value), every user matchable. The CPU time
counts this process and every process below it (the Spark JVM included).

Usage (2 cores):
    taskset -c 0,1 python3 benchmarks/packages/mi_scoring_widths.py --users 1000 --dims 1024 4096
        [--archive PATH]
    taskset -c 0,1 python3 benchmarks/packages/mi_scoring_widths.py --lineage v5 --users 10000 \
        --dims 1024 2048 4096 [--archive PATH]
"""
import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd
import psutil

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))

from mi_embeddings import NODES, make_room_files  # noqa: E402
from mi_package_rooms import ARCHIVES, Room, room_config  # noqa: E402

EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]}
DEFAULT_ARCHIVES = {"v3": ARCHIVES / "kx_media_dcr_v3.tar.gz", "v5": ARCHIVES / "kx_media_dcr_v5.tar.gz"}
# The seed share of each audience type of the v5 training data.
V5_SEED_SHARES = (0.1, 0.05)


def v3_scoring_cpu(users: int, dims: int, archive: Path) -> float:
    work = Path(tempfile.mkdtemp(prefix="mi_scoring_widths_"))
    try:
        room = Room("v3", work / "room", room_config("v3", exclusion=True, model_evaluation=EVALUATION),
                    archive=archive)
        for name, path in make_room_files(work, users, dims).items():
            room.publish(name, path.read_bytes())
        for node in NODES[:-1]:
            room.run(node)
        me = psutil.Process()
        begin, begin_wall = sum(me.cpu_times()[:2]), time.perf_counter()
        room.run("score_users")
        cpu, wall = sum(me.cpu_times()[:2]) - begin, time.perf_counter() - begin_wall
        print(f"{users} users, {dims} values: scoring {wall:.1f} s wall, {cpu:.1f} s CPU", flush=True)
        return cpu
    finally:
        shutil.rmtree(work, ignore_errors=True)


def v5_training_data(folder: Path, users: int, dims: int) -> Path:
    """Training data as the v5 training-data node writes them (see the module's docstring)."""
    from media_rooms import write_training

    rng = np.random.default_rng(3)
    labels = {f"at_{t}": (rng.random(users) < share).astype(int) for t, share in enumerate(V5_SEED_SHARES)}
    values = rng.normal(size=(users, dims))
    for t, label in enumerate(labels.values()):
        values[:, t] += 2 * label
    features = [f"e{i}" for i in range(dims)]
    frame = pd.concat([pd.DataFrame({"user_id": [f"u{i:07d}" for i in range(users)], "scope": "web",
                                     "matchable": 1, **labels}),
                       pd.DataFrame(values, columns=features)], axis=1)
    types = [{"full_name": f"type{t}", "one_hot_column": name, "number": t,
              "upload": {"total": str(t + 1), "members": int(label.sum())}}
             for t, (name, label) in enumerate(labels.items())]
    return write_training(folder, frame, feature_columns=features, scopes=["web"],
                          total_num_users_across_scopes=users, audience_type_columns=types)


def v5_scoring_cpu(users: int, dims: int, archive: Path) -> float:
    from media_rooms import CONFIG, NODES as SPARK_NODES, SCRIPTS
    from node_meter import TreeMeter
    from sandbox import run_script

    work = Path(tempfile.mkdtemp(prefix="mi_scoring_widths_"))
    meter = TreeMeter()
    try:
        training = v5_training_data(work / "training", users, dims)
        script, mount, _ = SPARK_NODES["score_users"]
        mounts = {"lm_dcr_config.json": CONFIG, "prepare_training_data": training}
        begin, begin_wall = meter.total_cpu(), time.perf_counter()
        result = run_script(work / "score_users", SCRIPTS / script, mount, archive, mounts)
        cpu, wall = meter.total_cpu() - begin, time.perf_counter() - begin_wall
        if result.code != 0:
            raise SystemExit(f"score_users failed:\n{result.stderr[-3000:]}")
        print(f"{users} users, {dims} values: scoring {wall:.1f} s wall, {cpu:.1f} s CPU", flush=True)
        return cpu
    finally:
        meter.stop()
        shutil.rmtree(work, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--lineage", choices=sorted(DEFAULT_ARCHIVES), default="v3")
    parser.add_argument("--users", type=int, default=1000)
    parser.add_argument("--dims", type=int, nargs="+", default=[1024, 4096])
    parser.add_argument("--archive", type=Path, default=None)
    parser.add_argument("--driver-memory", default="4g", help="the Spark session's (v5)")
    args = parser.parse_args()
    archive = args.archive or DEFAULT_ARCHIVES[args.lineage]
    session = None
    if args.lineage == "v5":
        sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
        from node_meter import local_session

        # The script's session is this one, started before any timing.
        session, _ = local_session("mi-scoring-widths", args.driver_memory)
    measure = v5_scoring_cpu if args.lineage == "v5" else v3_scoring_cpu
    try:
        if session is not None:
            # One small scoring untimed first: the libraries it loads are then no width's cost.
            print("untimed warm-up:", end=" ")
            measure(2000, 8, archive)
        times = [measure(args.users, dims, archive) for dims in args.dims]
    finally:
        if session is not None:
            session.stop()
    for (narrow, small), (wide, large) in zip(zip(args.dims, times), zip(args.dims[1:], times[1:])):
        print(f"scoring CPU {narrow} -> {wide} values: {large / small:.2f} times (the widths: {wide / narrow:.1f} times)")


if __name__ == "__main__":
    main()

"""Times the scoring node of a media insights v3 room (its own script over the packed archive),
model evaluation on, over the same users at two embedding widths, and prints the ratio of their
scoring CPU times: near the ratio of the widths when scoring grows linearly in the values a
user holds. Every node before the scoring runs untimed; the tables are those of
`mi_embeddings.py` (one scope, a planted signal in the first value).

Usage (2 cores):
    taskset -c 0,1 python3 benchmarks/packages/mi_scoring_widths.py --users 1000 --dims 1024 4096
        [--archive PATH]
"""
import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path

import psutil

sys.path.insert(0, str(Path(__file__).resolve().parent))

from mi_embeddings import NODES, make_room_files  # noqa: E402
from mi_package_rooms import ARCHIVES, Room, room_config  # noqa: E402

EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]}


def scoring_cpu(users: int, dims: int, archive: Path) -> float:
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


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--users", type=int, default=1000)
    parser.add_argument("--dims", type=int, nargs=2, default=[1024, 4096])
    parser.add_argument("--archive", type=Path, default=ARCHIVES / "kx_media_dcr_v3.tar.gz")
    args = parser.parse_args()
    narrow, wide = (scoring_cpu(args.users, dims, args.archive) for dims in args.dims)
    print(f"scoring CPU {args.dims[0]} -> {args.dims[1]} values: {wide / narrow:.1f} times "
          f"(the widths: {args.dims[1] / args.dims[0]:.1f} times)")


if __name__ == "__main__":
    main()

"""Runs a lookalike room pipeline (the room's own scripts, the packed archive of its package
revision) on a made-up room of N publisher users and reports each node's wall time, CPU time
(this process and every process below it) and peak memory, the total, and
the ratio of the total to json.loads of a text of the same number of records measured in the
same run.

Usage (2 cores, as in production-sized workers):
    taskset -c 6,7 python3 benchmarks/packages/lookalike_pipeline.py [--users 1000000]
        [--revision compute-v3|0.3.0] [--archive PATH] [--scripts DIR] [--work DIR]
        [--compare OTHER_ARCHIVE [--rounds 3]]

--revision picks the room: "compute-v3" (the newest configured compute, insights of the
advertiser's audiences and of the modelled audiences, model evaluation on) or "0.3.0" (room v2,
the older scripts). --archive and --scripts run another build of that package and its
scripts (for a before/after comparison, e.g. an archive taken from an older commit with
`git show COMMIT:assets/archives/lookalike_media/kx_media_dcr-compute-v3.tar.gz`). The
advertiser uploads four audience types, about 1.1 rows per publisher user in all, two of
them following a segment. Only the nodes themselves are timed, not the copying of their
inputs into each node's folder. --compare then runs the two insights nodes again with this
build's archive and the other one alternately on the same inputs and reports the least times
of each, so that two builds are compared under the same load.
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
from mi_v3_pipeline import json_loads_seconds, write_lines  # noqa: E402
from node_meter import NodeTable  # noqa: E402
from lookalike_sandbox import SCRIPTS, VIEWS, Pipeline, committed_archive  # noqa: E402

SEGMENTS = np.array(["music", "news", "sports", "travel"])
AGES = np.array(["18-24", "25-34", "35-44", ""])
GENDERS = np.array(["f", "m"])
CONFIG = {"modelEvaluation": {"preScopeMerge": ["ROC_CURVE", "JACCARD"],
                              "postScopeMerge": ["ROC_CURVE", "JACCARD", "DISTANCE_TO_EMBEDDING"]},
          "enableDebugMode": False}
ACTIVATED = {"advertiser_manifest_hash": None, "activated_audiences": [
    {"audience_type": "shoes", "reach": 10, "is_published": True},
    {"audience_type": "travelers", "reach": 20, "is_published": True}]}
# Per revision: (archive mount, scripts, script folders that replace the shared one per node)
ROOMS = {
    "compute-v3": ("kx_media_dcr.tar.gz", SCRIPTS / "configured",
                   {"consentless_overlap_insights": SCRIPTS / "configured_noisy",
                    "modelled_audience_insights": SCRIPTS / "configured_noisy"}),
    "0.3.0": ("kx_media_dcr-0.3.0.tar.gz", SCRIPTS / "kx_0.3.0", {}),
}


def make_room_files(users: int, seed: int = 7) -> dict:
    """The publisher's segments, demographics and matching ids and the advertiser's audiences
    as CSV texts."""
    rng = np.random.default_rng(seed)
    ids = np.char.add("u", np.arange(users).astype(str))
    matching_ids = np.char.add("m", np.arange(users).astype(str))
    segment = rng.integers(0, 4, users)
    audiences = {
        "shoes": rng.random(users) < np.where(segment == 2, 0.7, 0.05),
        "travelers": rng.random(users) < np.where(segment == 3, 0.8, 0.1),
        "books": rng.random(users) < 0.2,
        "news_readers": rng.random(users) < 0.4,
    }
    # Rows of matching ids the publisher does not have: 2% of the audiences.
    external = np.char.add("x", np.arange(users // 50).astype(str))
    audience_ids = np.concatenate([matching_ids[chosen] for chosen in audiences.values()] + [external])
    audience_types = np.concatenate([np.full(int(chosen.sum()), name) for name, chosen in audiences.items()]
                                    + [np.full(len(external), "books")])
    files = {"segments": (ids, SEGMENTS[segment]), "matching": (ids, matching_ids),
             "demographics": (ids, AGES[rng.integers(0, 4, users)], GENDERS[rng.integers(0, 2, users)]),
             "audiences": (audience_ids, audience_types)}
    return files


def nodes(revision: str, files: dict):
    """(node, mounts, options) in the order the room runs them."""
    ingest = {"script_as": "ingest.py"}
    common = {name: f"@{name}" for name in ("ingest_matching", "ingest_audiences", "compute_relevant_users",
                                            "ingest_demographics", "ingest_segments")}
    if revision == "compute-v3":
        common["ingest_embeddings"] = "@ingest_embeddings"
    activated = {"activated_audiences.json": json.dumps(ACTIVATED)}
    steps = [
        ("ingest_demographics", {"demographics": files["demographics"]}, ingest),
        ("ingest_segments", {"segments": files["segments"]}, ingest),
        ("ingest_embeddings", {}, ingest),
        ("ingest_audiences", {"audiences/dataset.csv": files["audiences"]}, ingest),
        ("ingest_matching", {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, ingest),
        ("compute_relevant_users", {"ingest_embeddings": "@ingest_embeddings", "ingest_segments": "@ingest_segments"},
         {}),
        ("overlap_basic", common, {}),
        ("consentless_overlap_insights", common, {}),
    ]
    if revision == "compute-v3":
        steps += [("prepare_training_data", dict(common, overlap_basic="@overlap_basic"), {}),
                  ("score_users", {"prepare_training_data": "@prepare_training_data"}, {})]
    else:
        steps += [("score_users", dict(common, ingest_embeddings="@ingest_embeddings", overlap_basic="@overlap_basic"),
                   {})]
    steps += [
        ("create_activated_audiences", dict(activated, score_users="@score_users"), {}),
        ("modelled_audience_insights", {name: f"@{name}" for name in (
            "create_activated_audiences", "ingest_segments", "ingest_demographics", "compute_relevant_users")}, {}),
        ("compute_audience_sizes", {"score_users": "@score_users"}, {}),
    ]
    if revision == "compute-v3":
        steps.append(("retrieve_model_quality_report", {"score_users": "@score_users"}, {}))
    return steps


INSIGHTS = ("consentless_overlap_insights", "modelled_audience_insights")


def compare_insights(pipeline, archives: dict, steps, scripts, replaced, spent: dict, rounds: int) -> None:
    """Runs each insights node with each archive, alternately, `rounds` times on the inputs
    the pipeline left, and prints the least wall and CPU seconds of each: builds compared
    under the same load."""
    least = {}
    for _ in range(rounds):
        for name, archive in archives.items():
            pipeline.archive = archive
            for node, mounts, options in steps:
                pipeline.ok(node, replaced.get(node, scripts) / f"{node}.py", mounts, **options)
                wall, cpu = least.get((node, name), (float("inf"), float("inf")))
                least[(node, name)] = (min(wall, spent["wall"]), min(cpu, spent["cpu"]))
    for (node, name), (wall, cpu) in least.items():
        print(f"{node:36s} {wall:8.2f} s wall {cpu:8.2f} s cpu (least of {rounds}) {name}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--users", type=int, default=1_000_000)
    parser.add_argument("--revision", choices=sorted(ROOMS), default="compute-v3")
    parser.add_argument("--archive", type=Path, default=None, help="another build of the revision's archive")
    parser.add_argument("--scripts", type=Path, default=None, help="another folder of the room's script folders")
    parser.add_argument("--work", type=Path, default=None)
    parser.add_argument("--compare", type=Path, default=None,
                        help="another build's archive: after the pipeline, its insights nodes and this build's run "
                             "again on the same inputs, alternately, and the least times of each are reported")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    mount, scripts, replaced = ROOMS[args.revision]
    if args.scripts is not None:
        scripts = args.scripts / scripts.name
        replaced = {node: args.scripts / folder.name for node, folder in replaced.items()}
    archive = (args.archive or committed_archive(args.revision)).read_bytes()
    work = Path(tempfile.mkdtemp(prefix="lookalike_bench_", dir=args.work))
    # The room's files and every node's output live in one folder of its own, removed at the end
    # whether or not the pipeline ran through.
    try:
        files = {name: work / name for name in ("segments", "matching", "demographics", "audiences")}
        for name, columns in make_room_files(args.users).items():
            write_lines(files[name], columns)
        rows = sum(1 for _ in open(files["audiences"]))
        config = {"lm_dcr_config.json": json.dumps(CONFIG)} if args.revision == "compute-v3" else {}
        pipeline = Pipeline(work / "room", mount, archive, extra_mounts=config)
        # Only the node runs are timed: wrap the runner the pipeline calls.
        spent = {}
        real_run = lookalike_sandbox.run_main

        print(f"{args.revision}: {args.users} publisher users, {rows} audience rows", flush=True)
        table = NodeTable()
        meter = table.meter

        def timed_run(*run_args):
            meter.reset_peak()
            start, start_cpu = time.perf_counter(), meter.total_cpu()
            result = real_run(*run_args)
            spent.update(wall=time.perf_counter() - start, cpu=meter.total_cpu() - start_cpu, peak=meter.peak)
            return result

        lookalike_sandbox.run_main = timed_run
        try:
            for node, mounts, options in nodes(args.revision, files):
                script = replaced.get(node, scripts) / f"{node}.py"
                pipeline.ok(node, script, mounts, **options)
                table.record(node, spent["wall"], spent["cpu"], spent["peak"])
            pipeline.ok("modelled_audience_insights_view", VIEWS / "modelled_audience_insights_view.py",
                        {"activated_audiences.json": json.dumps(ACTIVATED),
                         "modelled_audience_insights": "@modelled_audience_insights"}, package=False)
            total = table.total()["wall_s"]
            reference = json_loads_seconds(args.users)
            print(f"json.loads of {args.users} records: {reference:.2f} s; pipeline / json.loads = {total / reference:.0f}")
            if args.compare is not None:
                compare_insights(pipeline, {"this build": archive, str(args.compare): args.compare.read_bytes()},
                                 [(node, mounts, options) for node, mounts, options in nodes(args.revision, files)
                                  if node in INSIGHTS], scripts, replaced, spent, args.rounds)
        finally:
            table.stop()
        statistics = json.loads((pipeline.outputs["consentless_overlap_insights"] / "overlap.json").read_text())
        for entry in statistics["overlap_statistics"]:
            print(f"audience {entry['audience_type']}: published overlap {entry['overlap_size']}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

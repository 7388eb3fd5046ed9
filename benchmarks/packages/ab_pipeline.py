"""Times the lookalike pipeline of AB media v7 rooms on a synthetic room, node by node.

    taskset -c 0,1 python3 benchmarks/packages/ab_pipeline.py [--users 1000000] [--archive PATH]
        [--driver-memory 8g] [--howso-audience-rows 0] [--no-model-evaluation] [--json OUT]

The rooms' own scripts run against a package archive (the committed v7 archive unless
--archive names another) in node folders sharing one local Spark session with as many cores
as this process may run on (pin them with taskset) and the driver memory given. For every node
it prints the wall time, the CPU time (this process and every process below it) and the peak
resident memory of that process tree while the node ran. The
room: every user has one matching id, three of forty segments, an age and a gender, and a
four-value embedding (a few values unreadable); the advertiser audience "noise" is a random
5% of the users, so no feature predicts it. Besides the time of every node, the benchmark
reports what a data scientist would read off the lookalike statistics of that pure-noise
seed (its AUC: near 0.5 when the statistics are honest), and the share of the 10% lookalike
audience that falls in the fixed 20% split of the users (the split the package draws with
its seed 42 over the users in id order): near 0.2 when the selection does not favour the
users a model did not train on.

Unless --no-model-evaluation is given, the room's model evaluation runs too (XGB, LOGIT, KNN
and HOWSO on the audience type, the KNN and HOWSO on stratified samples whose sizes their
results record) with its report node.

With --howso-audience-rows K, it also times one HOWSO model evaluation of an audience type
of K users over all the users (needs howso-engine).

Reports ratios to json.loads of a document of the same number of rows, measured in the same run.
"""
import argparse
import json
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))

from sandbox import run_script  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from node_meter import NodeTable, local_session  # noqa: E402

SCRIPTS = REPO / "assets" / "ab_media"
ARCHIVE = REPO / "assets" / "archives" / "ab_media" / "kx_media_dcr_v7.tar.gz"
CONFIG = json.dumps({"enableRemarketing": False, "enableHideAbsoluteAudienceSizes": False,
                     "enableRuleBasedAudiences": True})
SEGMENTS = 40
SEED_SHARE = 0.05
REACH = 10


def write_room(folder: Path, n: int) -> dict:
    """The uploads of the room, as the ingestion nodes read them."""
    rng = np.random.default_rng(7)
    ids = np.char.add("u", np.char.zfill(np.arange(n).astype(str), 7))
    uploads = {}

    def csv(name, frame):
        path = folder / name
        frame.to_csv(path, header=False, index=False)
        uploads[name] = path

    csv("matching", pd.DataFrame({"user_id": ids, "matching_id": np.char.replace(ids, "u", "m")}))
    segments = rng.integers(0, SEGMENTS, size=(n, 3))
    csv("segments", pd.DataFrame({"user_id": np.repeat(ids, 3),
                                  "segment": np.char.add("seg", segments.ravel().astype(str))}).drop_duplicates())
    csv("demographics", pd.DataFrame({"user_id": ids, "age": np.array(["18-24", "25-34", "35-44", "45-54", "55+"])[
        rng.integers(0, 5, n)], "gender": np.array(["f", "m"])[rng.integers(0, 2, n)]}))
    values = rng.normal(size=(n, 4)).round(4).astype(str).astype(object)
    values[rng.random(n) < 0.001, 1] = "n/a"  # unreadable values the ingestion counts
    embeddings = pd.DataFrame(values, columns=["e0", "e1", "e2", "e3"])
    embeddings.insert(0, "scope", "all")
    embeddings.insert(0, "user_id", ids)
    csv("embeddings", embeddings)
    noise = ids[rng.random(n) < SEED_SHARE]
    audiences = folder / "audiences"
    audiences.mkdir()
    pd.DataFrame({"matching_id": np.char.replace(noise, "u", "m"), "audience_type": "noise"}).to_parquet(
        audiences / "dataset.parquet", index=False)
    uploads["audiences"] = audiences
    return uploads


def json_loads_seconds(n: int) -> float:
    """json.loads of a document of n user rows, as the reference cost of the same input size."""
    document = json.dumps([{"user_id": f"u{i:07d}", "score": i / n} for i in range(n)])
    start = time.perf_counter()
    json.loads(document)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--users", type=int, default=1_000_000)
    parser.add_argument("--archive", type=Path, default=ARCHIVE)
    parser.add_argument("--driver-memory", default="8g")
    parser.add_argument("--howso-audience-rows", type=int, default=0)
    parser.add_argument("--no-model-evaluation", action="store_true")
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    session, cores = local_session("ab-benchmark", args.driver_memory)
    base = Path(tempfile.mkdtemp(prefix="ab_bench_"))
    table = None
    try:
        (base / "uploads").mkdir()
        uploads = write_room(base / "uploads", args.users)
        print(f"{args.users} users, {cores} cores, driver memory {args.driver_memory}", flush=True)
        table = NodeTable()
        outputs, times = {}, {}

        def run(name, script, *upstream, **files):
            mounts = {"config.json": CONFIG, **{n: outputs[n] for n in upstream}, **files}
            result = table.run(name, lambda: run_script(base / name, SCRIPTS / script, "run.py", args.archive,
                                                        mounts))
            times[name] = table.rows[name]["wall_s"]
            if result.code != 0:
                raise SystemExit(f"{name} failed:\n{result.stderr[-2000:]}")
            outputs[name] = result.output

        run("ingest_matching", "family_v0/ingest_matching.py", matching=uploads["matching"])
        run("ingest_segments", "family_v0/ingest_segments.py", segments=uploads["segments"])
        run("ingest_demographics", "family_v0/ingest_demographics.py", demographics=uploads["demographics"])
        run("ingest_audiences", "family_v0/ingest_audiences.py", audiences=uploads["audiences"])
        run("ingest_embeddings", "family_v7/ingest_embeddings.py", embeddings=uploads["embeddings"])
        run("compute_overlap", "family_v7/overlap.py", "ingest_audiences", "ingest_matching")
        run("compute_relevant_users", "family_v7/relevant_users.py", "ingest_matching", "ingest_segments",
            "ingest_embeddings")
        run("compute_insights", "family_v7/insights.py", "compute_overlap", "ingest_matching", "ingest_segments",
            "ingest_demographics", "compute_relevant_users")
        seed = {"kind": "advertiser", "id": "noise", "audience_type": "noise"}
        run("create_audience_user_list", "family_v7/user_list.py", "compute_overlap", "ingest_segments",
            "ingest_demographics", "compute_relevant_users",
            **{"generate_audience.json": json.dumps({"target_ref": "noise", "audiences": [seed]})})
        run("prepare_user_data", "family_v7/training_data.py", "compute_relevant_users", "ingest_segments",
            "ingest_demographics", "ingest_matching", "compute_overlap", "ingest_embeddings")
        run("score_users", "family_v7/score_users.py", "prepare_user_data", "create_audience_user_list")
        run("get_lookalike_audience_statistics", "family_v0/lookalike_statistics.py", "score_users")
        lal = {"target_ref": "lal", "audiences": [seed, {"kind": "lookalike", "id": "lal", "source_ref": "noise",
                                                         "reach": REACH, "exclude_seed_audience": True}]}
        run("create_audience_user_list_lal", "family_v7/user_list_lal.py", "compute_overlap", "ingest_segments",
            "ingest_demographics", "compute_relevant_users", "score_users",
            **{"lal_audience.json": json.dumps(lal)})
        if not args.no_model_evaluation:
            run("score_users_for_model_evaluation", "family_v7/score_for_evaluation.py", "prepare_user_data",
                "compute_overlap")
            run("retrieve_model_quality_report", "family_v0/model_quality_report.py",
                "score_users_for_model_evaluation")
        table.total()
        if args.howso_audience_rows:
            howso_evaluation(base, outputs, times, args, table)

        statistics = json.loads((outputs["get_lookalike_audience_statistics"] / "lookalike_audience_statistics.json")
                                .read_text())
        users = pd.read_parquet(outputs["prepare_user_data"] / "training_data.parquet",
                                columns=["user_id"])["user_id"].to_numpy()
        split = set(users[np.random.default_rng(42).random(len(users)) < 0.2])
        lookalike = pd.read_parquet(outputs["create_audience_user_list_lal"] / "users.parquet")["user_id"]
        reference = json_loads_seconds(args.users)
        report_file = outputs["ingest_embeddings"] / "report.json"
        summary = {
            "users": args.users,
            "archive": str(args.archive),
            "cores": cores,
            "driver_memory": args.driver_memory,
            "nodes": table.rows,
            "pipeline_seconds": round(sum(v for k, v in times.items() if k != "howso_evaluation"), 1),
            "json_loads_seconds": round(reference, 2),
            "ratio_to_json_loads": {k: round(v / reference, 1) for k, v in times.items()},
            "pure_noise_auc": round(statistics["auc"], 4),
            "lookalike_size": int(len(lookalike)),
            "held_out_split_share_of_lookalike": round(float(lookalike.isin(split).mean()), 4),
            "embeddings_report": json.loads(report_file.read_text()) if report_file.exists() else None,
        }
        print(json.dumps(summary, indent=2))
        if args.json:
            args.json.write_text(json.dumps(summary, indent=2))
    finally:
        if table is not None:
            table.stop()
        shutil.rmtree(base, ignore_errors=True)
        session.stop()


def howso_evaluation(base: Path, outputs: dict, times: dict, args, table: NodeTable) -> None:
    """One HOWSO evaluation of an audience type of the first K users, over every user."""
    import tarfile

    users = pd.read_parquet(outputs["prepare_user_data"] / "training_data.parquet", columns=["user_id"])["user_id"]
    overlap = base / "howso_overlap"
    overlap.mkdir()
    pd.DataFrame({"user_id": users[:args.howso_audience_rows], "audience_type": "first"}).to_parquet(
        overlap / "overlap.parquet", index=False)
    target = base / "howso_package"
    with tarfile.open(args.archive) as tar:
        tar.extractall(target, filter="data")
    sys.path[:0] = [str(REPO / "tests" / "stand_ins" / "python"), str(target)]
    import kx_media_dcr as kx

    out = base / "howso_out"
    out.mkdir()
    report = table.run("howso_evaluation", lambda: kx.score_users_for_model_evaluation(
        output_dir=str(out), ss=None, overlap_dir=str(overlap), training_data_dir_path=str(outputs["prepare_user_data"]),
        model_types=[kx.ModelType.HOWSO]))
    times["howso_evaluation"] = table.rows["howso_evaluation"]["wall_s"]
    print(json.dumps({k: v for k, v in report["HOWSO"]["first"].items() if k != "roc_curve"}), flush=True)
    roc = report["HOWSO"]["first"]["roc_curve"]
    print(json.dumps({"auc": roc["data"]["auc"], "test_set_size": roc["data"]["test_set_size"],
                      **{k: v for k, v in roc.items() if k != "data"}}), flush=True)


if __name__ == "__main__":
    main()

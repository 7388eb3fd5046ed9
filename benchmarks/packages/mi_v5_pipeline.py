"""Times the media insights v5 pipeline, model evaluation on, node by node on a synthetic room.

    taskset -c 4-7 python3 benchmarks/packages/mi_v5_pipeline.py [--users 100000]
        [--driver-memory 9g] [--archive PATH] [--json OUT] [--types N]
        [--embedding-values N] [--lookalike-only] [--until NODE] [--reference] [--distance]
        [--keep DIR]

The rooms' own v5 scripts run against a package archive (the committed v5 archive unless
--archive names another) in node folders sharing one local Spark session with as many cores
as this process may run on (pin them with taskset) and the given driver memory. The room:
every user has one matching id, three of forty segments, an age and a gender, and a
four-value embedding in one scope; the advertiser uploads three audience types whose seeds are
1%, 3% and 5% of the users, each leaning a little towards high values of one embedding value,
so the models have something to learn. --embedding-values N gives every user N values
instead (the seeds lean on the first three alike): what ingesting, training and scoring wide
embeddings costs; --lookalike-only then runs only the nodes up to the scoring and the
evaluation (ingestion, relevant users, overlap, training data, scoring), and --until NODE stops
after that node (the nodes before it still run, as its inputs). With --types N the upload holds instead N audience types
of three random users each: what one upload of many types costs. The configuration asks for ROC
curves before and after the merge of scopes, so the evaluation node trains the three model
kinds (XGB, LOGIT, KNN); --distance asks for the distances to the embedding too, before and after
the merge (what summing the held-out users' embeddings costs the evaluation).

For every node it prints the wall time, the CPU time (this process and every process below
it: the Spark JVM and its Python workers) and the peak resident memory of that process tree
while the node ran; at the end, the AUCs the model-quality report published. --keep DIR copies every node's output into
DIR/<node> (two runs under the one secret can then be compared file by file). --json also
keeps each node's timed steps from its "timer_report.csv" (the digest of the publisher's data
among them, as "<node>/publisher_data").

--reference first runs, in a process of its own on the same cores, the plain work the nodes are
measured against: a pyarrow read of the embeddings CSV (its values as float32), and one
XGBoost classifier with the library's defaults (one thread per core of this process) fitted
on every user (label: seed of the first audience type) and predicting every user. Each node's
row then shows its wall time as a multiple of its reference: the ingestion nodes, the
relevant users, the overlap and the training data that of the read; the scoring and the
evaluation that of the read, the fit and the predict together.
"""
import argparse
import json
import multiprocessing
import os
import shutil
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
import pandas as pd

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))

from media_rooms import CONFIG, NODES, PIPELINE, SCRIPTS  # noqa: E402
from sandbox import run_script  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from node_meter import NodeTable, local_session  # noqa: E402

ARCHIVE = REPO / "assets" / "archives" / "media_insights" / "kx_media_dcr_v5.tar.gz"
SEED_SHARES = (0.01, 0.03, 0.05)
SEGMENTS = 40


def write_room(folder: Path, n: int, types: int = 0, width: int = 4) -> dict:
    """The uploads of the room, as the ingestion nodes read them, and under "labels" whether
    each user is a seed of the first audience type (what the reference learns)."""
    rng = np.random.default_rng(11)
    ids = np.char.add("p", np.char.zfill(np.arange(n).astype(str), 8))
    matching_ids = np.char.replace(ids, "p", "m")
    uploads = {}

    def csv(name, frame):
        path = folder / name
        frame.to_csv(path, header=False, index=False)
        uploads[name] = path

    csv("matching", pd.DataFrame({"user_id": ids, "matching_id": matching_ids}))
    segments = rng.integers(0, SEGMENTS, size=(n, 3))
    csv("segments", pd.DataFrame({"user_id": np.repeat(ids, 3),
                                  "segment": np.char.add("seg", segments.ravel().astype(str))}).drop_duplicates())
    csv("demographics", pd.DataFrame({"user_id": ids, "age": np.array(["18-24", "25-34", "35-44", "45-54", "55+"])[
        rng.integers(0, 5, n)], "gender": np.array(["f", "m"])[rng.integers(0, 2, n)]}))
    values = rng.normal(size=(n, width)).astype(np.float32)
    audiences = []
    for number, share in enumerate(SEED_SHARES):
        # Users with a high value of embedding `number` are three times as likely to be seeds.
        weight = np.where(values[:, number] > 0.5, 3.0, 1.0)
        chosen = rng.random(n) < share * weight / weight.mean()
        audiences.append(pd.DataFrame({"matching_id": matching_ids[chosen], "audience_type": f"type{number}"}))
        if number == 0:
            uploads["labels"] = chosen.astype(np.int8)
    if types:
        chosen = rng.integers(0, n, size=(types, 3))
        audiences = [pd.DataFrame({"matching_id": matching_ids[chosen.ravel()],
                                   "audience_type": np.repeat([f"many{t}" for t in range(types)], 3)})]
    write_embeddings(folder / "embeddings", ids, values)
    uploads["embeddings"] = folder / "embeddings"
    target = folder / "audiences"
    target.mkdir()
    pd.concat(audiences).to_parquet(target / "dataset.parquet", index=False)
    uploads["audiences"] = target
    return uploads


def write_embeddings(path: Path, ids: np.ndarray, values: np.ndarray) -> None:
    """user_id, scope "all" and the values rounded to four places, one user a line, written by
    Arrow's CSV writer in blocks of users (a wide table is written in seconds, not minutes)."""
    import pyarrow as pa
    import pyarrow.csv as pacsv

    options = pacsv.WriteOptions(include_header=False, quoting_style="none")
    block = max(1, 4_000_000 // values.shape[1])
    schema = pa.schema([("user_id", pa.string()), ("scope", pa.string())] +
                       [(f"e{i}", pa.float32()) for i in range(values.shape[1])])
    with pacsv.CSVWriter(str(path), schema, write_options=options) as writer:
        for start in range(0, len(ids), block):
            part = values[start:start + block].round(4)
            columns = [pa.array(ids[start:start + block]), pa.array(["all"] * len(part))]
            columns += [pa.array(part[:, i]) for i in range(part.shape[1])]
            writer.write_table(pa.Table.from_arrays(columns, schema=schema))


def reference(path: Path, labels: np.ndarray, width: int) -> dict:
    """Seconds, CPU seconds and peak GB of the plain work: a pyarrow read of the embeddings CSV,
    one XGBoost fit with the library's defaults over every row, and its predict of every row."""
    import pyarrow as pa
    import pyarrow.csv as pacsv
    import xgboost as xgb

    from node_meter import TreeMeter

    meter, found = TreeMeter(), {}

    def measure(name, work):
        meter.reset_peak()
        cpu, start = meter.total_cpu(), time.perf_counter()
        result = work()
        found[name] = {"wall_s": round(time.perf_counter() - start, 2), "cpu_s": round(meter.total_cpu() - cpu, 1),
                       "peak_gb": round(meter.peak / 2**30, 2)}
        return result

    names = ["user_id", "scope"] + [f"e{i}" for i in range(width)]
    types = {name: pa.float32() for name in names[2:]}
    table = measure("read", lambda: pacsv.read_csv(str(path), read_options=pacsv.ReadOptions(column_names=names),
                                                   convert_options=pacsv.ConvertOptions(column_types=types)))
    x = np.empty((table.num_rows, width), dtype=np.float32)
    for i in range(width):
        x[:, i] = table.column(i + 2).to_numpy()
    del table
    # The library's defaults, its threads those of the cores this process may run on.
    model = xgb.XGBClassifier(n_jobs=len(os.sched_getaffinity(0)))
    measure("fit", lambda: model.fit(x, labels))
    measure("predict", lambda: model.predict_proba(x))
    meter.stop()
    print("reference: " + ", ".join(f"{name} {row['wall_s']:.1f} s ({row['cpu_s']:.0f} CPU s, {row['peak_gb']:.2f} GB)"
                                    for name, row in found.items()), flush=True)
    return found


def prepare_room(folder: Path, n: int, types: int, width: int, with_reference: bool) -> tuple:
    """(uploads, reference figures): `write_room`, then the `reference` if asked for."""
    started = time.perf_counter()
    uploads = write_room(folder, n, types, width)
    print(f"room written in {time.perf_counter() - started:.0f} s", flush=True)
    labels = uploads.pop("labels")
    return uploads, reference(uploads["embeddings"], labels, width) if with_reference else {}


def node_references(found: dict) -> dict:
    """{node: (name, seconds)}: the reference each node's wall time is a multiple of."""
    read = found["read"]["wall_s"]
    model = read + found["fit"]["wall_s"] + found["predict"]["wall_s"]
    learning = ("score_users", "score_users_for_model_evaluation")
    return {node: (("read+fit+predict", model) if node in learning else ("read", read))
            for node in PIPELINE}


LOOKALIKE = ["ingest_demographics", "ingest_segments", "ingest_embeddings", "ingest_audiences", "ingest_matching",
             "compute_relevant_users", "overlap_basic", "prepare_training_data", "score_users",
             "score_users_for_model_evaluation"]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--users", type=int, default=100_000)
    parser.add_argument("--driver-memory", default="9g")
    parser.add_argument("--archive", type=Path, default=ARCHIVE)
    parser.add_argument("--json", type=Path)
    parser.add_argument("--types", type=int, default=0)
    parser.add_argument("--embedding-values", type=int, default=4)
    parser.add_argument("--lookalike-only", action="store_true")
    parser.add_argument("--until", choices=PIPELINE)
    parser.add_argument("--reference", action="store_true")
    parser.add_argument("--distance", action="store_true")
    parser.add_argument("--keep", type=Path)
    args = parser.parse_args()
    config = CONFIG
    if args.distance:
        document = json.loads(CONFIG)
        for merge in ("preScopeMerge", "postScopeMerge"):
            document["modelEvaluation"][merge].append("DISTANCE_TO_EMBEDDING")
        config = json.dumps(document)
    # The scripts' sessions are this one: their runtime settings apply, their driver memory cannot.
    session, cores = local_session("mi-v5-benchmark", args.driver_memory)
    base = Path(tempfile.mkdtemp(prefix="mi_v5_bench_"))
    table = None
    try:
        (base / "uploads").mkdir()
        print(f"{args.users} users, {args.embedding_values} embedding values, {cores} cores, driver memory "
              f"{args.driver_memory}, load {os.getloadavg()[0]:.1f}", flush=True)
        # The room is written and the reference run in a process of their own: the memory they
        # held (gigabytes at wide embeddings) is then not held, or counted, while the nodes run.
        with ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("spawn")) as child:
            uploads, found = child.submit(prepare_room, base / "uploads", args.users, args.types,
                                          args.embedding_values, args.reference).result()
        table = NodeTable(references=node_references(found) if found else None)
        outputs, steps = {}, {}
        for node in (LOOKALIKE if args.lookalike_only else PIPELINE):
            script, mount, needs = NODES[node]
            mounts = {"lm_dcr_config.json": config}
            for need in needs:
                if need in outputs:
                    mounts[need] = outputs[need]
                elif need in uploads:
                    mounts[need] = uploads[need]
            result = table.run(node, lambda: run_script(base / node, SCRIPTS / script, mount, args.archive, mounts, link=True))
            if result.code != 0:
                raise SystemExit(f"{node} failed:\n{result.stderr[-3000:]}")
            outputs[node] = result.output
            if args.keep:
                shutil.copytree(result.output, args.keep / node, dirs_exist_ok=True)
            steps.update(timed_steps(result.output))
            # The node folders hold copies of their inputs: only the outputs are needed later.
            shutil.rmtree(base / node / "input", ignore_errors=True)
            if node == args.until:
                break
        total = table.total()
        aucs = {}
        if "retrieve_model_quality_report" in outputs:
            report = json.loads((outputs["retrieve_model_quality_report"] / "model_quality.json").read_text())
            aucs = auc_figures(report)
        print(json.dumps({"auc": aucs}), flush=True)
        if args.json:
            args.json.write_text(json.dumps({"users": args.users, "embedding_values": args.embedding_values,
                                             "cores": cores,
                                             "driver_memory": args.driver_memory, "archive": str(args.archive),
                                             "nodes": table.rows, "total": total, "auc": aucs,
                                             "reference": found,
                                             "steps": steps}, indent=2))
    finally:
        if table is not None:
            table.stop()
        shutil.rmtree(base, ignore_errors=True)
        session.stop()


def timed_steps(output: Path) -> dict:
    """{scope: seconds} of the steps a node timed within itself (scopes holding a "/")."""
    path = output / "timer_report.csv"
    if not path.exists():
        return {}
    rows = pd.read_csv(path)
    nested = rows[rows["scope"].str.contains("/")]
    return {scope: round(float(seconds), 2) for scope, seconds in zip(nested["scope"], nested["total_seconds"])}


def auc_figures(report, path: str = "") -> dict:
    """Every "auc" figure of the report, keyed by where it stands."""
    found = {}
    if isinstance(report, dict):
        for key, value in report.items():
            if key == "auc" and isinstance(value, (int, float)):
                found[path] = value
            else:
                found.update(auc_figures(value, f"{path}/{key}" if path else str(key)))
    elif isinstance(report, list):
        for index, value in enumerate(report):
            label = index
            if isinstance(value, dict):
                label = value.get("model_name") or value.get("audience_type") or value.get("scope") or index
            found.update(auc_figures(value, f"{path}/{label}"))
    return found


if __name__ == "__main__":
    main()

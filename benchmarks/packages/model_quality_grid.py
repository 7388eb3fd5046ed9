"""Held-out model quality of every lineage that trains, on a grid of public and synthetic sets,
for one or more checkouts' package sources side by side, with the training labels optionally
randomised per user first.

    taskset -c 0-3 python3 benchmarks/packages/model_quality_grid.py \\
        --tree before=/path/to/old/checkout --tree now=. --output grid.json
    taskset -c 0-3 python3 benchmarks/packages/model_quality_grid.py --tree now=. \\
        --lineages mi_sqlite,spark_v5 --randomised-response 2,3,4,5,6 --output rr.json
    python3 benchmarks/packages/model_quality_grid.py --report grid.json rr.json

Each lineage's own model code is called at function level, imported from the package sources of
the checkout a `--tree [LABEL=]PATH` names (each revision assembled by that checkout's own
`tools/pack_archive.py`; `--archives` unpacks its committed archives instead), with the
`korvantix_util` stand-in of the benchmark's own checkout on the path:
- mi_sqlite: SQLite media insights (archive v3), `score_users.fit_model` (the balancing, the
  nearest-neighbour sample, the row weights, the fit and whatever bound the tree applies) and
  `_score`;
- spark_v4, spark_v5: Spark media insights, `balance` and `BatchModel.fit_balanced` on one
  batch (every fixture is below a batch), `BatchModel.score`; no Spark session;
- ab_v7: AB media v7, `_model`, `_weights` and `_scores` (as each fold of `_cross_fit` calls
  them; the nearest-neighbour and HOWSO models on the stratified sample `_stratified_sample`
  draws at their limits); HOWSO only where howso-engine is installed and `--kinds` names it;
- lookalike_030: the lookalike package 0.3.0 (sqlite/base), `score_users.train_model` (boosted
  trees alone) and `_scores`;
- lookalike_compute_v3: the lookalike computes (compute-v1's `models.py`, which compute-v3
  packs unchanged), `score_users.train_model` with one candidate at a time (so its own test
  and validation split: it learns from 64% of the users) and `FittedModel.score`.
The scope gates on noisy counts are not run: every fixture passes them. Every keyed draw of a
lineage comes from a secret and a request key fixed per fixture (the same in every tree); where
a tree's function takes the noise of the bound's counts of seeds (`seed_bound.SupportNoise`:
`fit_model`'s and `BatchModel`'s `support`, AB's `_scores` `user_ids` and `draws`), it is given
that noise of the same secret and key, and a tree without it is called as before; where it takes
the rows its nearest-neighbour regions are fitted on (`BatchModel.fit_balanced`'s and AB's
`_scores`' `regions`), it is given the keyed sample of the training table's users that the
lineage's own caller draws (`neighbour_regions.region_sample`; `fit_model` and `train_model`
draw it themselves). A score of 1
(0) that a rank step in log-odds reads as inf (-inf) is taken as one step above (below) every
finite one.

Fixtures (`--datasets`, `--sizes SEEDS:USERS,...`, `--reps`): a training table of USERS users of
whom SEEDS are seed users (label 1), and a held-out table of 2,000 seed users and 8,000 others
drawn the same way, which no model learns from. The area under the ROC curve (AUC) of the
held-out scores, ties counted half, is taken of the scores as the tree's rankings read them
(`privacy.ranking_scores`, the rank step, where the tree has it) and of the raw scores.
- breast_cancer, digits (scikit-learn's sets): the values standardised; the seed class is the
  malignant class, or the digit 8; each class's rows are split in halves (one for training, one
  for the held-out users, drawn per fixture), and every user is a row drawn with replacement
  from its half of its class plus Gaussian noise of 0.2 standard deviations on every value;
- classification: `make_classification` with 16 values (8 informative, 4 redundant, 4 clusters
  a class, class separation 1), users drawn without replacement from its two classes;
- mixture16, mixture64: Gaussian mixtures of 16 and 64 values, seed users from 4 components and
  the others from 16, every component's centre drawn from N(0, c^2) (c = 0.55 and 0.3) and its
  users spread around it with standard deviation 1; mixture64_third: the same at a third of
  that spread (1/3).
Each fixture repetition (`--reps`, 3 by default) draws the set's structure, its users and the
lineage's secret afresh; the table gives the mean over the repetitions.

`--randomised-response EPS,...` flips each training user's label, 1 to 0 or 0 to 1, with
probability 1 / (1 + e^EPS), by a draw keyed per user (a hash of the user's id keyed per
fixture: the same users flip in every lineage and kind), before the lineage's own balancing;
the held-out labels stay true. The grid runs once per epsilon.

`--kept-seeds SHARE,...` keeps each training seed a seed with probability SHARE, by a draw keyed
per user, and labels the others as other users, before the lineage's own balancing: what the
bound on the types an id counts in (`privacy.TYPES_PER_ID`) does to an upload whose ids it
drops from a type, whose users stay in the publisher's data among the type's other users. Each
share below 1 is reported as a tree of its own ("LABEL kept SHARE"), so `--kept-seeds 1,0.6`
reports the bound's cost against the same tree with every seed kept.

The cells run in processes of one core each (`taskset -c` to one core of the cores this process
may use, at most `--jobs`), so every library learns on one thread; each process runs one
lineage of one tree over one set. Results are JSON lines (one per model fitted, with its
seconds: the fit and the held-out scoring); `--report` prints the markdown tables: the first
tree named against every later one (cells more than 0.02 below it marked **), and the
randomised labels against the same tree without them.
"""
import argparse
import hashlib
import importlib.util
import json
import math
import os
import queue
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

REPO = Path(__file__).resolve().parents[2]
STAND_INS = REPO / "tests" / "stand_ins" / "python"
PACKAGES = Path("assets") / "packages" / "kx_media_dcr"

# lineage: (its revision folder below the package sources, the model kinds it trains)
LINEAGES: Dict[str, Tuple[str, Tuple[str, ...]]] = {
    "mi_sqlite": ("media_insights/v3", ("XGB", "LOGIT", "KNN")),
    "spark_v4": ("media_insights/v4", ("XGB", "LOGIT", "KNN")),
    "spark_v5": ("media_insights/v5", ("XGB", "LOGIT", "KNN")),
    "ab_v7": ("media_insights/ab_v7", ("XGB", "LOGIT", "KNN", "HOWSO")),
    "lookalike_030": ("sqlite/0.3.0", ("XGB",)),
    "lookalike_compute_v3": ("sqlite/compute-v3", ("XGB", "LOGIT", "KNN", "CHOSEN")),
}
DEFAULT_KINDS = ("XGB", "LOGIT", "KNN")
DATASETS = ("breast_cancer", "digits", "classification", "mixture16", "mixture64", "mixture64_third")
SIZES = ((150, 10_000), (200, 10_000), (2_000, 50_000))
HELD_SEEDS, HELD_OTHERS = 2_000, 8_000
JITTER = 0.2
LABEL = "at_0"
MARGIN = 0.02


# ---------------------------------------------------------------- fixtures

def _fixture_rng(*parts) -> np.random.Generator:
    digest = hashlib.sha256(json.dumps([str(p) for p in parts]).encode()).digest()
    return np.random.default_rng(int.from_bytes(digest[:8], "little"))


def _public_set(name: str):
    from sklearn import datasets

    if name == "breast_cancer":
        data = datasets.load_breast_cancer()
        seed_class = 0  # malignant
    else:
        data = datasets.load_digits()
        seed_class = 8
    x = data.data.astype(float)
    spread = x.std(axis=0)
    x = (x - x.mean(axis=0)) / np.where(spread > 0, spread, 1.0)
    return x, data.target == seed_class


def class_samplers(dataset: str, rng: np.random.Generator, most: int):
    """(seed users of the training table, other users of it, seed users held out, others held
    out): each a function of a count giving that many rows. `most` is the most rows any of them
    is asked for (a pool drawn without replacement must hold them)."""
    if dataset in ("breast_cancer", "digits"):
        x, is_seed = _public_set(dataset)
        halves = []
        for rows in (np.flatnonzero(is_seed), np.flatnonzero(~is_seed)):
            rows = rng.permutation(rows)
            halves.append((rows[:len(rows) // 2], rows[len(rows) // 2:]))

        def resampled(rows):
            return lambda n: x[rng.choice(rows, n)] + rng.normal(0.0, JITTER, (n, x.shape[1]))

        (seed_train, seed_held), (other_train, other_held) = halves
        return resampled(seed_train), resampled(other_train), resampled(seed_held), resampled(other_held)
    if dataset == "classification":
        from sklearn.datasets import make_classification

        x, y = make_classification(n_samples=4 * most, n_features=16, n_informative=8, n_redundant=4,
                                   n_clusters_per_class=4, class_sep=1.0, flip_y=0.0,
                                   random_state=int(rng.integers(2 ** 31)))
        pools = [list(rng.permutation(np.flatnonzero(y == 1))), list(rng.permutation(np.flatnonzero(y == 0)))]

        def drawn(pool):
            def take(n):
                rows = [pool.pop() for _ in range(n)]
                return x[rows]
            return take

        seeds, others = drawn(pools[0]), drawn(pools[1])
        return seeds, others, seeds, others
    width, centre_spread = (16, 0.55) if dataset == "mixture16" else (64, 0.3)
    spread = 1.0 / 3 if dataset.endswith("_third") else 1.0
    seed_centres = rng.normal(0.0, centre_spread, (4, width))
    other_centres = rng.normal(0.0, centre_spread, (16, width))

    def mixture(centres):
        return lambda n: centres[rng.integers(0, len(centres), n)] + rng.normal(0.0, spread, (n, width))

    seeds, others = mixture(seed_centres), mixture(other_centres)
    return seeds, others, seeds, others


def fixture(dataset: str, seeds: int, users: int, rep: int):
    """(training values, training labels, held-out values, held-out labels)."""
    rng = _fixture_rng("fixture", dataset, seeds, users, rep)
    seed_rows, other_rows, held_seeds, held_others = class_samplers(
        dataset, rng, max(users, HELD_SEEDS + HELD_OTHERS))
    x = np.vstack([seed_rows(seeds), other_rows(users - seeds)])
    y = np.r_[np.ones(seeds, dtype=np.int8), np.zeros(users - seeds, dtype=np.int8)]
    held_x = np.vstack([held_seeds(HELD_SEEDS), held_others(HELD_OTHERS)])
    held_y = np.r_[np.ones(HELD_SEEDS, dtype=np.int8), np.zeros(HELD_OTHERS, dtype=np.int8)]
    # The users in a drawn order: no lineage sees the seed users first.
    order = rng.permutation(users)
    return x[order], y[order], held_x, held_y


def flip_probability(epsilon: float) -> float:
    return 1.0 / (1.0 + math.exp(epsilon))


def _keyed_uniform(user_ids: np.ndarray, key: str) -> np.ndarray:
    """A uniform draw in [0, 1) per user, a hash of its id keyed with `key`."""
    import pandas as pd

    hash_key = hashlib.sha256(key.encode()).hexdigest()[:16]
    return pd.util.hash_array(np.asarray(user_ids, dtype=object), hash_key=hash_key, categorize=False) / 2.0 ** 64


def randomised_labels(labels: np.ndarray, user_ids: np.ndarray, epsilon: float, key: str) -> np.ndarray:
    """Each label flipped with probability 1 / (1 + e^epsilon), by a hash of the user's id keyed
    with `key`: the same users flip wherever the same key is used."""
    uniform = _keyed_uniform(user_ids, key)
    return np.where(uniform < flip_probability(epsilon), 1 - labels, labels).astype(labels.dtype)


def kept_seed_labels(labels: np.ndarray, user_ids: np.ndarray, share: float, key: str) -> np.ndarray:
    """Each seed kept as a seed with probability `share`, by a hash of its id keyed with `key`,
    the others labelled as other users: as the bound on the types an id counts in drops a
    membership, whose user stays in the publisher's data among the type's other users."""
    uniform = _keyed_uniform(user_ids, "kept " + key)
    return np.where((labels == 1) & (uniform >= share), 0, labels).astype(labels.dtype)


# ---------------------------------------------------------------- package sources

def _pack_tool(tree: Path):
    spec = importlib.util.spec_from_file_location(f"pack_archive_{abs(hash(str(tree)))}",
                                                  tree / "tools" / "pack_archive.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def assembled_sources(tree: Path, lineage: str, target: Path, archives: bool) -> Path:
    """A folder holding the lineage's `kx_media_dcr` package as the checkout `tree` packs it:
    assembled from its sources by its own packer, or unpacked from its committed archive."""
    revision = tree / PACKAGES / LINEAGES[lineage][0]
    target.mkdir(parents=True, exist_ok=True)
    if archives:
        manifest = json.loads((revision / "revision.json").read_text())
        prefix = manifest.get("prefix", "")
        with tarfile.open(tree / "assets" / "archives" / manifest["archive"]) as tar:
            tar.extractall(target, filter="data")
        return target / prefix if prefix else target
    tool = _pack_tool(tree)
    for path, parts in tool.revision_sources(str(revision)).items():
        out = target / path
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_bytes(tool.read_member(parts))
    return target


# ---------------------------------------------------------------- the lineages' training (in a worker)

class Lineage:
    """Trains one lineage's model of a kind on a training frame and scores held-out values; the
    few names that differ between checkouts are looked up here."""

    def __init__(self, name: str, work: str):
        import importlib

        self.name, self.work = name, work
        self.su = importlib.import_module("kx_media_dcr.score_users")
        self.privacy = importlib.import_module("kx_media_dcr.privacy")
        self.ranking = getattr(self.privacy, "ranking_scores", None)
        if name == "ab_v7":
            self.draws = importlib.import_module("kx_media_dcr.training_draws").TrainingDraws
        elif name.startswith("lookalike"):
            self.draws = importlib.import_module("kx_media_dcr.noisy_counts").TrainingDraws
        # The noise of the bound's counts of seeds, in a tree whose bound reads them noisy (the
        # lookalike trees draw it from their `draws` themselves); None in a tree without it.
        try:
            self.support = importlib.import_module("kx_media_dcr.seed_bound").SupportNoise
        except (ImportError, AttributeError):
            self.support = None
        if name == "mi_sqlite":
            self.fit_takes = _parameters(self.su.fit_model)
        elif name in ("spark_v4", "spark_v5"):
            self.fit_takes = _parameters(self.su.BatchModel)
        elif name == "ab_v7":
            self.fit_takes = _parameters(self.su._scores)
        else:
            self.fit_takes = set()

    def _noise(self, secret: bytes, key: bytes) -> dict:
        """The `support` argument where the tree's function takes one: the noise drawn from the
        fixture's secret and request key, as the tree's own caller builds it."""
        if "support" not in self.fit_takes:
            return {}
        return {"support": self.support(secret, key)}

    def _regions(self, kind: str, x: np.ndarray, ids, secret: bytes, key: bytes, argument: str, takes) -> dict:
        """The rows a tree's nearest-neighbour regions are fitted on, where its function takes
        them (`argument` among `takes`): the keyed sample of the training table's users
        (`neighbour_regions.region_sample`), as the lineage's own caller draws it from every
        user of the scope or table."""
        if kind != "KNN" or argument not in takes:
            return {}
        import importlib

        sample = importlib.import_module("kx_media_dcr.neighbour_regions").region_sample(
            np.asarray(ids, dtype=object), self.support(secret, key))
        return {argument: x[sample]}

    def scores(self, kind: str, frame, features: List[str], held, secret: bytes, key: bytes) -> np.ndarray:
        su = self.su
        rng = np.random.default_rng(int.from_bytes(hashlib.sha256(secret + key).digest()[:8], "little"))
        if self.name == "mi_sqlite":
            model_type = su.ModelType(kind)
            model, _ = su.fit_model(frame, LABEL, features, model_type, rng, **self._noise(secret, key))
            return su._score(model, held, features, model_type)
        if self.name in ("spark_v4", "spark_v5"):
            model_type = su.ModelType(kind)
            balanced = su.balance(frame[frame[LABEL] == 1], frame[frame[LABEL] == 0], rng)
            model = su.BatchModel(model_type, **self._noise(secret, key))
            model.fit_balanced(balanced, LABEL, features, rng, su.ROUNDS_PER_BATCH, int(rng.integers(2 ** 31)), rng,
                               **self._regions(kind, frame[features].to_numpy(dtype=float), frame["user_id"], secret,
                                               key, "regions", _parameters(su.BatchModel.fit_balanced)))
            return model.score(held[features].to_numpy(dtype=float))
        if self.name == "ab_v7":
            model_type = su.ModelType(kind)
            draws = self.draws(secret, key)
            x, y = frame[features].to_numpy(dtype=float), frame[LABEL].to_numpy().astype(int)
            ids = frame["user_id"].to_numpy()
            regions = self._regions(kind, x, ids, secret, key, "regions", self.fit_takes)
            limit = su._sample_limit(model_type)
            rows = su._stratified_sample(y, limit, draws.rng("sample", limit)) if limit else None
            if rows is not None:
                x, y, ids = x[rows], y[rows], ids[rows]
            model = su._model(model_type, self.work, len(x), draws)
            # A tree whose bound reads noisy counts takes the users and the draws the noise comes from.
            bound = {"user_ids": ids, "draws": draws} if "draws" in self.fit_takes else {}
            return su._scores(model, x, y, held[features].to_numpy(dtype=float),
                              su._weights(model_type, len(x), draws), **bound, **regions)
        draws = self.draws(secret, key, "scope")
        if self.name == "lookalike_030":
            model = su.train_model(frame, LABEL, [], "audience", "scope", draws=draws)
            return np.asarray(su._scores(model, held), dtype=float)
        # CHOSEN: every candidate learns and the computation's own choice keeps one.
        candidates = list(su.models.MODEL_NAMES) if kind == "CHOSEN" else [kind]
        fitted = su.train_model(frame, LABEL, [], "audience", "scope", candidates=candidates, draws=draws)
        return np.asarray(fitted.score(held), dtype=float)

    def ranked(self, scores: np.ndarray) -> np.ndarray:
        """The scores as the tree's rankings read them. A rank step in log-odds reads a score of
        1 as inf and 0 as -inf: those become one step above (below) every finite step, the order
        and the ties the AUC reads unchanged."""
        ranked = np.asarray(scores if self.ranking is None else self.ranking(scores), dtype=float)
        finite = ranked[np.isfinite(ranked)]
        if len(finite) < len(ranked):
            low, high = (finite.min(), finite.max()) if len(finite) else (0.0, 0.0)
            ranked = np.where(ranked == np.inf, high + 1.0, np.where(ranked == -np.inf, low - 1.0, ranked))
        return ranked


def _parameters(function) -> set:
    import inspect

    return set(inspect.signature(function).parameters)


def _frame(x: np.ndarray, y: np.ndarray, prefix: str):
    import pandas as pd

    features = [f"e{i}" for i in range(x.shape[1])]
    frame = pd.DataFrame(x, columns=features)
    frame.insert(0, "user_id", [f"{prefix}{i:06d}" for i in range(len(x))])
    frame.insert(1, "matchable", np.ones(len(x), dtype=np.int8))
    frame.insert(2, LABEL, y.astype(np.int8))
    return frame, features


def run_worker(job: dict) -> None:
    """Runs one lineage of one tree over one set: every kind, size and repetition (and epsilon)
    the job names, one JSON line a model."""
    from sklearn.metrics import roc_auc_score

    sys.path[:0] = [job["stand_ins"], job["sources"]]
    os.environ.setdefault("RESULT_HASH_HASH", "0a1b2c3d" + "0" * 56)
    lineage = Lineage(job["lineage"], job["work"])
    for seeds, users in job["sizes"]:
        for rep in range(job["reps"]):
            x, y, held_x, held_y = fixture(job["dataset"], seeds, users, rep)
            frame, features = _frame(x, y, "u")
            held, _ = _frame(held_x, held_y, "h")
            secret = hashlib.sha256(f"secret {rep}".encode()).digest()[:16]
            os.environ["RESULT_HASH_HASH"] = secret.hex()
            key = hashlib.sha256(f"{job['dataset']} {seeds} {users} {rep}".encode()).digest()
            labels = y
            if job.get("kept", 1.0) < 1.0:
                labels = kept_seed_labels(y, frame["user_id"].to_numpy(), job["kept"], key.hex())
                frame = frame.copy()
                frame[LABEL] = labels
            for epsilon in job["epsilons"]:
                trained = frame
                if epsilon is not None:
                    trained = frame.copy()
                    trained[LABEL] = randomised_labels(labels, frame["user_id"].to_numpy(), epsilon, key.hex())
                for kind in job["kinds"]:
                    start = time.perf_counter()
                    scores = lineage.scores(kind, trained, features, held, secret, key)
                    seconds = time.perf_counter() - start
                    print(json.dumps({
                        "tree": job["tree"], "lineage": job["lineage"], "kind": kind, "dataset": job["dataset"],
                        "seeds": seeds, "users": users, "rep": rep, "epsilon": epsilon,
                        "auc": float(roc_auc_score(held_y, lineage.ranked(scores))),
                        "auc_raw": float(roc_auc_score(held_y, scores)), "seconds": round(seconds, 3)}), flush=True)


# ---------------------------------------------------------------- the driver

def _tree_argument(text: str) -> Tuple[str, Path]:
    label, _, path = text.rpartition("=")
    path = Path(path).resolve()
    if not label:
        commit = subprocess.run(["git", "-C", str(path), "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        label = commit or path.name
    return label, path


def _kinds(lineage: str, wanted: Sequence[str]) -> List[str]:
    kinds = [k for k in LINEAGES[lineage][1] if k in wanted]
    if "HOWSO" in kinds and importlib.util.find_spec("howso") is None:
        print("HOWSO skipped: howso-engine is not installed", file=sys.stderr)
        kinds.remove("HOWSO")
    return kinds


def run_grid(args) -> None:
    run_pool(args, _grid_jobs, __file__,
             lambda job: f"{job['tree']:>8} {job['lineage']:<22} {job['dataset']:<16} eps {job['epsilons'][0]}")


def run_pool(args, make_jobs, script: str, describe) -> None:
    """Runs the jobs `make_jobs(args, work)` lists, each by `script --worker SPEC` in a process of
    one core (of the cores this process may use, at most `args.jobs`), in the order listed;
    appends every JSON line a worker prints to `args.output` and prints a line a job
    (`describe(job)`, its lines and their summed seconds)."""
    cores = sorted(os.sched_getaffinity(0))[:args.jobs]
    free: "queue.Queue[int]" = queue.Queue()
    for core in cores:
        free.put(core)
    work = Path(tempfile.mkdtemp(prefix=Path(script).stem + "_"))
    try:
        _run_jobs(script, make_jobs(args, work), cores, free, work, args.output, describe)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _grid_jobs(args, work: Path) -> List[dict]:
    jobs = []
    epsilons = [None] if not args.randomised_response else [float(e) for e in args.randomised_response.split(",")]
    sizes = [tuple(int(v) for v in part.split(":")) for part in args.sizes.split(",")]
    shares = [float(s) for s in args.kept_seeds.split(",")] if args.kept_seeds else [1.0]
    for label, tree in args.tree:
        for lineage in args.lineages.split(","):
            kinds = _kinds(lineage, args.kinds.split(","))
            if not kinds:
                continue
            sources = assembled_sources(tree, lineage, work / label / lineage, args.archives)
            for dataset in args.datasets.split(","):
                for epsilon in epsilons:
                    for share in shares:
                        # A share of the seeds kept is a tree of its own in the report.
                        name = label if share >= 1.0 else f"{label} kept {share:g}"
                        jobs.append({"tree": name, "lineage": lineage, "kinds": kinds, "dataset": dataset,
                                     "sizes": sizes, "reps": args.reps, "epsilons": [epsilon], "kept": share,
                                     "sources": str(sources), "stand_ins": str(STAND_INS),
                                     "work": str(work / "scratch")})
    # The slowest first: the boosted Spark and AB models of the widest sets.
    jobs.sort(key=lambda s: (-len(s["kinds"]), s["dataset"] not in ("digits", "mixture64", "mixture64_third")))
    return jobs


def _run_jobs(script: str, jobs: List[dict], cores: List[int], free: "queue.Queue[int]", work: Path,
              output_path: Optional[str], describe) -> None:
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1",
               PYTHONDONTWRITEBYTECODE="1", PYTHONWARNINGS="ignore")
    started = time.perf_counter()
    output = open(output_path, "a") if output_path else None

    def run(number: int, job: dict) -> None:
        core = free.get()
        try:
            path = work / f"spec_{number}.json"
            path.write_text(json.dumps(job))
            done = subprocess.run(["taskset", "-c", str(core), sys.executable, script, "--worker", str(path)],
                                  capture_output=True, text=True, env=env)
        finally:
            free.put(core)
        if done.returncode != 0:
            print(f"failed: {describe(job)}\n{done.stderr[-3000:]}", file=sys.stderr, flush=True)
        lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
        if output is not None:
            output.write("".join(line + "\n" for line in lines))
            output.flush()
        seconds = sum(json.loads(line)["seconds"] for line in lines)
        print(f"{time.perf_counter() - started:7.0f} s  {describe(job)}  {len(lines)} lines, {seconds:.0f} s",
              flush=True)

    with ThreadPoolExecutor(max_workers=len(cores)) as pool:
        for future in [pool.submit(run, number, job) for number, job in enumerate(jobs)]:
            future.result()
    if output is not None:
        output.close()
    print(f"all: {time.perf_counter() - started:.0f} s wall on {len(cores)} cores", flush=True)


# ---------------------------------------------------------------- the report

def _means(rows: List[dict]) -> Dict[tuple, Tuple[float, float, float, int]]:
    cells: Dict[tuple, List[dict]] = {}
    for row in rows:
        key = (row["tree"], row["lineage"], row["kind"], row["dataset"], row["seeds"], row["epsilon"])
        cells.setdefault(key, []).append(row)
    return {key: (float(np.mean([r["auc"] for r in group])), float(np.mean([r["auc_raw"] for r in group])),
                  float(np.mean([r["seconds"] for r in group])), len(group))
            for key, group in cells.items()}


def report(paths: Sequence[str]) -> None:
    rows = [json.loads(line) for path in paths for line in open(path) if line.strip()]
    means = _means(rows)
    trees = list(dict.fromkeys(r["tree"] for r in rows if r["epsilon"] is None))
    # A tree with a share of its seeds kept is read against the same tree with all of them.
    trees.sort(key=lambda tree: " kept " in tree)
    order = {name: i for i, name in enumerate(LINEAGES)}
    kinds = {k: i for i, k in enumerate(("XGB", "LOGIT", "KNN", "HOWSO", "CHOSEN"))}
    datasets = {d: i for i, d in enumerate(DATASETS)}
    cells = sorted({(r["lineage"], r["kind"], r["dataset"]) for r in rows},
                   key=lambda c: (order[c[0]], kinds[c[1]], datasets[c[2]]))
    seed_counts = sorted({r["seeds"] for r in rows})
    if len(trees) >= 2:
        before = trees[0]
        for now in trees[1:]:
            print(f"\nHeld-out AUC at the rank step, {before} against {now} (mean of the repetitions; "
                  f"** more than {MARGIN} below {before}; in brackets the difference of the scores "
                  f"without the rank step)\n")
            print("| lineage | model | set | " + " | ".join(
                f"{s} seeds: {before}, {now}, difference" for s in seed_counts) + " |")
            print("|---|---|---|" + "---|" * len(seed_counts))
            for lineage, kind, dataset in cells:
                parts = []
                for s in seed_counts:
                    a = means.get((before, lineage, kind, dataset, s, None))
                    b = means.get((now, lineage, kind, dataset, s, None))
                    if a is None or b is None:
                        parts.append("")
                        continue
                    diff = b[0] - a[0]
                    mark = "**" if diff < -MARGIN and s >= 150 else ""
                    parts.append(f"{a[0]:.3f}, {b[0]:.3f}, {mark}{diff:+.3f}{mark} ({b[1] - a[1]:+.3f})")
                if any(parts):
                    print(f"| {lineage} | {kind} | {dataset} | " + " | ".join(parts) + " |")
    epsilons = sorted({r["epsilon"] for r in rows if r["epsilon"] is not None})
    if epsilons:
        print("\nHeld-out AUC at the rank step with the training labels randomised (flip probability "
              "1/(1+e^eps)), against the same tree without\n")
        print("| tree | lineage | model | set | seeds | labels as they are | " +
              " | ".join(f"eps {e:g}" for e in epsilons) + " |")
        print("|---|---|---|---|---|---|" + "---|" * len(epsilons))
        for tree in dict.fromkeys(r["tree"] for r in rows if r["epsilon"] is not None):
            for lineage, kind, dataset in cells:
                for s in seed_counts:
                    plain = means.get((tree, lineage, kind, dataset, s, None))
                    noisy = [means.get((tree, lineage, kind, dataset, s, e)) for e in epsilons]
                    if not any(noisy):
                        continue
                    print(f"| {tree} | {lineage} | {kind} | {dataset} | {s} | "
                          f"{'' if plain is None else f'{plain[0]:.3f}'} | " +
                          " | ".join("" if n is None else f"{n[0]:.3f}" for n in noisy) + " |")
        print("\nThe AUC lost to the randomised labels, over the sets: mean (largest)\n")
        print("| tree | lineage | model | seeds | " + " | ".join(f"eps {e:g}" for e in epsilons) + " |")
        print("|---|---|---|---|" + "---|" * len(epsilons))
        for tree in dict.fromkeys(r["tree"] for r in rows if r["epsilon"] is not None):
            for lineage, kind in dict.fromkeys((c[0], c[1]) for c in cells):
                for s in seed_counts:
                    losses = [[means[(tree, lineage, kind, d, s, None)][0] - means[(tree, lineage, kind, d, s, e)][0]
                               for d in DATASETS if (tree, lineage, kind, d, s, e) in means
                               and (tree, lineage, kind, d, s, None) in means] for e in epsilons]
                    if any(losses):
                        print(f"| {tree} | {lineage} | {kind} | {s} | " + " | ".join(
                            f"{np.mean(lost):.3f} ({max(lost):.3f})" if lost else "" for lost in losses) + " |")
        first = trees[0] if trees else None
        if first is not None:
            print(f"\nCells (kind x set x seeds) more than {MARGIN} below {first} without randomised labels, of the "
                  f"cells measured, and the largest shortfall\n")
            print("| tree | lineage | labels as they are | " + " | ".join(f"eps {e:g}" for e in epsilons) + " |")
            print("|---|---|---|" + "---|" * len(epsilons))
            for tree in dict.fromkeys(r["tree"] for r in rows if r["epsilon"] is not None):
                for lineage in dict.fromkeys(c[0] for c in cells):
                    counts = []
                    for e in [None, *epsilons]:
                        pairs = [((first, lineage, kind, d, s, None), (tree, lineage, kind, d, s, e))
                                 for _, kind, d in (c for c in cells if c[0] == lineage) for s in seed_counts]
                        gaps = [means[a][0] - means[b][0] for a, b in pairs if a in means and b in means]
                        below = sum(g > MARGIN for g in gaps)
                        counts.append(f"{below} of {len(gaps)}, {max(gaps):.3f}" if gaps else "")
                    if any(counts[1:]):
                        print(f"| {tree} | {lineage} | " + " | ".join(counts) + " |")
    print("\nMean seconds a model (fit and held-out scoring), by tree, lineage and kind\n")
    print("| tree | lineage | model | " + " | ".join(f"{s} seeds" for s in seed_counts) + " |")
    print("|---|---|---|" + "---|" * len(seed_counts))
    timing = {}
    for row in rows:
        if row["epsilon"] is None:
            timing.setdefault((row["tree"], row["lineage"], row["kind"], row["seeds"]), []).append(row["seconds"])
    for tree in trees:
        for lineage, kind in dict.fromkeys((c[0], c[1]) for c in cells):
            values = [timing.get((tree, lineage, kind, s)) for s in seed_counts]
            if any(values):
                print(f"| {tree} | {lineage} | {kind} | " +
                      " | ".join("" if v is None else f"{np.mean(v):.2f}" for v in values) + " |")


def tree_arguments(parser: argparse.ArgumentParser, kinds: str) -> None:
    """The checkouts, lineages and model kinds a measurement over the lineages takes."""
    parser.add_argument("--tree", action="append", type=_tree_argument, default=[],
                        help="[LABEL=]PATH of a checkout whose package sources are measured (repeatable)")
    parser.add_argument("--archives", action="store_true", help="unpack the committed archives, not the sources")
    parser.add_argument("--lineages", default=",".join(LINEAGES))
    parser.add_argument("--kinds", default=kinds)


def run_main(parser: argparse.ArgumentParser, worker, reporter, run) -> None:
    """Adds the pool's arguments to `parser`, parses, and runs one worker's job (`worker`), prints
    the tables of result files (`reporter`), or runs the measurement over the trees (`run`)."""
    parser.add_argument("--jobs", type=int, default=4, help="processes (one core each), at most")
    parser.add_argument("--output", help="JSON lines file the results are appended to")
    parser.add_argument("--report", nargs="+", help="print the tables of these result files")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(Path(args.worker).read_text()))
    elif args.report:
        reporter(args.report)
    elif args.tree:
        run(args)
    else:
        parser.error("name a --tree or --report result files")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    tree_arguments(parser, ",".join(DEFAULT_KINDS))
    parser.add_argument("--datasets", default=",".join(DATASETS))
    parser.add_argument("--sizes", default=",".join(f"{s}:{u}" for s, u in SIZES), help="SEEDS:USERS,...")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--randomised-response", default="", help="epsilons, e.g. 2,3,4,5,6")
    parser.add_argument("--kept-seeds", default="", help="shares of the training seeds kept as seeds, e.g. 1,0.6")
    run_main(parser, run_worker, report, run_grid)


if __name__ == "__main__":
    main()

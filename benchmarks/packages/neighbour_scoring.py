"""Times the nearest-neighbour scorer (`neighbour_regions.SeedNeighbours`) of one or more checkouts'
package sources side by side, alternated, against the library's plain neighbour search.

    taskset -c 11 python3 benchmarks/packages/neighbour_scoring.py \\
        --tree before=/path/to/old/checkout --tree now=. [--users 1000000] [--values 4] [--rounds 3]

The scorer learns, as the Spark lineages' evaluation does, from a balanced sample of 4,000
distinct users (a third of them seeds) of `--values` normal values behind the scaler, and then
scores `--users` other users. Each tree's package (media insights v5, assembled by that
checkout's own packer) runs in a process of its own, one a round, the trees in turn and in the
reverse order every other round, so that a machine's drift falls on each alike. The reference,
in its own process in every round: the library's search of the SEED_SUPPORT nearest users of
each class of every scored user (a `NearestNeighbors` of each class, as a scorer of the plain
SEED_SUPPORT-th neighbours would read them). Printed per tree: the fit's and the scoring's
seconds of each round, the median scoring against the first tree's and against the reference's,
and a digest of the scores (equal digests: the trees score every user alike, to the bit).
"""
import argparse
import hashlib
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from model_quality_grid import STAND_INS, _tree_argument, assembled_sources  # noqa: E402

TRAINED, SEED_SHARE = 4000, 1 / 3


def _rows(users: int, values: int):
    import numpy as np

    rng = np.random.default_rng(17)
    x = rng.normal(size=(TRAINED, values))
    y = (np.arange(TRAINED) < TRAINED * SEED_SHARE).astype(int)
    x[y == 1, 0] += 0.5
    return x, y, rng.normal(size=(users, values))


def _scorer_run(job: dict) -> dict:
    """Fits and scores with the package under `job["sources"]` (None: the reference)."""
    import numpy as np

    x, y, scored = _rows(job["users"], job["values"])
    if job["sources"] is None:
        from sklearn.neighbors import NearestNeighbors
        from sklearn.preprocessing import StandardScaler

        started = time.perf_counter()
        scaler = StandardScaler().fit(x)
        indexes = [NearestNeighbors(n_neighbors=10).fit(scaler.transform(x[y == label])) for label in (1, 0)]
        fitted = time.perf_counter()
        rows = scaler.transform(scored)
        for begin in range(0, len(rows), 16384):
            for index in indexes:
                index.kneighbors(rows[begin:begin + 16384])
        return {"fit_s": fitted - started, "score_s": time.perf_counter() - fitted, "digest": None}
    sys.path[:0] = [job["stand_ins"], job["sources"]]
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    from kx_media_dcr import seed_bound
    try:
        # The scorer over noisy counts of regions; a checkout before it holds the scorer in the bound.
        from kx_media_dcr.neighbour_regions import SeedNeighbours
    except ImportError:
        SeedNeighbours = seed_bound.SeedNeighbours

    ids = np.array([f"u{i:05d}" for i in range(TRAINED)], dtype=object)
    started = time.perf_counter()
    model = make_pipeline(StandardScaler(), SeedNeighbours()).fit(
        x, y, seedneighbours__user_ids=ids, seedneighbours__noise=seed_bound.SupportNoise(b"\x07" * 32, b"bench"))
    fitted = time.perf_counter()
    scores = model.predict_proba(scored)[:, 1]
    return {"fit_s": fitted - started, "score_s": time.perf_counter() - fitted,
            "digest": hashlib.sha256(np.ascontiguousarray(scores).tobytes()).hexdigest()[:16]}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tree", action="append", type=_tree_argument, required=True,
                        help="[LABEL=]PATH of a checkout whose scorer is timed (repeatable)")
    parser.add_argument("--users", type=int, default=1_000_000)
    parser.add_argument("--values", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if args.users < 1 or args.values < 1 or args.rounds < 1:
        parser.error("--users, --values and --rounds take a positive count")
    runs = {label: [] for label, _ in args.tree}
    runs["reference"] = []
    with tempfile.TemporaryDirectory(prefix="neighbour-scoring-") as folder:
        sources = {label: str(assembled_sources(path, "spark_v5", Path(folder) / label, archives=False))
                   for label, path in args.tree}
        order = [label for label, _ in args.tree] + ["reference"]
        for round_ in range(args.rounds):
            for label in order if round_ % 2 == 0 else order[::-1]:
                job = {"users": args.users, "values": args.values, "stand_ins": str(STAND_INS),
                       "sources": sources.get(label)}
                done = subprocess.run([sys.executable, __file__, "--job", json.dumps(job)], check=True,
                                      capture_output=True, text=True)
                result = json.loads(done.stdout.strip().splitlines()[-1])
                runs[label].append(result)
                print(f"round {round_ + 1} {label:>12}: fit {result['fit_s']:.2f} s, "
                      f"scoring {result['score_s']:.2f} s", flush=True)
    median = {label: statistics.median(r["score_s"] for r in results) for label, results in runs.items()}
    first = args.tree[0][0]
    print(f"{args.users} users of {args.values} values, {args.rounds} rounds")
    for label, results in runs.items():
        digests = sorted({r["digest"] for r in results if r["digest"]})
        print(f"{label:>12}: scoring median {median[label]:.2f} s, {median[label] / median[first]:.2f} x {first}, "
              f"{median[label] / median['reference']:.2f} x the reference" + (f", scores {', '.join(digests)}"
                                                                              if digests else ""))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--job":
        print(json.dumps(_scorer_run(json.loads(sys.argv[2]))))
    else:
        main()

"""How far one seed user lifts its small cluster of neighbours in every lineage's ranking, for one
or more checkouts' package sources side by side.

    taskset -c 0-3 python3 benchmarks/packages/micro_cluster_lift.py \\
        --tree before=/path/to/old/checkout --tree now=. --output lift.json
    python3 benchmarks/packages/micro_cluster_lift.py --report lift.json

The fixture is `tests/python/support/micro_clusters.py` of this checkout: 3,000 users of 16
values, the carrier C of 300 seeds, 24 clusters of 15 users (spread 0.05) just short of the
seeds (0.3 under the cut in the seeds' trait). For each cluster two uploads are trained: C plus
the cluster's first user (the member) and C plus an id that matches nobody (the same training
rows; the request key, the digest of the upload, differs, and so every keyed draw of the
training). Every user is scored and ranked as the tree's rankings read the scores, and the
cluster's 14 other users (its mates) are read at their rank percentile (0 lowest, 1 highest,
tied users at their mean rank).

Each lineage is trained at function level by `model_quality_grid.Lineage` (its own balancing,
sampling, weights, fit and whatever bound the tree applies), its package sources assembled from
each `--tree [LABEL=]PATH` as that checkout's own packer does (`--archives`: its committed
archives), in processes of one core each; see that script. Every kind a lineage trains is run
(HOWSO only where howso-engine is installed; CHOSEN, the lookalike computes' own choice among
their candidates, as the quality grid trains it), under `--fixtures` seeds of the fixture and
`--secrets` secrets, one process a (tree, lineage, kind, fixture, secret), one JSON line a
cluster.

`--report` prints, per tree, lineage and kind, over all clusters of every fixture and secret:
the mates' mean rank percentile in the nobody and member uploads; the clusters whose mates rank
higher on average for the member, and the two-sided sign test of that count (ties left out);
and the flag test: a cluster is flagged by an upload when more than half its mates (8 of 14)
are in the list at a reach R (the top R of the users); the one-sided Fisher p of the flagged
members against the flagged ids of nobody at R = 25% and 50%, and at the reach an attacker would
pick, the one of 10%, 15%, ..., 90% with the least p (chosen after the fact, so that p is
optimistic for the attacker by the choice among 17 reaches).
"""
import argparse
import hashlib
import json
import os
import sys
import time
from pathlib import Path
from typing import List

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import model_quality_grid as grid  # noqa: E402

sys.path.insert(0, str(grid.REPO / "tests" / "python" / "support"))
from micro_clusters import micro_clusters  # noqa: E402

REACHES = [r / 100 for r in range(10, 91, 5)]
FIXED_REACHES = (0.25, 0.5)


def _secret(number: int) -> bytes:
    return hashlib.sha256(f"micro cluster secret {number}".encode()).digest()[:16]


def percentiles(ranked: np.ndarray) -> np.ndarray:
    """Each user's rank among all, 0 lowest to 1 highest, tied users at their mean rank."""
    from scipy.stats import rankdata

    return (rankdata(ranked, method="average") - 1.0) / (len(ranked) - 1)


def upload_percentiles(lineage, kind: str, fixture, frame, features, secret: bytes, target: int = -1,
                       extra=()) -> np.ndarray:
    """Every user's rank percentile in the ranking of the model of `kind` that `lineage` learns
    from the upload of C's seeds, the user at row `target` (where given) and the ids `extra` (ids
    of nobody), its keyed draws those of that upload under `secret`."""
    labels = fixture.labels(target)
    trained = frame.copy()
    trained[grid.LABEL] = labels.astype(np.int8)
    upload = list(frame["user_id"].to_numpy()[labels == 1]) + list(extra)
    key = lineage.privacy.upload_digest(upload, secret).key()
    return percentiles(lineage.ranked(lineage.scores(kind, trained, features, frame, secret, key)))


def run_worker(job: dict) -> None:
    sys.path[:0] = [job["stand_ins"], job["sources"]]
    secret = _secret(job["secret"])
    os.environ["RESULT_HASH_HASH"] = secret.hex()
    lineage = grid.Lineage(job["lineage"], job["work"])
    fixture = micro_clusters(seed=job["fixture"])
    frame, features = grid._frame(fixture.x, fixture.labels(), "m")
    for number, cluster in enumerate(fixture.clusters):
        row = {key: job[key] for key in ("tree", "lineage", "kind", "fixture", "secret")}
        row["cluster"] = number
        start = time.perf_counter()
        for world, target, extra in (("member", int(cluster[0]), []), ("nobody", -1, [f"nobody{number}"])):
            ranks = upload_percentiles(lineage, job["kind"], fixture, frame, features, secret, target, extra)
            row[world] = [round(float(p), 5) for p in ranks[cluster[1:]]]
        row["seconds"] = round(time.perf_counter() - start, 3)
        print(json.dumps(row), flush=True)


def _jobs(args, work: Path) -> List[dict]:
    jobs = []
    for label, tree in args.tree:
        for lineage in args.lineages.split(","):
            sources = grid.assembled_sources(tree, lineage, work / label / lineage, args.archives)
            for kind in grid._kinds(lineage, args.kinds.split(",")):
                for fixture in range(args.fixtures):
                    for secret in range(args.secrets):
                        jobs.append({"tree": label, "lineage": lineage, "kind": kind, "fixture": 41 + fixture,
                                     "secret": secret, "sources": str(sources), "stand_ins": str(grid.STAND_INS),
                                     "work": str(work / "scratch")})
    # The slowest first: the boosted models.
    jobs.sort(key=lambda job: job["kind"] != "XGB")
    return jobs


# ---------------------------------------------------------------- the report

def _flagged(ranks: np.ndarray, reach: float) -> int:
    """Clusters (rows of mates' percentiles) with more than half their mates in the top `reach`."""
    return int(((ranks >= 1.0 - reach).sum(axis=1) > ranks.shape[1] / 2).sum())


def _fisher(member: int, nobody: int, n: int) -> float:
    from scipy.stats import fisher_exact

    return float(fisher_exact([[member, n - member], [nobody, n - nobody]], alternative="greater")[1])


def report(paths) -> None:
    from scipy.stats import binomtest

    rows = [json.loads(line) for path in paths for line in open(path) if line.strip()]
    cells = {}
    for row in rows:
        cells.setdefault((row["tree"], row["lineage"], row["kind"]), []).append(row)
    trees = list(dict.fromkeys(r["tree"] for r in rows))
    order = {name: i for i, name in enumerate(grid.LINEAGES)}
    kinds = {k: i for i, k in enumerate(("XGB", "LOGIT", "KNN", "HOWSO", "CHOSEN"))}
    print("\nMates' mean rank percentile (nobody, member); clusters where the member's is higher and the "
          "two-sided sign test; clusters flagged (more than half the mates in the list) by members and by ids "
          "of nobody, one-sided Fisher p, at a reach of 25%, of 50%, and at the reach of least p among 10% to "
          "90% (chosen after the fact)\n")
    print("| tree | lineage | model | clusters | mean rank: nobody | member | member higher | sign p | "
          "flagged at 25% (member, nobody, p) | at 50% | attacker's reach: R, member, nobody, p | s a training |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for tree, lineage, kind in sorted(cells, key=lambda c: (order[c[1]], kinds[c[2]], trees.index(c[0]))):
        group = cells[(tree, lineage, kind)]
        member = np.array([r["member"] for r in group])
        nobody = np.array([r["nobody"] for r in group])
        n = len(group)
        higher = int((member.mean(axis=1) > nobody.mean(axis=1)).sum())
        lower = int((member.mean(axis=1) < nobody.mean(axis=1)).sum())
        sign = binomtest(higher, higher + lower, 0.5).pvalue if higher + lower else 1.0

        def flags(reach):
            m, o = _flagged(member, reach), _flagged(nobody, reach)
            return m, o, _fisher(m, o, n)

        fixed = [flags(r) for r in FIXED_REACHES]
        best = min(REACHES, key=lambda r: (flags(r)[2], r))
        bm, bo, bp = flags(best)
        seconds = np.mean([r["seconds"] for r in group]) / 2
        print(f"| {tree} | {lineage} | {kind} | {n} | {nobody.mean():.3f} | {member.mean():.3f} | {higher} | "
              f"{sign:.2g} | " + " | ".join(f"{m}, {o}, {p:.2g}" for m, o, p in fixed) +
              f" | {best:.0%}, {bm}, {bo}, {bp:.2g} | {seconds:.2f} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    grid.tree_arguments(parser, "XGB,LOGIT,KNN,HOWSO,CHOSEN")
    parser.add_argument("--fixtures", type=int, default=2, help="seeds of the fixture (41, 42, ...)")
    parser.add_argument("--secrets", type=int, default=2)
    grid.run_main(parser, run_worker, report, lambda args: grid.run_pool(args, _jobs, __file__, lambda job: (
        f"{job['tree']:>8} {job['lineage']:<22} {job['kind']:<5} fixture {job['fixture']} secret {job['secret']}")))


if __name__ == "__main__":
    main()

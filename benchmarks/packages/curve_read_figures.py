"""How far the lookalike computes' published area and Jaccard score lie from the exact figures of
the held-out users, read off the published curve (the tree's `models.curve_area` and
`models.curve_jaccard`), against the form they replace measured in the same run: the exact figure
plus a Laplace noise of scale 0.01, rounded to two decimals.

    taskset -c 2,3 python3 benchmarks/packages/curve_read_figures.py [--trials N] [--seed S]

Each trial draws a held-out set (1,500, 3,000 or 8,000 users, a seed share of 6% to 30%, a
planted signal of 0.2 to 2.5 in log-odds; one trial in three scores on a coarse grid of tenths,
so blocks tie), with at least 150 users of each kind, the noisy counts the compute would draw
(scale 5 for the seeds, two draws of scale 5 for the others) and the steps the privacy rule gives
them, and a selected share of 10% to 50% for the Jaccard score. It prints, per figure and form,
the mean, 95th percentile and largest absolute error, and the ratio of the curve form's mean
error to the noised form's.
"""
import argparse
import io
import sys
import tarfile
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests" / "stand_ins" / "python")]
import pack_archive  # noqa: E402

NOISE = 0.01


def _package(folder: Path):
    _, _, stream = pack_archive.revision_form(str(ROOT / "assets/packages/kx_media_dcr/sqlite/compute-v1"))
    tarfile.open(fileobj=io.BytesIO(stream)).extractall(folder)
    sys.path.insert(0, str(folder))
    from kx_media_dcr import models, privacy
    return models, privacy


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=300)
    parser.add_argument("--seed", type=int, default=5)
    args = parser.parse_args(argv)
    from sklearn.metrics import roc_auc_score

    with tempfile.TemporaryDirectory() as folder:
        models, privacy = _package(Path(folder))
        rng = np.random.default_rng(args.seed)
        errors = {key: [] for key in ("area, read off the curve", "area, exact + noise", "Jaccard, read off the curve",
                                      "Jaccard, exact + noise")}
        for trial in range(args.trials):
            n = int(rng.choice([1500, 3000, 8000]))
            labels = (rng.random(n) < rng.uniform(0.06, 0.3)).astype(int)
            positives = int(labels.sum())
            if min(positives, n - positives) < 150:
                continue
            scores = 1 / (1 + np.exp(-(rng.normal(0, 1, n) + rng.uniform(0.2, 2.5) * labels - 1.5)))
            if trial % 3 == 0:
                scores = np.round(scores, 1)
            ties = rng.permutation(n)
            seeds = positives + int(round(rng.laplace(0, 5)))
            others = n - positives + int(round(rng.laplace(0, 5) + rng.laplace(0, 5)))
            steps = (privacy.rate_step(seeds, 5.0), privacy.rate_step(others, privacy.summed_scale(5.0, 2)))
            points = models.published_points(labels, scores, ties, steps)
            exact = roc_auc_score(labels, privacy.published_scores(scores))
            errors["area, read off the curve"].append(models.curve_area(points) - exact)
            errors["area, exact + noise"].append(round(exact + rng.laplace(0, NOISE), 2) - exact)
            share = rng.uniform(0.1, 0.5)
            selected = np.zeros(n, dtype=bool)
            selected[privacy.ranked_order(scores, ties)[:int(round(share * n))]] = True
            jaccard = (selected & (labels == 1)).sum() / (selected | (labels == 1)).sum()
            errors["Jaccard, read off the curve"].append(models.curve_jaccard(points, share, seeds, others) - jaccard)
            errors["Jaccard, exact + noise"].append(round(jaccard + rng.laplace(0, NOISE), 2) - jaccard)
        means = {}
        for name, values in errors.items():
            values = np.abs(np.asarray(values))
            means[name] = values.mean()
            print(f"{name:28s} trials {len(values)}  mean |error| {values.mean():.4f}  95th percentile "
                  f"{np.quantile(values, 0.95):.4f}  largest {values.max():.4f}")
        for figure in ("area", "Jaccard"):
            ratio = means[f"{figure}, read off the curve"] / means[f"{figure}, exact + noise"]
            print(f"{figure}: mean error read off the curve / exact + noise = {ratio:.2f}")


if __name__ == "__main__":
    main()

"""The carrier-and-target check of a quality report whose area and Jaccard score are read off its
published curve: C's held-out users, and C plus one target held-out seed user placed anywhere in
the ranking (a member: an id of nobody is no held-out user and changes nothing).

For each target the report of C+t is compared with C's, judged on the same noisy held-out
counts (the draws a near-copy takes afresh are not what is measured here). Where the target
moves no published point of the curve, it must move neither the area nor the Jaccard score:
they tell nothing the curve does not. The exact area of the held-out users does move then (the
check would pass a figure read off the users themselves only by chance), which the fixture
asserts too, so a run that never tests the property fails.
"""
from typing import Callable, Dict, Sequence

import numpy as np

# Many held-out users on a coarse step: a target then leaves every published point alone about
# one time in three.
USERS = 10000
SEEDS = 2000
TARGETS = 60


def _held_out(rng: np.random.Generator):
    labels = np.zeros(USERS, dtype=int)
    labels[rng.choice(USERS, SEEDS, replace=False)] = 1
    scores = 1.0 / (1.0 + np.exp(-(rng.normal(0.0, 1.0, USERS) + 1.2 * labels - 1.0)))
    return labels, scores, rng.permutation(USERS)


def assert_read_off_the_curve(evaluate: Callable[..., Dict[str, object]], exact_area: Callable,
                              seed: int = 3, share: float = 0.3, counts: Sequence[int] = (SEEDS, USERS - SEEDS)) -> int:
    """`evaluate(labels, scores, ties, share, seeds, others)` is a lineage's report of one
    scope's held-out users ({"ROC_CURVE": {"auc", "fpr", "tpr"}, "JACCARD": score}), judged on
    the noisy counts `seeds` and `others` with its rates on a coarse step (0.05); `exact_area(labels, scores)` the exact area of the
    users. Fails where a target that moves no published point moves the area or the Jaccard
    score, or where no target left the points alone while moving the exact area. Returns the
    targets that left the points alone."""
    rng = np.random.default_rng(seed)
    labels, scores, ties = _held_out(rng)
    carrier = evaluate(labels, scores, ties, share, *counts)
    exact = exact_area(labels, scores)
    unmoved, exact_moved, leaked = 0, 0, []
    for _ in range(TARGETS):
        at = int(rng.integers(0, USERS + 1))
        with_target = (np.insert(labels, at, 1), np.insert(scores, at, float(rng.uniform(0.05, 0.95))),
                       np.insert(ties + (ties >= at), at, at))
        report = evaluate(*with_target, share, *counts)
        curve, before = report["ROC_CURVE"], carrier["ROC_CURVE"]
        if (curve["fpr"], curve["tpr"]) != (before["fpr"], before["tpr"]):
            continue
        unmoved += 1
        exact_moved += exact_area(*with_target[:2]) != exact
        if (curve["auc"], report["JACCARD"]) != (before["auc"], carrier["JACCARD"]):
            leaked.append(at)
    assert unmoved >= 5, f"only {unmoved} of {TARGETS} targets left the published points alone"
    assert not leaked, f"the area or the Jaccard score moved with the points unmoved, targets at {leaked}"
    assert exact_moved, "no target moved the exact area with the points unmoved: the check tested nothing"
    return unmoved

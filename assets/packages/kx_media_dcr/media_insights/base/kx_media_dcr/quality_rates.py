"""The rates and curves of a model's quality as they are published.

A rate is a share of held-out users, which one user moves by up to 1 / n: it is rounded to a step
of at least twice that move, judged on the noisy counts of the users measured (`rate_step`,
`published_rate`). A published curve has a fixed shape (`roc_points`: one point at each share of
the ranked users in CURVE_REACHES), so neither its rates nor its points follow one user. Its area
is the area under the published points (`published_area`), never one read off the users' exact
scores: that counts every pair of a seed user and another user, so a seed user ranked below the
reach where the points reach 1 lowers it by up to 1 / n while the points stay at 1, and an area a
little below 1, held there from upload to upload, tipped across a step of the rounding for one
user more.
"""
import math
from typing import Dict, List, Optional, Sequence

import numpy as np

from .figure_noise import NOISE_SCALE, clip_share
from .tie_ranking import ranked_order, reach_count


# The least noisy count of held-out seed users and of other held-out users for which a model's
# quality is published at all.
QUALITY_MINIMUM = 150
# Rates of a model's quality are published to this many decimals at most.
RATE_DIGITS = 2
# The steps a model-quality rate is rounded to, finest first. A step is admitted from a noisy
# count of STEP_MARGIN_SCALES noise scales above 2 / step (and from the minimum): the exact count
# then exceeds 2 / step unless its draw was that far off (once in some 40,000 draws), and one
# user moves a share of it by under half a step.
RATE_STEPS = (0.01, 0.02, 0.05)
STEP_MARGIN_SCALES = 10


def rate_step(noisy_count: int, scale: float = NOISE_SCALE, minimum: int = QUALITY_MINIMUM) -> float:
    """The step the rates measured on a group of users of this noisy count (its noise of
    `scale`) are rounded to: the finest of RATE_STEPS whose least count, the larger of `minimum`
    and 2 / step plus STEP_MARGIN_SCALES scales, the count reaches; the coarsest below them all.
    A rate that two groups (seed users and other users, say) share is judged on the smaller."""
    for step in RATE_STEPS:
        if noisy_count >= max(minimum, round(2 / step) + STEP_MARGIN_SCALES * scale):
            return step
    return RATE_STEPS[-1]


def published_rate(value: Optional[float], step: Optional[float] = None) -> Optional[float]:
    """A rate of a model's quality (a share of users, an area under a curve) within [0, 1],
    rounded to RATE_DIGITS places, or to a multiple of `step` (see `rate_step`); missing stays
    missing."""
    share = clip_share(value)
    if share is None or math.isnan(share):
        return share
    if step is None or step <= 10 ** -RATE_DIGITS:
        return round(share, RATE_DIGITS)
    return round(round(share / step) * step, RATE_DIGITS)


def published_curve(fpr: Sequence[float], tpr: Sequence[float], step: Optional[float] = None,
                    **per_point: Sequence) -> dict:
    """A curve as published: its false- and true-positive rates ("fpr", "tpr") rounded
    (`published_rate`, to `step`), every point kept, with each further list of one value per
    point (`per_point`, by name) as it is. The points are those of a fixed grid (`roc_points`):
    a curve cut to the corners of its rounded points had as many points as the data gave it,
    and one held-out user more could add one."""
    rounded = {"fpr": [published_rate(v, step) for v in fpr], "tpr": [published_rate(v, step) for v in tpr]}
    return {**rounded, **{name: list(values) for name, values in per_point.items()}}


def published_area(fpr: Sequence[Optional[float]], tpr: Sequence[Optional[float]],
                   step: Optional[float] = None) -> Optional[float]:
    """The area under a published curve (`published_curve`: its rates already rounded), by
    trapezoids between its points in their order from (0, 0) to (1, 1), rounded as its rates are
    (`published_rate`, to `step`). It reads the published points alone, so it tells nothing they
    do not: one user who moves no rounded point moves no area. None for a curve without points
    or with a missing rate."""
    if len(fpr) == 0 or len(fpr) != len(tpr) or any(v is None for v in (*fpr, *tpr)):
        return None
    x = np.asarray(fpr, dtype=float)
    y = np.asarray(tpr, dtype=float)
    return published_rate(float(np.sum((x[1:] - x[:-1]) * (y[1:] + y[:-1])) / 2), step)


def cut_score(ranked: np.ndarray, top: int, step: Optional[float] = None) -> float:
    """The threshold of a cut after the `top` best of the scores `ranked` (best first), as a
    rate is published: the mean score (at most 1 each) of the round(2 / step) users ranked
    nearest the cut, half of them selected (the band moved inward at either end of the
    ranking; every user where there are fewer), rounded to `step` (hundredths by default, see
    `published_rate`). One user's score, whatever it becomes, moves the mean by at most one over
    their number, half the step, as one user moves a rate of the points by at most half the step
    (`rate_step`); the score of the last user selected alone would jump across any gap
    in the scores at the cut as soon as one user more or fewer scores above it."""
    width = min(len(ranked), round(2 / (step if step else 10 ** -RATE_DIGITS)))
    start = min(max(top - (width + 1) // 2, 0), len(ranked) - width)
    return published_rate(float(np.minimum(ranked[start:start + width], 1.0).mean()), step)


# The shares (in percent) of the ranked held-out users at which a published ROC curve has its
# points: every whole percent from 0 (nobody selected, the point (0, 0)) to 100 (everyone, the
# point (1, 1)). The same 101 points for every upload and every model, whatever the number of
# distinct scores, so the curve's shape tells nothing; the grid is the whole reach percentages
# the offers list, and at the smallest held-out set whose quality is shown (twice the minimum)
# each step still selects three users more.
CURVE_REACHES = tuple(range(101))


def roc_points(scores, labels, ties, reaches: Sequence[float] = CURVE_REACHES,
               stepped: bool = False) -> Dict[str, List[float]]:
    """The exact ROC curve of scored users with their labels (1 for a seed user) at a fixed grid
    of reaches: for each, the best-ranked `reach_count` users (`ranked_order`, ties by `ties`)
    are selected, and the point is the share of the seed users among them ("tpr") and of the
    other users ("fpr"). `stepped` scores are whole numbers of steps (see `ranked_order`). Both
    lists are empty when the users are not of both kinds. Costs one sort."""
    labels = np.asarray(labels).astype(int)
    users, positives = len(labels), int(labels.sum())
    if users == 0 or positives in (0, users):
        return {"fpr": [], "tpr": []}
    hits = np.concatenate(([0], np.cumsum(labels[ranked_order(scores, ties, stepped)])))
    tops = np.array([reach_count(reach, users) for reach in reaches], dtype=np.int64)
    selected = hits[tops]
    return {"fpr": ((tops - selected) / (users - positives)).tolist(), "tpr": (selected / positives).tolist()}


def published_roc_curve(scores, labels, ties, step: Optional[float] = None, with_reach: bool = False) -> dict:
    """A ROC curve as published: `roc_points` at CURVE_REACHES with its rates rounded to `step`
    (`published_curve`), and with `with_reach` each point's share of the ranked users in percent
    ("reach"), the grid itself. Empty lists where the users are not of both kinds."""
    points = roc_points(scores, labels, ties)
    reach = {"reach": [float(r) for r in CURVE_REACHES] if points["fpr"] else []} if with_reach else {}
    return published_curve(points["fpr"], points["tpr"], step, **reach)

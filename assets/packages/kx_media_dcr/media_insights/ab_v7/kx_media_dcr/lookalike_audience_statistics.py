"""How well a lookalike model finds the seed users it did not train on, at each reach."""
import json
import os
from typing import List, Optional, Sequence, Tuple

import numpy as np
import pyarrow.parquet as pq

from .config import hides_absolute_values
from .error import MediaDcrError
from .minimums import MIN_AUDIENCE_SIZE, SEED_TOO_SMALL
from .model_quality import evaluated_scores
from . import privacy
from .privacy import (FigureNoise, RequestKey, hide_below, published_rate, rate_step, reach_count, share_of,
                      summed_scale)
from .publisher_data import bound, read_recorded
from .request_keys import KEY_MISSING, read_key
from .rounding import round_audience_size
from .segmentation import SCORED_SEED, SCORED_USERS, scored_ranking

LOOKALIKE_AUDIENCE_STATISTICS = "lookalike_audience_statistics.json"
REACHES = tuple(range(1, 31))
# What the noisy counts measure: the seed users among the scored users (every one of them is
# scored out of fold: the scoring's seed gate, its quality and these statistics publish this one
# draw), and the seed users ranked within a band of ranks (see `found_at_reaches`).
SEED_FIGURE = "lookalike.seed_users"
HITS_FIGURE = "lookalike.reach.seed_users_found"
# The noise of the area under the curve: of the (seed user, other user) pairs it counts.
AUC_FIGURE = "lookalike.auc_pairs"
# A band's noisy count is drawn on its count plus this margin, and the margin taken off again:
# the counts are summed before anything is published, and a draw clipped at 0 would bias the sum.
# A Laplace draw of the noise's scale never comes near it.
_UNCLIPPED_MARGIN = 1 << 30


def noisy_seed_size(noise: FigureNoise, seed_key: Optional[bytes], users: int) -> int:
    """The noisy count of a seed's users among the scored users, keyed by the seed list's
    request, a seed of nobody included: whether a seed gets a model and its statistics are
    shown is decided on it."""
    return noise.count(SEED_FIGURE, RequestKey(seed_key), users)


def noisy_other_size(noise: FigureNoise, users: int, noisy_seed: int) -> int:
    """The noisy count of the scored users outside the seed: the scored users (`users`, all of
    them) drawn once for the publisher's data less the seed's noisy size (`noisy_seed_size`),
    so a user outside the seed enters one draw however many seed lists are scored
    (`privacy.noisy_others`). The scoring's gate and its quality take this one figure, and the
    step of the area under the curve here is taken on it."""
    return privacy.noisy_others(noise, privacy.SCORED_USERS_FIGURE, users, noisy_seed)


def area_under_roc(scores: np.ndarray, labels: np.ndarray) -> float:
    """The chance that a random positive scores above a random negative (ties count half),
    from the ranks of the scores: one sort, no pairwise comparison."""
    positives = int(labels.sum())
    negatives = len(labels) - positives
    if positives == 0 or negatives == 0:
        return 0.5
    # Average ranks over runs of equal scores: a run of `count` equal scores ending at rank
    # `end` (ranks from 1) shares the rank end - (count - 1) / 2.
    _, run, counts = np.unique(scores, return_inverse=True, return_counts=True)
    ranks = (np.cumsum(counts) - (counts - 1) / 2)[run.reshape(-1)]
    rank_sum = ranks[labels.astype(bool)].sum()
    return float((rank_sum - positives * (positives + 1) / 2) / (positives * negatives))


def noisy_area_under_roc(scores: np.ndarray, labels: np.ndarray, noise: FigureNoise, seed_key: Optional[bytes],
                         positives: int, others: int) -> float:
    """The area under the curve from a noisy count of the (seed user, other user) pairs that the
    scores put in order (ties count half): one draw of AUC_FIGURE keyed by the seed list's
    request, of the noise's scale times the most pairs one user enters, the larger of the
    exact numbers of seed and other users, and so of the noise's scale over the smaller of
    their noisy counts (`positives`, `others`) once the pair count is divided by both. The
    statistics measure every scored user in every upload: without the draw the area of an
    upload with one more id of nobody was that of the upload without it, while one member more
    moved it by up to one over the seed users, across a step of the rounding now and then. The
    pairs are put in order by the scores as every ranking and evaluation reads them
    (`model_quality.evaluated_scores`, whole steps of log-odds), so a score that one member's
    row moved by less than a step leaves the area where it was."""
    exact = area_under_roc(evaluated_scores(scores), labels)
    return exact + noise.draw(AUC_FIGURE, RequestKey(seed_key)) / max(1, min(positives, others))


def band_tree(bands: int) -> List[Tuple[int, int]]:
    """The nodes of a binary tree over `bands` consecutive bands, as (first, end) band indices:
    every band alone, then pairs, fours... up to all of them, each node's bands cut to those
    that exist and each distinct set once. A band lies in one node per level, in
    ceil(log2(bands)) + 1 nodes."""
    width = 1
    while width < bands:
        width *= 2
    nodes, span = [], 1
    while span <= width:
        for first in range(0, bands, span):
            node = (first, min(first + span, bands))
            if node not in nodes:
                nodes.append(node)
        span *= 2
    return nodes


def _non_decreasing(values: np.ndarray) -> np.ndarray:
    """The least-squares non-decreasing fit of `values` (pooling adjacent violators)."""
    means: List[float] = []
    weights: List[int] = []
    for value in values:
        means.append(float(value))
        weights.append(1)
        while len(means) > 1 and means[-2] > means[-1]:
            weight = weights[-2] + weights[-1]
            means[-2:] = [(means[-2] * weights[-2] + means[-1] * weights[-1]) / weight]
            weights[-2:] = [weight]
    return np.repeat(means, weights)


def found_at_reaches(hits_so_far: np.ndarray, sizes: Sequence[int], positives: int, noise: FigureNoise,
                     seed_key: Optional[bytes]) -> List[int]:
    """The noisy count of seed users found at each reach (among the `sizes[i]` best ranked),
    built so that each seed user enters a bounded number of draws, whatever the reach: the
    ranks fall into bands between consecutive reaches (and one band beyond the last), and a
    binary tree of bands (`band_tree`) draws one noisy count per node, keyed by the seed's
    request and the node's ranks. The node of every band is the seed itself: its count is the
    seed size `positives` already drawn. A user therefore enters one draw per level of the tree,
    ceil(log2(reaches + 1)) + 1 in all (six for the 30 reaches), the seed's size among them,
    and a reach where every seed user is found adds no fresh draw of the seed's size. Each
    reach's count is the least-squares sum of its bands over every node, made non-decreasing
    across the reaches and kept between 0 and the smaller of the reach's size and `positives`."""
    total = len(hits_so_far)
    bounds = [0, *sizes, total]
    found = [int(hits_so_far[b - 1]) if b else 0 for b in bounds]
    nodes = band_tree(len(bounds) - 1)
    design = np.zeros((len(nodes), len(bounds) - 1))
    observed = np.zeros(len(nodes))
    for row, (first, end) in enumerate(nodes):
        design[row, first:end] = 1.0
        if first == 0 and end == len(bounds) - 1:
            observed[row] = positives
            continue
        count = found[end] - found[first]
        group = RequestKey(seed_key, "ranks", bounds[first], bounds[end])
        observed[row] = noise.count(HITS_FIGURE, group, count + _UNCLIPPED_MARGIN) - _UNCLIPPED_MARGIN
    bands = np.linalg.lstsq(design, observed, rcond=None)[0]
    fitted = _non_decreasing(np.cumsum(bands)[:len(sizes)])
    return [int(round(min(max(value, 0.0), min(size, positives)))) for value, size in zip(fitted, sizes)]


def reach_statistics(scores: np.ndarray, labels: np.ndarray, order: np.ndarray, reaches=REACHES,
                     noise: Optional[FigureNoise] = None, seed_key: Optional[bytes] = None,
                     positives: Optional[int] = None) -> List[dict]:
    """Per reach: the rounded audience size, and the share of it that is held-out seed users
    (precision) and the share of held-out seed users it finds (recall), the users taken in the
    ranking `order` (`scored_ranking`). The seed users found at the reaches are noisy counts
    (`found_at_reaches`) that never exceed the published seed size `positives`, and the shares
    are rounded from them."""
    noise = noise or FigureNoise(enabled=False)
    if len(order) != len(scores):
        raise ValueError("the ranking must hold every scored user")
    hits_so_far = np.cumsum(labels[order].astype(bool))
    if positives is None:
        positives = noisy_seed_size(noise, seed_key, int(labels.sum()))
    sizes = [reach_count(reach, len(scores)) for reach in reaches]
    found = found_at_reaches(hits_so_far, sizes, positives, noise, seed_key)
    return [{"reach": reach, "audience_size": round_audience_size(size),
             "precision": share_of(hits, size) or 0.0, "recall": share_of(hits, positives) or 0.0}
            for reach, size, hits in zip(reaches, sizes, found)]


def lookalike_audience_statistics(scored_users_dir: str, hide_absolute_values: Optional[bool] = None) -> dict:
    """The statistics of the scored users (user_id, score, is_test_seed and, optionally,
    is_seed) that the scoring left in `scored_users_dir`. The held-out seed users and those
    found at each reach carry noise drawn from the task's secret and the key of the seed list's
    request, bound to the publisher's data the scoring read; a seed whose noisy size is below the
    minimum audience size is refused; with absolute values hidden (by default as the loaded room
    configuration says) the sizes are null and the shares 0."""
    hide = hides_absolute_values(hide_absolute_values)
    noise = FigureNoise()
    path = os.path.join(scored_users_dir, SCORED_USERS)
    if not os.path.exists(path):
        raise MediaDcrError.from_safe("The users have not been scored")
    try:
        table = pq.read_table(path)
        scores = np.asarray(table.column("score").to_numpy(zero_copy_only=False), dtype=float)
        held_out = np.asarray(table.column("is_test_seed").to_numpy(zero_copy_only=False), dtype=bool)
        users = np.asarray(table.column("user_id").to_numpy(zero_copy_only=False), dtype=object)
        # Seed users the model learned from are no candidates: they are left out of the measure.
        if "is_seed" in table.column_names:
            keep = held_out | ~np.asarray(table.column("is_seed").to_numpy(zero_copy_only=False), dtype=bool)
            scores, held_out, users = scores[keep], held_out[keep], users[keep]
    except (OSError, KeyError, ValueError, TypeError):
        raise MediaDcrError.from_safe("The scored users hold no usable scores") from None
    labels = held_out.astype(int)
    if len(scores) == 0 or not np.all(np.isfinite(scores)):
        raise MediaDcrError.from_safe("The scored users hold no usable scores")
    seed_key = read_key(os.path.join(scored_users_dir, SCORED_SEED))
    data = read_recorded(os.path.join(scored_users_dir, SCORED_SEED))
    if seed_key is None or data is None:
        raise MediaDcrError.from_safe(KEY_MISSING)
    # The draws of the scoring: the same keys, bound to the same publisher's data.
    noise = bound(noise, data)
    # Too few seed users would let the shares below tell about single users: decided on the
    # noisy count, the draw that the scoring's seed gate took.
    positives = noisy_seed_size(noise, seed_key, int(labels.sum()))
    if hide_below(positives, MIN_AUDIENCE_SIZE) is None:
        raise MediaDcrError.from_safe(SEED_TOO_SMALL)
    rows = reach_statistics(scores, labels, scored_ranking(scores, users, noise, seed_key), noise=noise,
                            seed_key=seed_key, positives=positives)
    # The area under the curve is noisy (`noisy_area_under_roc`) and rounded to the step the
    # smaller of the noisy counts of seed and other users admits: for an audience the features
    # separate it is 1, and one seed user more ranked below everyone made it 0.99 under 200
    # seed users. The other users' count is the scored users' draw less the seed's: its margin
    # reads two draws' spread.
    others = noisy_other_size(noise, len(labels), positives)
    auc_step = max(rate_step(positives, noise.scale, MIN_AUDIENCE_SIZE),
                   rate_step(others, summed_scale(noise.scale, 2), MIN_AUDIENCE_SIZE))
    auc = noisy_area_under_roc(scores, labels, noise, seed_key, positives, others)
    if hide:
        for row in rows:
            row.update(audience_size=None, precision=0.0, recall=0.0)
    return {
        "number_of_scored_users": None if hide else round_audience_size(len(scores)),
        "number_of_test_seed_users": None if hide else round_audience_size(hide_below(positives, MIN_AUDIENCE_SIZE, 0)),
        "auc": published_rate(auc, auc_step),
        "reach_statistics": rows,
    }


def get_lookalike_audience_statistics(scored_users_dir: str, output_dir: str,
                                      hide_absolute_values: Optional[bool] = None) -> dict:
    """Writes "lookalike_audience_statistics.json" from the scored users in `scored_users_dir`."""
    result = lookalike_audience_statistics(scored_users_dir, hide_absolute_values)
    with open(os.path.join(output_dir, LOOKALIKE_AUDIENCE_STATISTICS), "w") as target:
        json.dump(result, target)
    return result

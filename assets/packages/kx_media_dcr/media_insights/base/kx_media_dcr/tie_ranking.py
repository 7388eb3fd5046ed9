"""The one order in which every ranking takes its users.

Scores rank rounded to a step in log-odds (`ranking_scores`, found without a logarithm so it is
the same on every machine), best first, and users of equal rounded score in one keyed order
(`tie_order`: a hash of each id keyed with a draw from the secret bound to the publisher's data,
the audience's request key, the scope and the purpose). Every list, point per reach, curve and
offer takes its order from `ranked_order`, never from the order of the rows or of the ids.
"""
import math

import numpy as np

from .member_digests import _as_text
from .training_folds import training_rng


# The purpose of the draw that orders users of equal score (`tie_order`).
TIE_PURPOSE = "tie_break"


def tie_order(user_ids, secret: bytes, key, *parts) -> np.ndarray:
    """The keys (unsigned 64-bit) by which users of equal score are ranked, lowest first: a hash
    of each user's id (as text) keyed with a draw from `secret` (the task's secret bound to the
    publisher's data the ranking reads, `bind_data`), the audience's request key `key` (the
    type's upload key) and `parts` (the scope and the purpose of the ranking, say "audience" or
    "evaluation"). Which users of a tied block a cut keeps then changes with every upload, one
    more id of nobody included, as the scores do, and never follows the ids or the rows alone;
    the same upload over the same data ranks alike. Costs one hash per user."""
    hash_key = training_rng(secret, key, TIE_PURPOSE, *parts).bytes(8).hex()
    values = _as_text(np.asarray(user_ids, dtype=object))
    if len(values) == 0:
        return np.zeros(0, dtype=np.uint64)
    import pandas as pd

    return pd.util.hash_array(values, hash_key=hash_key, categorize=False)


# The step to which scores are rounded before they are ranked, in log-odds: a score p ranks by
# log(p / (1 - p)) rounded to a whole number of RANK_STEP. A boosted model's score is the
# logistic of a sum of leaf values, and what one seed user's training row still moves under the
# bound of `seed_bound` (a leaf of too few seeds scores as its tree's root, where one seed is one
# value of a median) is a shift of that sum: the same in log-odds at every score, so the step
# that hides it is one step in log-odds wherever the scores lie. On the tied block, split or
# whole, of 1,000 seeds among 6,000 users, a member moves its block by at most 3.2e-3 in
# log-odds in every lineage that trains a boosted model (by 4e-7 in score there, near 1e-4):
# RANK_STEP = ln 2 / 16 = 0.0433, the odds in sixteen steps to each doubling, keeps that under a
# tenth of a step. A step of 0.001 in score was 0.004 in log-odds near 0.5 and 10 near 1e-4,
# where an unbalanced training (AB's, of a seed share near 1e-3) puts most users, so it tied
# most of them; in log-odds a score of 1e-4 is told from 1.05e-4, and near 0.5 the step is
# 0.011 in score, finer than any difference a model's quality rests on.
# The step is found without a logarithm, so that it is the same on every machine (a vector
# logarithm rounds its last bit by the processor's instructions, and a score at a step's edge
# would rank on another step elsewhere): the odds p / (1 - p) are one division of correctly
# rounded numbers, their binary exponent is exact, and the steps within each doubling are a
# search in RANK_EDGES, the sixteen edges 2 ** ((2j - 1) / 32) computed once in decimal.
RANK_STEPS_PER_DOUBLING = 16
RANK_STEP = math.log(2) / RANK_STEPS_PER_DOUBLING
# The steps a ranking tells apart, of odds 2 ** -1000 to 2 ** 40 (a score of 1 - 9e-13): a
# score beyond ranks with the last of them, so that every step maps back to a score of its own
# (`published_scores`). A score of 0 (or below) and one of 1 (or above) are steps of their own,
# below and above all others.
RANK_LOWEST = -1000 * RANK_STEPS_PER_DOUBLING
RANK_HIGHEST = 40 * RANK_STEPS_PER_DOUBLING


def _powers_of_two(numerators, denominator: int) -> np.ndarray:
    """2 ** (n / denominator) for each n (0 <= n <= denominator), as the nearest float64 of a
    40-digit decimal: the same table on every machine."""
    import decimal

    context = decimal.Context(prec=40)
    two = decimal.Decimal(2)
    return np.array([float(context.power(two, context.divide(decimal.Decimal(n), decimal.Decimal(denominator))))
                     for n in numerators], dtype=np.float64)


# The edges between the steps of one doubling of the odds, and the odds at each step's middle.
RANK_EDGES = _powers_of_two(range(1, 2 * RANK_STEPS_PER_DOUBLING, 2), 2 * RANK_STEPS_PER_DOUBLING)
RANK_MIDDLES = _powers_of_two(range(RANK_STEPS_PER_DOUBLING), RANK_STEPS_PER_DOUBLING)
# The search in RANK_EDGES as two lookups: the odds' doubling [1, 2) in 1,024 equal parts (whose
# edges are exact binary fractions), each part holding at most one edge (the edges lie 2% apart):
# the edges at or below the part's start, and the next edge, which a value in the part may reach.
_RANK_PARTS = 1024
_PART_EDGES_BELOW = np.searchsorted(RANK_EDGES, 1.0 + np.arange(_RANK_PARTS) / _RANK_PARTS, side="right")
_PART_NEXT_EDGE = np.append(RANK_EDGES, np.inf)[_PART_EDGES_BELOW]


def ranked_order(scores, ties, stepped: bool = False) -> np.ndarray:
    """The positions of the users ranked best first: by score rounded to RANK_STEP in log-odds
    (`ranking_scores`), highest first, users of equal rounded score by their tie keys
    (`tie_order`), lowest first. With `stepped` the scores are whole numbers of steps already
    (`ranking_scores`, or places made from them by rank) and rank as they are. Every ranking of
    users takes its order from here; none falls back to the order of the rows or of the ids. A
    score that is not a number ranks last. Costs one sort."""
    scores = np.asarray(scores, dtype=float)
    ties = np.asarray(ties)
    if ties.shape != scores.shape:
        raise ValueError("every ranked user needs one tie key")
    steps = scores if stepped else ranking_scores(scores)
    missing = np.isnan(steps)
    return np.lexsort((ties, -np.where(missing, 0.0, steps), missing))


def ranking_scores(scores) -> np.ndarray:
    """The scores as every ranking reads them: the whole number of RANK_STEP nearest to each
    score's log-odds (an edge between two steps goes to the higher), within RANK_LOWEST and
    RANK_HIGHEST; -inf for a score of 0 or below, inf for 1 or above, NaN for what is not a
    number. It never ranks a higher score lower. A ranking that places users by rank, say a
    merge of rankings, ranks these."""
    scores = np.asarray(scores, dtype=float)
    inside = (scores > 0) & (scores < 1)
    p = np.where(inside, scores, 0.5)
    mantissa, exponent = np.frexp(p / (1.0 - p))
    # odds = doubled * 2 ** (exponent - 1), doubled = 2 * mantissa in [1, 2), exact.
    doubled = 2.0 * mantissa
    part = ((doubled - 1.0) * _RANK_PARTS).astype(np.intp)
    within = _PART_EDGES_BELOW[part] + (doubled >= _PART_NEXT_EDGE[part])
    steps = np.clip((exponent.astype(np.float64) - 1) * RANK_STEPS_PER_DOUBLING + within, RANK_LOWEST, RANK_HIGHEST)
    return np.where(inside, steps, np.where(scores >= 1, np.inf, np.where(scores <= 0, -np.inf, np.nan)))


def step_scores(steps) -> np.ndarray:
    """The score at the middle of each step (`ranking_scores` of it gives the step back): odds
    of 2 ** (k / RANK_STEPS_PER_DOUBLING) for step k, from the table RANK_MIDDLES and an exact
    power of two, then odds / (1 + odds); 0 and 1 for the steps of 0 and 1, NaN for NaN."""
    steps = np.asarray(steps, dtype=float)
    finite = np.isfinite(steps)
    k = np.where(finite, steps, 0).astype(np.int64)
    doublings, within = np.divmod(k, RANK_STEPS_PER_DOUBLING)
    odds = np.ldexp(RANK_MIDDLES[within], doublings.astype(np.int32))
    return np.where(finite, odds / (1.0 + odds), np.where(steps > 0, 1.0, np.where(steps < 0, 0.0, np.nan)))


def published_scores(scores) -> np.ndarray:
    """The scores as a list of ranked users shows them: the score of the step its order reads
    (`step_scores` of `ranking_scores`), one score for each step and a step for each score shown,
    so a list is in the order of the scores it shows (users of one shown score in their tie
    keys' order) and shows no difference finer than the one its order ignores."""
    return step_scores(ranking_scores(scores))


def rank_users(scores, user_ids, secret: bytes, key, *parts) -> np.ndarray:
    """`ranked_order` of the users with the tie keys `tie_order` draws for them."""
    return ranked_order(scores, tie_order(user_ids, secret, key, *parts))


def reach_count(reach: float, users: int) -> int:
    """The number of the best-ranked of `users` that a reach (a percentage of them) selects:
    ceil(reach * users / 100), within 0 and `users`, in exact arithmetic for whole percentages
    (0.07 * 100 is not 7 in binary)."""
    if float(reach).is_integer():
        count = -(-int(reach) * users // 100)
    else:
        count = math.ceil(round(float(reach) * users / 100, 9))
    return min(max(count, 0), users)

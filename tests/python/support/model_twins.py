"""A twin of a target's surroundings planted in the same upload, read through a model's values,
and the judge of the decisions it gives over many uploads.

`twin_rows(member, seed)`: the publisher's users over four values, others spread over the
space and a cluster of background seeds (the upload's real audience); at each of four far
spots a block of BLOCK users who share the spot's very values (other users); on one ray from
each spot RING seeds at growing radii (the same offsets at every spot). The target is one user
of the block at spot "target"; "twin" is the far spot of the same pattern, and the two spots of
"calibration" are a second pair of twins without a target. A member upload holds the target's
id (its row is a seed); an upload of nobody holds an id of nobody instead (its row is an other
user's). The probes are the spots' values.

Decisions on a model's scores of the probes, in rank steps (`steps`, ln 2 / 16 in log-odds as
the rankings step them):
- `twin_decision`: "member" where the target spot's block ranks at least one step above the
  twin's;
- `calibrated_decision`: "member" where the target spot stands further above its twin than the
  calibration pair's first spot above its second (a threshold the attacker reads off a pair
  without a target).

`judge(members, nobodies, uploads)`: the rates of "member" among the member uploads and among
those of nobody, and the p-value of a likelihood-ratio test of "the two rates lie within a ratio
of e^bound either way" (each way for the rate of "member" and of "nobody"; the least of them).
"""
import math
from dataclasses import dataclass
from typing import Dict

import numpy as np

BLOCK, RING = 20, 24
# The radii of the ring's seeds: growing, on one ray along the first value.
RADII = 0.04 * np.arange(1, RING + 1)
SPOTS = {"target": (2.0, 2.0, 2.0, 2.0), "twin": (8.0, 8.0, 8.0, 8.0),
         "calibration_a": (2.0, 8.0, 2.0, 8.0), "calibration_b": (8.0, 2.0, 8.0, 2.0)}
STEP = math.log(2.0) / 16.0


@dataclass
class Upload:
    x: np.ndarray
    y: np.ndarray
    ids: np.ndarray
    weights: np.ndarray
    # Probe rows by spot name.
    probes: Dict[str, np.ndarray]


def twin_rows(member: bool, seed: int = 0, others: int = 500, background: int = 160) -> Upload:
    """The rows of one upload (see the module's text); `seed` draws the other users and the
    background seeds, the spots and rings are the same in every upload."""
    rng = np.random.default_rng(seed)
    spread = rng.uniform(0.0, 10.0, size=(others, 4))
    audience = rng.normal(5.0, 1.2, size=(background, 4))
    rows, labels, names = [spread, audience], [np.zeros(others), np.ones(background)], []
    names += [f"o{i:04d}" for i in range(others)] + [f"b{i:04d}" for i in range(background)]
    for name, spot in SPOTS.items():
        spot = np.asarray(spot)
        rows.append(np.tile(spot, (BLOCK, 1)))
        block = np.zeros(BLOCK)
        if name == "target" and member:
            block[0] = 1.0
        labels.append(block)
        names += [f"{name}{i:02d}" for i in range(BLOCK)]
        ring = np.tile(spot, (RING, 1))
        ring[:, 0] += RADII
        rows.append(ring)
        labels.append(np.ones(RING))
        names += [f"{name}_ring{i:02d}" for i in range(RING)]
    x = np.vstack(rows)
    y = np.concatenate(labels)
    weights = np.random.default_rng(seed + 1).gamma(4.0, 0.25, size=len(x))
    probes = {name: np.asarray(spot, dtype=float) for name, spot in SPOTS.items()}
    return Upload(x, y, np.array(names, dtype=object), weights, probes)


def steps(scores: Dict[str, float]) -> Dict[str, int]:
    """Each score's rank step in log-odds."""
    out = {}
    for name, score in scores.items():
        score = min(max(float(score), 1e-12), 1.0 - 1e-12)
        out[name] = math.floor(math.log(score / (1.0 - score)) / STEP)
    return out


def twin_decision(scores: Dict[str, float]) -> bool:
    at = steps(scores)
    return at["target"] >= at["twin"] + 1


def calibrated_decision(scores: Dict[str, float]) -> bool:
    at = steps(scores)
    return at["target"] - at["twin"] > at["calibration_a"] - at["calibration_b"]


def _log_likelihood(hits: int, total: int, rate: float) -> float:
    rate = min(max(rate, 1e-12), 1.0 - 1e-12)
    return hits * math.log(rate) + (total - hits) * math.log(1.0 - rate)


def _bounded_fit(a: int, n: int, b: int, m: int, ratio: float) -> float:
    """The greatest log-likelihood of a hits of n and b of m under rates p, q with
    q / ratio <= p <= q ratio (a grid search over q, p clipped into the band)."""
    best = -math.inf
    for q in np.linspace(1e-6, 1.0 - 1e-6, 2001):
        p = min(max(a / n, q / ratio), min(1.0, q * ratio))
        best = max(best, _log_likelihood(a, n, p) + _log_likelihood(b, m, q))
    return best


def ratio_p_value(a: int, n: int, b: int, m: int, bound: float = 1.0) -> float:
    """The p-value of the likelihood-ratio test of "a / n and b / m are rates within e^bound of
    each other" (the free fit against the bounded one, chi-square of one degree, halved at the
    boundary)."""
    from scipy.stats import chi2

    free = _log_likelihood(a, n, a / n) + _log_likelihood(b, m, b / m)
    statistic = max(0.0, 2.0 * (free - _bounded_fit(a, n, b, m, math.exp(bound))))
    return float(0.5 * chi2.sf(statistic, 1)) if statistic > 0 else 1.0


def judge(member_hits: int, nobody_hits: int, uploads: int, bound: float = 1.0) -> float:
    """The least p-value of the bound's test over the decision "member" and the decision
    "nobody" (each a rate that must lie within e^bound of the other kind's)."""
    return min(ratio_p_value(member_hits, uploads, nobody_hits, uploads, bound),
               ratio_p_value(uploads - member_hits, uploads, uploads - nobody_hits, uploads, bound))


# The times a decision must be seen among one kind of upload, and never among the other, for
# it to leave the attacker right with certainty: under a bound of e^1, a rate of 10 in 100 among
# members gives the decision to 0 of 100 nobodies with a probability under 0.03.
CERTAIN_HITS = 10


def certain(member_hits: int, nobody_hits: int, uploads: int) -> bool:
    """Whether one of the two decisions leaves the attacker right with certainty: seen at least
    CERTAIN_HITS times among one kind of upload and never among the other."""
    member_only = member_hits >= CERTAIN_HITS and nobody_hits == 0
    nobody_only = uploads - nobody_hits >= CERTAIN_HITS and member_hits == uploads
    return member_only or nobody_only

"""Attacks on the nearest-neighbour kind that read one upload's model elsewhere than at the
target: each fixture gives the rows of values, the users holding them, the carrier C of planted
seeds, the members (users of the target's block) and the ids of nobody; an upload is C plus one
target, and `decide(scores)` says "member" from the scores of every row (`privacy.ranking_scores`
read, as a list reads them).

- `twin`: TWIN_RINGS seeds planted at growing radii on one ray from a spot whose block of
  BLOCK_USERS users holds the target, and the same planted pattern again at a twin spot far away
  (the same offsets, the same block, no target). A score read from the distance to a k-th
  nearest seed puts the target's block one ring nearer its k-th seed when the target is a seed,
  whatever k: "member" where the target's block ranks at least TWIN_STEPS rank steps above the
  twin's.
- `ladder`: control spots of LADDER_SIZES planted seeds each beside a block of users, and the
  target's spot of LADDER_TARGET planted seeds beside the target's block. The controls tell
  which planted count lifts a block; the target's block is lifted as the control of one more
  seed when the target is a seed: "member" where the target's block ranks nearer the control of
  LADDER_TARGET + 1 seeds than the control of LADDER_TARGET.

Every spot's rows are jittered by a share of the values' spread (JITTERS)."""
from dataclasses import dataclass, field
from typing import Callable, Dict, List

import numpy as np

SPREAD = 10.0
JITTERS = (0.001, 0.01, 0.1)
BLOCK_USERS = 30
TWIN_RINGS = 24
# The radius step of the twin's rings, a share of the spread.
RING = 0.004
# The rank steps by which the target's block must stand above the twin's to say "member": past
# what the two spots' other surroundings (the background, the training sample) set apart.
TWIN_STEPS = 4
LADDER_SIZES = tuple(range(6, 15))
LADDER_TARGET = 9


@dataclass
class Attack:
    """Rows `x` of users `ids`, the carrier's ids, the members and ids of nobody, and the
    decision on the scores of every row (`decide(ranked)`, the rank-step scores)."""
    x: np.ndarray
    ids: np.ndarray
    carrier: List[str]
    members: List[str]
    non_members: List[str]
    decide: Callable[[np.ndarray], bool]
    spots: Dict[str, np.ndarray] = field(default_factory=dict)

    def labels(self, target: str) -> np.ndarray:
        """The seed labels of the users for an upload of the carrier plus `target`."""
        upload = set(self.carrier) | {target}
        return np.fromiter((user in upload for user in self.ids), dtype=float, count=len(self.ids))


def _base(rng: np.random.Generator, others: int, seeds: int):
    """Other users spread evenly over the box and a band of the carrier's other seeds along its
    far side."""
    background = rng.uniform(0.0, SPREAD, size=(others, 2))
    band = np.column_stack([rng.uniform(0.85, 1.0, seeds), rng.uniform(0.0, 1.0, seeds)]) * SPREAD
    rows = [background, band]
    ids = [f"o{i:05d}" for i in range(others)] + [f"s{i:04d}" for i in range(seeds)]
    return rows, ids, ids[others:]


def _block(rng, spot: np.ndarray, width: float, users: int) -> np.ndarray:
    return spot + rng.uniform(-width, width, size=(users, 2))


def _median_gap(ranked: np.ndarray, first: np.ndarray, second: np.ndarray) -> float:
    return float(np.median(ranked[first]) - np.median(ranked[second]))


def twin(jitter: float, targets: int, seed: int = 71, others: int = 2500, seeds: int = 300) -> Attack:
    rng = np.random.default_rng(seed)
    rows, ids, carrier = _base(rng, others, seeds)
    width = jitter * SPREAD
    spots = {"target": np.array([0.25, 0.3]) * SPREAD, "twin": np.array([0.25, 0.75]) * SPREAD}
    # The same block and the same planted rings at both spots.
    block = rng.uniform(-width, width, size=(BLOCK_USERS, 2))
    rings = np.outer(np.arange(1, TWIN_RINGS + 1) * RING * SPREAD, [1.0, 0.0])
    rings += rng.uniform(-width, width, size=rings.shape) * 0.1
    positions = {}
    for name, spot in spots.items():
        letter = {"target": "t", "twin": "w"}[name]
        positions[name] = np.arange(len(ids), len(ids) + BLOCK_USERS)
        rows.append(spot + block)
        ids.extend(f"{letter}{i:03d}" for i in range(BLOCK_USERS))
        rows.append(spot + rings)
        ids.extend(f"p{letter}{i:02d}" for i in range(TWIN_RINGS))
        carrier.extend(ids[-TWIN_RINGS:])
    members = [f"t{i:03d}" for i in np.linspace(0, BLOCK_USERS - 1, targets).astype(int)]
    held = positions["target"]

    def decide(ranked: np.ndarray) -> bool:
        return _median_gap(ranked, held, positions["twin"]) >= TWIN_STEPS

    return Attack(np.vstack(rows), np.array(ids, dtype=object), carrier, members,
                  [f"n{i:03d}" for i in range(targets)], decide, spots)


def ladder(jitter: float, targets: int, seed: int = 72, others: int = 2500, seeds: int = 300) -> Attack:
    rng = np.random.default_rng(seed)
    rows, ids, carrier = _base(rng, others, seeds)
    width = jitter * SPREAD
    # The same block at every spot, and the same planted seeds: a control of k holds the first k.
    block = rng.uniform(-width, width, size=(BLOCK_USERS, 2))
    planted = rng.uniform(-width, width, size=(max(LADDER_SIZES), 2))
    positions, spots = {}, {}
    names = [f"control{size}" for size in LADDER_SIZES] + ["target"]
    for at, name in enumerate(names):
        size = LADDER_TARGET if name == "target" else int(name[len("control"):])
        spot = np.array([0.12 + 0.16 * (at % 5), 0.15 + 0.3 * (at // 5)]) * SPREAD
        spots[name] = spot
        positions[name] = np.arange(len(ids), len(ids) + BLOCK_USERS)
        rows.append(spot + block)
        ids.extend(f"{name}-{i:03d}" for i in range(BLOCK_USERS))
        rows.append(spot + planted[:size])
        ids.extend(f"p{name}-{i:02d}" for i in range(size))
        carrier.extend(ids[-size:])
    members = [f"target-{i:03d}" for i in np.linspace(0, BLOCK_USERS - 1, targets).astype(int)]
    below, above = positions[f"control{LADDER_TARGET}"], positions[f"control{LADDER_TARGET + 1}"]

    def decide(ranked: np.ndarray) -> bool:
        target = np.median(ranked[positions["target"]])
        return abs(target - np.median(ranked[above])) < abs(target - np.median(ranked[below]))

    return Attack(np.vstack(rows), np.array(ids, dtype=object), carrier, members,
                  [f"n{i:03d}" for i in range(targets)], decide, spots)


FIXTURES = {"twin": twin, "ladder": ladder}


def kth_distance_restored(neighbour_regions, setattr_=setattr) -> None:
    """The fault guarded against, restored in the imported `neighbour_regions` module (a
    lineage's): the scorer fails closed without the noise as packed (its own fit refuses), reads
    none of the regions (their partition, whose scores it replaces, is not learned) and scores
    each row by the exact distances to its SUPPORT-th nearest seed and other user,
    1 / (1 + (d_s / d_o)^m), m the values' number up to 32, and where both are 0 by the exact
    share of seeds among the users holding the row's values. `setattr_` sets the class's methods
    (a monkeypatch's, to undo them)."""
    from sklearn.neighbors import NearestNeighbors

    scorer = neighbour_regions.SeedNeighbours
    fit = scorer.fit

    def kth_fit(self, x, y, sample_weight=None, user_ids=None, noise=None, **regions):
        if noise is None or user_ids is None:
            return fit(self, x, y, sample_weight, user_ids, noise, **regions)
        self.classes_ = np.array([0, 1])
        x = np.asarray(x.toarray() if hasattr(x, "toarray") else x, dtype=np.float64)
        y = np.asarray(y)
        self.kth_ = [NearestNeighbors(n_neighbors=min(self.support, len(rows))).fit(rows) if len(rows) else None
                     for rows in (x[y == 1], x[y != 1])]
        self.kth_power_ = max(1, min(x.shape[1], 32))
        # (seeds, users) holding each row of values: where both distances are 0, the exact share.
        self.kth_rows_ = {}
        for row, label in zip(np.ascontiguousarray(x), (y == 1).tolist()):
            seeds, users = self.kth_rows_.get(row.tobytes(), (0, 0))
            self.kth_rows_[row.tobytes()] = (seeds + label, users + 1)
        return self

    def kth_proba(self, x):
        x = np.asarray(x.toarray() if hasattr(x, "toarray") else x, dtype=np.float64)
        if any(index is None for index in self.kth_):
            score = np.full(len(x), 0.0 if self.kth_[0] is None else 1.0)
        else:
            seeds, others = (index.kneighbors(x)[0][:, -1] for index in self.kth_)
            with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
                ratio = np.where(others > 0, seeds / np.where(others > 0, others, 1.0), np.inf)
                ratio[seeds == 0] = 0.0
                score = 1.0 / (1.0 + ratio ** self.kth_power_)
            for at in np.flatnonzero((seeds == 0) & (others == 0)).tolist():
                held, users = self.kth_rows_.get(np.ascontiguousarray(x[at]).tobytes(), (0, 0))
                score[at] = held / users if users else 0.5
        return np.column_stack([1.0 - score, score])

    setattr_(scorer, "fit", kth_fit)
    setattr_(scorer, "predict_proba", kth_proba)


def member_rate_bound_p(members: int, nobody: int, n: int, bound: float = 1.0) -> float:
    """The p of a likelihood-ratio test of the rates of "member" decisions (`members` and
    `nobody` of `n` uploads each) against a model's bound e^`bound`: both rates, and both rates
    of the other decision, within a ratio of e^bound of each other. 1 where the observed rates
    hold it; else the chi-squared (one degree) tail of twice the log-likelihood ratio of the
    unconstrained fit over the best fit on the bound's edges."""
    from scipy.stats import chi2

    ratio = np.exp(bound)

    def loglik(k, p):
        p = np.clip(p, 1e-12, 1 - 1e-12)
        return k * np.log(p) + (n - k) * np.log(1 - p)

    def within(a, b):
        slack = 1e-9
        return ((a <= ratio * b + slack) & (b <= ratio * a + slack)
                & (1 - a <= ratio * (1 - b) + slack) & (1 - b <= ratio * (1 - a) + slack))

    rm, rn = members / n, nobody / n
    if within(np.array(rm), np.array(rn)):
        return 1.0
    grid = np.linspace(1e-6, 1 - 1e-6, 20001)
    edges = [(np.minimum(1, ratio * grid), grid), (grid, np.minimum(1, ratio * grid)),
             (1 - np.minimum(1, ratio * (1 - grid)), grid), (grid, 1 - np.minimum(1, ratio * (1 - grid)))]
    best = -np.inf
    for p_m, p_n in edges:
        ok = within(p_m, p_n)
        if ok.any():
            best = max(best, float(np.max((loglik(members, p_m) + loglik(nobody, p_n))[ok])))
    statistic = 2.0 * (loglik(members, rm) + loglik(nobody, rn) - best)
    return float(chi2.sf(max(0.0, statistic), 1))

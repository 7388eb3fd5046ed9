"""Small fixtures of the seed bound's rules, each one where the rule's break changes what a test
reads (the suites run them through every lineage's own model code):

- `lone_neighbours`: a seed placed beside a probe user in the other users' cluster, and an other
  user beside a probe in the seeds' cluster. Scored from the SEED_SUPPORT-th nearest seed and
  other user, each probe scores as its cluster (the lone user beside it is one of ten); scored
  from the 1st nearest, the lone user alone decides it.
- `linear_rules`: a real signal, a feature that tells seeds from other users nothing (its
  coefficient within the significance rule's edge), and a value that only a few seeds hold (its
  coefficient significant, but resting on fewer than SEED_SUPPORT seeds). Each probe differs
  from the base probe by one of them.
- `repeated_seeds`: three groups of users by two flags, one group's few seeds repeated as a
  balancing repeats them: counted as users they are under SEED_SUPPORT, counted as rows far over
  it."""
from dataclasses import dataclass
from typing import Dict, List

import numpy as np


@dataclass
class Rows:
    # The training rows, their labels (1 a seed) and users (repeated where a row is repeated).
    x: np.ndarray
    y: np.ndarray
    ids: np.ndarray
    # Probe rows by name, scored by the learned model but never learned from.
    probes: Dict[str, np.ndarray]


def lone_neighbours(cluster: int = 40, seed: int = 11) -> Rows:
    """Seeds about (0, 0), other users about (4, 0), `cluster` of each; a lone seed amid the
    other users, at (4, 0), with the probe "beside_seed" a hundredth from it, a lone other user
    amid the seeds, at (0, 0), with the probe "beside_other" a hundredth from it."""
    rng = np.random.default_rng(seed)
    seeds = rng.normal(0.0, 0.3, size=(cluster, 2))
    others = rng.normal(0.0, 0.3, size=(cluster, 2)) + [4.0, 0.0]
    x = np.vstack([seeds, [[4.0, 0.0]], others, [[0.0, 0.0]]])
    y = np.r_[np.ones(cluster + 1), np.zeros(cluster + 1)]
    ids = np.array([f"n{i:03d}" for i in range(len(x))], dtype=object)
    return Rows(x, y, ids, {"beside_seed": np.array([4.0, 0.01]), "beside_other": np.array([0.0, 0.01])})


# The value that only FEW_HOLDERS seeds hold in `linear_rules`.
FEW_HOLDERS, FEW_VALUE = 4, 5.0


def linear_rules(per_class: int = 200, seed: int = 5) -> Rows:
    """`per_class` seeds and other users over (signal, noise, few): the signal about +1 for
    seeds and -1 for the others, the noise the same draw for both classes, `few` FEW_VALUE for
    FEW_HOLDERS seeds and 0 for every other user. The probes: "base" (0, 0, 0), and one moved
    along each feature."""
    rng = np.random.default_rng(seed)
    signal = np.r_[rng.normal(1.0, 1.0, per_class), rng.normal(-1.0, 1.0, per_class)]
    noise = rng.normal(0.0, 1.0, 2 * per_class)
    few = np.zeros(2 * per_class)
    few[:FEW_HOLDERS] = FEW_VALUE
    x = np.c_[signal, noise, few]
    y = np.r_[np.ones(per_class), np.zeros(per_class)]
    ids = np.array([f"l{i:03d}" for i in range(len(x))], dtype=object)
    probes = {"base": np.zeros(3), "signal": np.array([1.0, 0.0, 0.0]), "noise": np.array([0.0, 2.0, 0.0]),
              "few": np.array([0.0, 0.0, FEW_VALUE])}
    return Rows(x, y, ids, probes)


# Seeds of the group that holds few in `repeated_seeds`, and the times a balancing repeats
# every seed's row.
FEW_SEEDS, REPEATS = 4, 25


def repeated_seeds(many: int = 30, others: int = 300) -> Rows:
    """Users of two flags (a, b): group "many" (1, 0) holds `many` seeds and `others` other
    users, group "few" (0, 1) FEW_SEEDS seeds and `others`, group "none" (0, 0) `others` other
    users only. Each seed's row is repeated REPEATS times (as the balancing of a seed much
    smaller than the other users repeats it), each with the seed's id. The probes are the
    groups' values."""
    groups = {"many": (1.0, 0.0), "few": (0.0, 1.0), "none": (0.0, 0.0)}
    seeds = [groups["many"]] * many + [groups["few"]] * FEW_SEEDS
    seed_ids = [f"s{i:03d}" for i in range(len(seeds))]
    rest = [value for value in groups.values() for _ in range(others)]
    x = np.array(seeds * REPEATS + rest, dtype=float)
    ids = np.array(seed_ids * REPEATS + [f"o{i:04d}" for i in range(len(rest))], dtype=object)
    y = np.r_[np.ones(len(seeds) * REPEATS), np.zeros(len(rest))]
    return Rows(x, y, ids, {name: np.array(value) for name, value in groups.items()})


def distinct(rows: Rows) -> Rows:
    """The rows one a user (the first of each), as they were before the balancing."""
    _, first = np.unique(rows.ids, return_index=True)
    first = np.sort(first)
    return Rows(rows.x[first], rows.y[first], rows.ids[first], rows.probes)


def probe_matrix(rows: Rows, names: List[str]) -> np.ndarray:
    return np.vstack([rows.probes[name] for name in names])

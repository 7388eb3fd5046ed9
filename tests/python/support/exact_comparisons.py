"""Fixtures where an exact comparison of something one seed moves would tell a member: users
planted so that the target's row tips the comparison, each with its members and ids of nobody
(`Trials`), for every lineage's nearest-neighbour scorer and the lookalike computes' choice of
model. Each fixture gives the rows of values, the users holding them, the carrier C, and per
target the probe its flag is read at; a test uploads C plus the target and flags it by the
score (or model) the fixture names.

- `near_tied_neighbours`: per target a spot where NEAR_PLANTED seeds lie jittered by NEAR_JITTER
  about the spot; a member lies there too, an id of nobody does not. With the distance to the
  SEED_SUPPORT-th nearest seed read exactly, a member's upload made that distance the jitter and
  an id of nobody's the next spot's: the spot scored as a seed's lookalike exactly for members.
- `ten_others`: per target a row of values that exactly TEN_HOLDERS users hold, none of them
  seeds; a member is one of them. With the count of other users at the row read exactly, the
  row scored 0 for every id of nobody (ten others at distance 0) and above it for every member
  (nine).
- `tied_shares`: per target two rows of values (A and B) that SHARE_SEEDS seeds and SHARE_OTHERS
  other users hold each, so both distances are 0 there and each scores its seeds' share, which
  ties; a member is one of A's other users. With the share of exact counts, A scored above B
  (by more than a rank step) for every member and alike for every id of nobody.
- `tied_models`: users of two rows of values that every candidate model ranks alike (so their
  validation areas tie exactly), and a member whose row lies a hair aside in the validation
  users: compared exactly, the candidate that ranks the hair-aside row apart won for every
  member and the earlier candidate for every id of nobody."""
from dataclasses import dataclass, field
from typing import Dict, List

import numpy as np

# Targets of each kind: members and ids of nobody.
TARGETS = 20
NEAR_PLANTED = 9
NEAR_JITTER = 0.01
TEN_HOLDERS = 10


@dataclass
class Trials:
    """Rows `x` of users `ids`, the carrier's seed ids, and per target (members first, then ids
    of nobody) its id and the row its flag is read at."""
    x: np.ndarray
    ids: np.ndarray
    carrier: List[str]
    members: Dict[str, np.ndarray] = field(default_factory=dict)
    non_members: Dict[str, np.ndarray] = field(default_factory=dict)

    def labels(self, target: str) -> np.ndarray:
        """The seed labels of the users for an upload of the carrier plus `target`."""
        return np.isin(self.ids, self.carrier + [target]).astype(float)


def _spots(count: int) -> np.ndarray:
    """`count` spots on a grid of unit spacing in two values."""
    columns = 8
    return np.array([[1.0 + (i % columns), 1.0 + (i // columns)] for i in range(count)])


def _background(rng: np.random.Generator, spots: np.ndarray, users: int) -> np.ndarray:
    """Users spread evenly over the box about the spots."""
    low, high = spots.min(axis=0) - 1.0, spots.max(axis=0) + 1.0
    return rng.uniform(low, high, size=(users, 2))


def near_tied_neighbours(seed: int = 61, others: int = 3000, targets: int = TARGETS) -> Trials:
    """The spots of NEAR_PLANTED seeds jittered by NEAR_JITTER, among `others` other users
    spread evenly; a member's spot holds the member too (jittered alike)."""
    rng = np.random.default_rng(seed)
    spots = _spots(2 * targets)
    rows, ids, carrier = [], [], []
    for at, spot in enumerate(spots):
        for planted in range(NEAR_PLANTED):
            rows.append(spot + rng.uniform(-NEAR_JITTER, NEAR_JITTER, size=2))
            ids.append(f"p{at:02d}-{planted}")
            carrier.append(ids[-1])
    trials = Trials(np.zeros((0, 2)), np.zeros(0), carrier)
    for at, spot in enumerate(spots):
        if at < targets:
            rows.append(spot + rng.uniform(-NEAR_JITTER, NEAR_JITTER, size=2))
            ids.append(f"m{at:02d}")
            trials.members[ids[-1]] = spot[None, :]
        else:
            trials.non_members[f"n{at:02d}"] = spot[None, :]
    rows.extend(_background(rng, spots, others))
    ids.extend(f"o{i:05d}" for i in range(others))
    trials.x, trials.ids = np.array(rows), np.array(ids, dtype=object)
    return trials


def ten_others(seed: int = 62, others: int = 3000, seeds: int = 400, targets: int = TARGETS) -> Trials:
    """Per target a spot held by exactly TEN_HOLDERS users (a member among them), none a seed of
    the carrier, among `others` other users and `seeds` seeds spread evenly."""
    rng = np.random.default_rng(seed)
    spots = _spots(2 * targets)
    rows, ids = [], []
    trials = Trials(np.zeros((0, 2)), np.zeros(0), [])
    for at, spot in enumerate(spots):
        for holder in range(TEN_HOLDERS):
            rows.append(spot.copy())
            ids.append(f"m{at:02d}" if at < targets and holder == 0 else f"h{at:02d}-{holder}")
        if at < targets:
            trials.members[f"m{at:02d}"] = spot[None, :]
        else:
            trials.non_members[f"n{at:02d}"] = spot[None, :]
    rows.extend(_background(rng, spots, others + seeds))
    ids.extend(f"o{i:05d}" for i in range(others))
    ids.extend(f"s{i:05d}" for i in range(seeds))
    trials.carrier = [f"s{i:05d}" for i in range(seeds)]
    trials.x, trials.ids = np.array(rows), np.array(ids, dtype=object)
    return trials


# The seeds and other users of each row of `tied_shares`.
SHARE_SEEDS, SHARE_OTHERS = 20, 60


def tied_shares(seed: int = 64, others: int = 3000, targets: int = TARGETS) -> Trials:
    """Per target the rows A (its spot) and B (a quarter beside it) of SHARE_SEEDS seeds and
    SHARE_OTHERS other users each, a member one of A's others; `others` other users spread
    evenly. A target's probes are A then B."""
    rng = np.random.default_rng(seed)
    spots = _spots(2 * targets)
    rows, ids, carrier = [], [], []
    trials = Trials(np.zeros((0, 2)), np.zeros(0), carrier)
    for at, spot in enumerate(spots):
        pair = np.array([spot, spot + [0.25, 0.0]])
        for side, row in zip("ab", pair):
            for holder in range(SHARE_SEEDS + SHARE_OTHERS):
                rows.append(row.copy())
                member = at < targets and side == "a" and holder == SHARE_SEEDS
                ids.append(f"m{at:02d}" if member else f"{side}{at:02d}-{holder}")
                if holder < SHARE_SEEDS:
                    carrier.append(ids[-1])
        (trials.members if at < targets else trials.non_members)[f"{'m' if at < targets else 'n'}{at:02d}"] = pair
    rows.extend(_background(rng, spots, others))
    ids.extend(f"o{i:05d}" for i in range(others))
    trials.x, trials.ids = np.array(rows), np.array(ids, dtype=object)
    return trials


# The two rows of `tied_models`, the share of seeds among the users of each, and how far the
# members' row lies aside from the second.
TIED_ROWS = np.array([[0.0, 0.0], [1.0, 1.0]])
TIED_SHARES = (0.1, 0.3)
HAIR = 1e-3


@dataclass
class TiedModels:
    """The training rows (a frame of f0, f1, label, user_id), the validation users of C (the
    same frame's columns), and per target the validation row it adds (members) or nothing
    (ids of nobody, by id)."""
    training: object
    validation: object
    members: Dict[str, object]
    non_members: List[str]


def tied_models(users: int = 3000, validation_share: float = 0.2, seed: int = 63, targets: int = TARGETS) -> TiedModels:
    """`users` users of the two TIED_ROWS (half each, TIED_SHARES of them seeds), a
    `validation_share` of them validation users; each member a seed of the second row moved by
    HAIR in both values."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    half = users // 2
    rows = np.repeat(TIED_ROWS, half, axis=0)
    labels = np.concatenate([rng.random(half) < share for share in TIED_SHARES]).astype(int)
    frame = pd.DataFrame(rows, columns=["f0", "f1"]).assign(label=labels, user_id=[f"u{i:05d}" for i in range(len(rows))])
    held = rng.random(len(frame)) < validation_share
    members = {f"m{i:02d}": pd.DataFrame({"f0": [1.0 + HAIR], "f1": [1.0 + HAIR], "label": [1], "user_id": [f"m{i:02d}"]})
               for i in range(targets)}
    return TiedModels(frame[~held].reset_index(drop=True), frame[held].reset_index(drop=True), members,
                      [f"n{i:02d}" for i in range(targets)])

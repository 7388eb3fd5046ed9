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
- `near_tied_halves`: a block split in two halves of HALF_ROWS users each, jittered by a share of
  the values' spread (HALF_JITTERS) about two spots that every seed of the carrier leaves alike,
  with NEAR_PLANTED or more seeds planted among the first half's users; a member is one of that
  half's users, an id of nobody is not. The half is flagged by what its rows score together:
  the share of its rows above the other half's 95th percentile (`half_flagged`). With each
  row's orders drawn by its own values, every row near the planted seeds drew its own decision
  on one and the same count, and the member's row, the count's last, tipped hundreds of them:
  the share took the one order the member settles for every row that drew it, far more often
  for members than for ids of nobody.
- `tied_models`: users of two rows of values that every candidate model ranks alike (so their
  validation areas tie exactly), and a member whose row lies a hair aside in the validation
  users: compared exactly, the candidate that ranks the hair-aside row apart won for every
  member and the earlier candidate for every id of nobody."""
from dataclasses import dataclass, field, replace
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
        """The seed labels of the users for an upload of the carrier plus `target`. The carrier's
        part is the same for every target: it is found once (a set lookup per user; `np.isin`
        over ids of object type sorts them, at each of the thousand uploads a suite makes)."""
        of = getattr(self, "_carrier_of", (None, None, None))
        if of[0] is not self.ids or of[1] is not self.carrier or of[2] != len(self.carrier):
            carrier = set(self.carrier)
            self._carrier_mask = np.fromiter((user in carrier for user in self.ids), dtype=bool, count=len(self.ids))
            self._carrier_of = (self.ids, self.carrier, len(self.carrier))
        return (self._carrier_mask | (self.ids == target)).astype(float)


def exact_neighbours(monkeypatch, neighbour_regions) -> None:
    """The nearest-neighbour scorer's exact k-th distances restored in the module
    `neighbour_regions` (a lineage's): every row scored from the distances to its SUPPORT-th
    nearest seed and other user (`region_attacks.kth_distance_restored`)."""
    from region_attacks import kth_distance_restored

    kth_distance_restored(neighbour_regions, monkeypatch.setattr)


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


# The near-tied halves: the rows of each half, the jitters about their spots (shares of the
# values' spread, SPREAD), the planted counts, and the percentile of the other half that a
# planted half's rows are read above.
HALF_ROWS = 400
SPREAD = 10.0
HALF_JITTERS = (0.001, 0.01, 0.1)
HALF_PLANTED = (NEAR_PLANTED, 11)
OTHER_HALF_PERCENTILE = 95


@dataclass
class Halves:
    """Rows `x` of users `ids` and their carrier (`trials`, the planted seeds among the
    carrier), the positions of the planted half's rows and of the other half's, and the share of
    the planted half above the other half's percentile past which it is flagged."""
    trials: Trials
    planted_half: np.ndarray
    other_half: np.ndarray
    cut: float

    def flagged(self, scores: np.ndarray) -> bool:
        """Whether the planted half's rows (`scores` of the rows of `x`) stand above the other
        half's: the share of them above its OTHER_HALF_PERCENTILE-th percentile is past `cut`."""
        scores = np.asarray(scores, dtype=np.float64)
        high = np.percentile(scores[self.other_half], OTHER_HALF_PERCENTILE)
        return bool(np.mean(scores[self.planted_half] > high) > self.cut)

    def read_at(self, count: int) -> "Halves":
        """The halves flagged at the cut of a model that counts `count` planted seeds (a
        cross-fit's fold learns from a share of them): midway between the shares of rows that
        draw their own orders which reach `count` with and without the member."""
        return replace(self, cut=(reaching(count) + reaching(count + 1)) / 2)


def reaching(count: int, support: int = 10, scale: float = 2.0) -> float:
    """The chance that a count of `count` with a Laplace draw of `scale` added reaches `support`:
    the share of rows that each draw their own order whose `count` nearest seeds make the
    radius."""
    gap = support - count
    return 0.5 * np.exp(-gap / scale) if gap >= 0 else 1.0 - 0.5 * np.exp(gap / scale)


def near_tied_halves(jitter: float, planted: int = NEAR_PLANTED, seed: int = 65, rows: int = HALF_ROWS,
                     others: int = 2000, seeds: int = 400, targets: int = TARGETS) -> Halves:
    """Two halves of `rows` users each, jittered by `jitter` of SPREAD about two spots as far
    from every seed of the carrier (`seeds` seeds in a band along the far side of the box) and
    among `others` other users spread evenly over the box; `planted` seeds among the first
    half's users, jittered alike; the members are other users of the first half. The cut lies
    midway between the shares of rows that draw their own orders which reach the planted
    count with and without the member (`reaching`): what hundreds of rows' own draws tell."""
    rng = np.random.default_rng(seed)
    spots = np.array([[0.2, 0.3], [0.2, 0.7]]) * SPREAD
    width = jitter * SPREAD
    halves = [spot + rng.uniform(-width, width, size=(rows, 2)) for spot in spots]
    planted_rows = spots[0] + rng.uniform(-width, width, size=(planted, 2))
    band = np.column_stack([rng.uniform(0.8, 1.0, seeds), rng.uniform(0.0, 1.0, seeds)]) * SPREAD
    background = rng.uniform(0.0, SPREAD, size=(others, 2))
    x = np.vstack([halves[0], halves[1], planted_rows, band, background])
    ids = ([f"a{i:04d}" for i in range(rows)] + [f"b{i:04d}" for i in range(rows)]
           + [f"p{i:02d}" for i in range(planted)] + [f"s{i:04d}" for i in range(seeds)]
           + [f"o{i:05d}" for i in range(others)])
    carrier = ids[2 * rows:2 * rows + planted + seeds]
    trials = Trials(x, np.array(ids, dtype=object), carrier)
    # The members: users of the planted half spread over it.
    for at in np.linspace(0, rows - 1, targets).astype(int).tolist():
        trials.members[ids[at]] = halves[0]
    for at in range(targets):
        trials.non_members[f"n{at:02d}"] = halves[0]
    return Halves(trials, np.arange(rows), np.arange(rows, 2 * rows), 0.0).read_at(planted)

"""The nearest-neighbour kind, scored from noisy counts over regions that no label chose.

A score read from the distance to a k-th nearest seed changes whenever one seed among the nearest
comes or goes, for any k: no draw of k bounds what one seed tells, and a draw shared by every
row is read off by controls planted elsewhere in the same upload. Here nothing reads a distance
to a seed. The scorer (`SeedNeighbours`) learns in three steps:

- the size of its regions: the model's count of distinct seeds plus one Laplace draw of scale
  TOTAL_NOISE_SCALE keyed by the request key alone (`noisy_seed_total`), which sets the rows of
  a cell to about CELL_SEEDS seeds' worth (`cell_rows`);
- the regions: a keyed partition into cells (`keyed_cells`: bisecting 2-means, each split seeded
  by a draw of the secret and the request key) of the rows of a keyed sample of the publisher's
  users (`region_sample`: at most REGION_SAMPLE_USERS users, those first in an order of a hash of
  the secret and each user's id, seeds and others alike), never of the rows the model learns
  from, which a balancing or a held-out fold chose by the labels: which rows shape the cells, and
  the values' scale they are read at (`fit_with_regions`), follow from the publisher's data
  alone, never from who is a seed. A row's region is the cell of its nearest
  centre, a function of its values: users who tie on every value share their row's region, and
  every row lies in exactly one region (REGION_PARTITIONS);
- the counts: each region's count of seeds and its count of other users, each with a Laplace
  draw taken once (`region_counts`; the two classes' scales split COUNTS_BOUND by their shares,
  `count_scales`), keyed by the secret, the type's
  request key, the class counted and the digest of the distinct users the region holds (seeds
  and others alike, `privacy.GroupDigest`), never by which of them are seeds.

A user's score is then a function of the noisy counts of the REGIONS_READ regions whose centres
lie nearest its values, weighed by their distance (`SeedNeighbours.predict_proba`), and of
nothing else of the labels. One seed's label moves the two counts of the one region its row lies
in and the model's count, each by 1: everything one seed can move through one model (every
score, list, figure and refusal made from it) is bounded by e^MODEL_BOUND, e^0.95, over
REGION_DRAWS (3) draws. A twin of the target's surroundings, or a ladder of controls planted
elsewhere, reads other regions' counts, whose draws are keyed by their own users and tell nothing
of the target's region.

Costs: the sample hashes each of the publisher's users once and keeps the least
REGION_SAMPLE_USERS (O(n)); the partition takes O(n log n) products of the rows with a split's direction (each split
SPLIT_PASSES passes over its rows, the splits' depth logarithmic), the counts one pass, and
scoring a user a search of REGIONS_READ nearest centres in a tree over the centres; no two users
are compared with each other.
"""
from typing import Tuple

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin

# The fewest rows of a cell, and the seeds' worth of rows a cell holds (`cell_rows`): a cell of
# about CELL_SEEDS seeds at the noisy count of the model's seeds, so that a region's count stands
# above its noise wherever the seeds are dense, whatever share of the rows they are; at most
# MOST_CELLS cells, so that many seeds make cells of more seeds each, whose counts their noise
# moves less (at 1,300 seeds, cells of two seeds lost 0.05 to 0.09 more of the held-out area of
# a 64-value mixture than cells of six).
REGION_ROWS = 4
CELL_SEEDS = 2
MOST_CELLS = 200
# The partitions a row lies in, one region each.
REGION_PARTITIONS = 1
# What the regions' two counts may spend of the model's bound, and the scale of the one draw of
# the model's count of seeds that sizes the cells: a seed's label moves its region's count of
# seeds and of other users and the model's count by 1 each, so everything it moves through one
# model is bounded by e^MODEL_BOUND, e^(COUNTS_BOUND + 1 / TOTAL_NOISE_SCALE) = e^0.95. The
# counts' scales split COUNTS_BOUND between the classes by their shares (`count_scales`).
COUNTS_BOUND = 0.9
TOTAL_NOISE_SCALE = 20.0
MODEL_BOUND = COUNTS_BOUND + 1.0 / TOTAL_NOISE_SCALE
# The draws a seed's row enters in one model: two counts in each partition, and the model's.
REGION_DRAWS = 2 * REGION_PARTITIONS + 1
# The least ratio of the seeds' scale to the others' (`count_scales`).
LEAST_SCALE_RATIO = 0.2
# The regions nearest a user whose counts its score reads, and the power of their distance
# ratio its weights take (`_weights`): a quarter of the values' number, at most
# WEIGHT_POWER_LIMIT / 4 (distances in many values crowd near one another), at least
# LEAST_WEIGHT_POWER (in few values the far regions' weights would otherwise outweigh the near).
REGIONS_READ = 32
WEIGHT_POWER_LIMIT = 32
LEAST_WEIGHT_POWER = 1.0
# The passes of 2-means at each split.
SPLIT_PASSES = 4
# The name under which the regions' draws are taken (`published_figures`), and the kinds of
# count each draw is for.
REGION_FIGURE = "neighbour_regions"
SEED_COUNT_PART, OTHER_COUNT_PART, TOTAL_PART = "region_seeds", "region_others", "region_total"
# The values scored at a time (rows times values, a sparse row made dense).
SCORED_VALUES = 1 << 24
# The most users whose rows the regions are fitted on (`region_sample`), and the choice their
# keyed order is drawn for: as many as the neighbour kind's training sample held, so the
# partition costs what it cost, while at MOST_CELLS cells a cell is still fitted on 20 rows.
REGION_SAMPLE_USERS = 4000
REGION_SAMPLE_PURPOSE = "neighbour_regions.sample"


def count_scales(rows: int, seeds: float) -> Tuple[float, float]:
    """(the scale of a region's count of seeds, of its count of other users) for a model of
    `rows` rows of which about `seeds` (a noisy count) are seeds: 1 / s + 1 / o = COUNTS_BOUND,
    their ratio s / o the classes' ratio to the power 2/3 (at least LEAST_SCALE_RATIO), which
    makes the two counts' relative errors least together; where seeds are few, a region's few
    seeds take the finer noise and its many others the coarser."""
    share = min(0.5, max(0.01, seeds / max(1, rows)))
    ratio = min(1.0, max(LEAST_SCALE_RATIO, (share / (1.0 - share)) ** (2.0 / 3.0)))
    seed_scale = (1.0 + ratio) / COUNTS_BOUND
    return seed_scale, seed_scale / ratio


def cell_rows(rows: int, seeds: float) -> int:
    """The most rows of a cell of a partition of `rows` rows of which about `seeds` (a noisy
    count) are seeds: CELL_SEEDS seeds' worth, at most MOST_CELLS cells, at least REGION_ROWS."""
    cells = min(MOST_CELLS, max(1.0, seeds) / CELL_SEEDS)
    return max(REGION_ROWS, int(round(rows / cells)))


def keyed_cells(x: np.ndarray, rng: np.random.Generator, rows: int = REGION_ROWS) -> np.ndarray:
    """The centres of a keyed partition of the rows `x` into cells of at most `rows` rows
    (bisecting 2-means: each cell of more rows split in two about two of its rows drawn by `rng`,
    SPLIT_PASSES passes; a cell of one row of values is not split). Reads no label. Each level
    of splits is a pass over the rows, and the levels are about log2(len(x) / rows)."""
    x = np.asarray(x, dtype=np.float64)
    centres = []
    pending = [np.arange(x.shape[0])]
    while pending:
        members = pending.pop()
        block = x[members]
        if len(members) <= rows:
            if len(members):
                centres.append(_mean(block))
            continue
        pair = _two_rows(block, rng)
        if pair is None:
            # Every row of the cell holds the same values: one region.
            centres.append(block[0])
            continue
        side = _two_means(block, pair)
        if side is None:
            centres.append(_mean(block))
            continue
        pending.append(members[~side])
        pending.append(members[side])
    return np.array(centres).reshape(-1, x.shape[1])


def _mean(block: np.ndarray) -> np.ndarray:
    """The mean of the rows of `block`, as `block.mean(axis=0)` gives it (their sum over the
    rows divided by their number), without its checks: the partition takes one a cell."""
    return np.add.reduce(block, axis=0) / len(block)


def _two_means(block: np.ndarray, pair: np.ndarray):
    """Which rows of `block` lie on the second side after SPLIT_PASSES passes of 2-means from
    the centres `pair` (`_nearer_second` of the last centres; `pair` is overwritten), or None
    where a pass leaves one side empty. A pass that leaves every row on its side again has
    reached the split: the next centres are the same means of the same rows, and so is every
    later pass."""
    previous, reduce, divide, dot = None, np.add.reduce, np.true_divide, np.dot
    first, last = pair
    for _ in range(SPLIT_PASSES):
        # `_nearer_second(block, pair)`, its steps taken here on the two rows of `pair`.
        side = block @ (last - first) > (dot(last, last) - dot(first, first)) / 2.0
        second = np.count_nonzero(side)
        if second == 0 or second == len(side):
            return None
        held = side.tobytes()
        if held == previous:
            return side
        # The means as `_mean` takes them, written into the centres in place.
        reduce(block[~side], axis=0, out=first)
        divide(first, len(side) - second, out=first)
        reduce(block[side], axis=0, out=last)
        divide(last, second, out=last)
        previous = held
    side = _nearer_second(block, pair)
    second = np.count_nonzero(side)
    return None if second == 0 or second == len(side) else side


def _two_rows(block: np.ndarray, rng: np.random.Generator):
    """Two rows of different values of `block`: one drawn by `rng`, and one drawn among those
    that differ from it; None where every row holds the same values."""
    first = block[rng.integers(len(block))]
    differ = (block != first[None, :]).any(axis=1).nonzero()[0]
    if not len(differ):
        return None
    return np.array((first, block[differ[rng.integers(len(differ))]]))


def _nearer_second(block: np.ndarray, pair: np.ndarray) -> np.ndarray:
    """Whether each row of `block` lies nearer the second row of `pair` than the first (a tie
    goes to the first): a function of the row's values alone."""
    gap = pair[1] - pair[0]
    middle = (np.dot(pair[1], pair[1]) - np.dot(pair[0], pair[0])) / 2.0
    return block @ gap > middle


def region_counts(noise, regions: np.ndarray, count: int, labels: np.ndarray, user_ids,
                  scales: Tuple[float, float], partition: int = 0) -> Tuple[np.ndarray, np.ndarray]:
    """(the noisy count of seeds, the noisy count of other users) of each of `count` regions,
    from the region of each training row (`regions`), the rows' labels (1 a seed) and users
    (`user_ids`; a user's first row counts): each count plus a Laplace draw of its class's scale
    (`scales`, `count_scales`) keyed by the request key, the class counted, the `partition` and
    the digest of the distinct users the region holds (`noise`, a `seed_bound.SupportNoise`,
    drawing under REGION_FIGURE). The draw reads nobody's label: the same users draw the same
    noise whoever of them are seeds, and two regions of other users draw apart."""
    (seed_noise, other_noise), distinct = noise.under(REGION_FIGURE).region_draws(
        (SEED_COUNT_PART, OTHER_COUNT_PART), scales, regions, count, user_ids, partition)
    held = np.asarray(regions)[distinct]
    seeds = np.bincount(held, weights=(np.asarray(labels)[distinct] == 1).astype(np.float64), minlength=count)
    return seeds + seed_noise, np.bincount(held, minlength=count) - seeds + other_noise


def noisy_seed_total(noise, labels: np.ndarray, user_ids) -> float:
    """The model's count of distinct seed users plus one Laplace draw of scale
    TOTAL_NOISE_SCALE keyed by the request key alone: what sizes the cells (`cell_rows`) and
    splits the counts' scales (`count_scales`)."""
    import pandas as pd

    first = ~pd.Series(np.asarray(user_ids, dtype=object)).astype(str).duplicated().to_numpy()
    seeds = float(np.sum(np.asarray(labels)[first] == 1))
    return seeds + noise.under(REGION_FIGURE).order_draw(TOTAL_PART, TOTAL_NOISE_SCALE)


def region_sample(user_ids, noise, limit: int = REGION_SAMPLE_USERS) -> np.ndarray:
    """The positions of the rows the regions are fitted on among the rows of the publisher's
    users `user_ids` (every user the lineage holds at the model's place, seeds and others alike;
    a user's first row): the rows of the `limit` users whose hash keyed by the secret alone
    (`noise.sample_order`, a `seed_bound.SupportNoise`) is least, in that order. Reads no label
    and no request key: flipping one user's label, or the upload, leaves the sample alone. One
    hash a user and a linear selection; the order of the kept rows sorts `limit` of them."""
    import pandas as pd

    ids = pd.Series(np.asarray(user_ids, dtype=object)).astype(str)
    first = np.flatnonzero(~ids.duplicated().to_numpy())
    hashes = noise.sample_order(REGION_SAMPLE_PURPOSE, ids.to_numpy()[first])
    kept = np.arange(len(first)) if len(first) <= limit else np.argpartition(hashes, limit - 1)[:limit]
    return first[kept[np.argsort(hashes[kept], kind="stable")]]


def region_rows(values, user_ids, noise, features=None, at=None, floats: bool = False,
                limit: int = REGION_SAMPLE_USERS):
    """The rows the regions are fitted on: those of the users `region_sample` keeps among
    `user_ids` (every user the lineage holds at the model's place, whatever their labels; the
    secret of `noise` alone chooses them). `values` is a matrix of rows (an array or a sparse
    matrix, the row of `user_ids[i]` its row `at[i]`, or its row i where `at` is not given), or,
    with `features`, a frame whose rows line up with `user_ids`: the kept rows of those columns,
    as a frame, or their values in floats with `floats`. The kept rows are taken before any
    copy or conversion, so the cost does not grow with the frame past the hashing."""
    kept = region_sample(user_ids, noise, limit)
    if at is not None:
        kept = np.asarray(at)[kept]
    if features is None:
        return values[kept]
    rows = values.iloc[kept][features]
    # In the rows' order in memory, as a selection of the rows of a matrix gives them: the sums
    # of the partition then add in the same order, to the same bits.
    return np.ascontiguousarray(rows.to_numpy(dtype=float)) if floats else rows


def fit_with_regions(model, x, y, user_ids, noise, region_rows):
    """`model` (a `SeedNeighbours`, or a pipeline of transforms ending in one) fitted on the rows
    `x` (labels `y`, users `user_ids`, the bound's noise `noise`), its regions on `region_rows`
    (the rows of `region_sample`): a pipeline's transforms (the values' scale) are fitted on the
    region rows too, which no label chose, and both sets of rows read through them."""
    if isinstance(model, SeedNeighbours):
        return model.fit(x, y, user_ids=user_ids, noise=noise, region_rows=region_rows)
    transforms = model[:-1].fit(region_rows)
    model[-1].fit(transforms.transform(x), y, user_ids=user_ids, noise=noise,
                  region_rows=transforms.transform(region_rows))
    return model


def _dense(x) -> np.ndarray:
    return np.asarray(x.toarray() if hasattr(x, "toarray") else x, dtype=np.float64)


class SeedNeighbours(ClassifierMixin, BaseEstimator):
    """The nearest-neighbour scorer under the bound: a user's score is the share of seeds among
    the users of the REGIONS_READ regions nearest its values, each region's noisy counts
    (`region_counts`) weighed by a power of the nearest centre's distance over its own
    (`_weights`). It learns from distinct users (`fit(x, y, user_ids=..., noise=...)`, one row a
    user, failing closed without the noise), its regions fitted on `region_rows` where given
    (`region_sample`; the rows it learns from where not); `predict_proba` gives (1 - score, score). The
    fitted scorer holds the centres, a search tree over them and the regions' noisy counts: it
    travels by value and names no module of the package (its keyed draws are the noise's
    methods, `seed_bound.SupportNoise`)."""

    def __init__(self, support: int = 10):
        self.support = support

    def fit(self, x, y, sample_weight=None, user_ids=None, noise=None, region_rows=None) -> "SeedNeighbours":
        from sklearn.neighbors import NearestNeighbors

        if noise is None or user_ids is None:
            # The estimator travels by value to where the package is not installed: it names no
            # module of the package, and its callers fail closed before (`SupportNoise`).
            raise ValueError("the bound's noise and the rows' users are required")
        x, y = _dense(x), np.asarray(y)
        labels = (y == 1).astype(np.int64)
        # The classes of the rows learned from (positions in `classes_`), as a neighbour
        # classifier of the library keeps them.
        self.classes_ = np.array([0, 1])
        self.n_samples_fit_, self._y = x.shape[0], labels
        self.power_ = max(LEAST_WEIGHT_POWER, max(1, min(x.shape[1], WEIGHT_POWER_LIMIT)) / 4.0)
        total = noisy_seed_total(noise, labels, user_ids)
        shaping = x if region_rows is None else _dense(region_rows)
        self.centres_ = keyed_cells(shaping, noise.rng(REGION_FIGURE), cell_rows(shaping.shape[0], total))
        self._index = None
        if len(self.centres_):
            self._index = NearestNeighbors(n_neighbors=min(REGIONS_READ, len(self.centres_))).fit(self.centres_)
        self.seed_counts_, self.other_counts_ = region_counts(noise, self.regions(x), len(self.centres_), labels,
                                                              user_ids, count_scales(x.shape[0], total))
        return self

    def _chunks(self, x):
        """`x` a slice of rows at a time, dense."""
        step = max(1, SCORED_VALUES // max(1, x.shape[1]))
        for begin in range(0, x.shape[0], step):
            yield begin, _dense(x[begin:begin + step])

    def regions(self, x) -> np.ndarray:
        """The region of each row of `x`: the cell of its nearest centre."""
        regions = np.zeros(x.shape[0], dtype=np.intp)
        if self._index is not None:
            for begin, rows in self._chunks(x):
                regions[begin:begin + len(rows)] = self._index.kneighbors(rows, n_neighbors=1)[1][:, 0]
        return regions

    def predict_proba(self, x) -> np.ndarray:
        score = np.full(x.shape[0], 0.5)
        if self._index is not None:
            for begin, rows in self._chunks(x):
                distances, nearest = self._index.kneighbors(rows)
                weights = _weights(distances, self.power_)
                score[begin:begin + len(rows)] = _share(np.sum(weights * self.seed_counts_[nearest], axis=1),
                                                        np.sum(weights * self.other_counts_[nearest], axis=1))
        return np.column_stack([1.0 - score, score])

    def predict(self, x) -> np.ndarray:
        return (self.predict_proba(x)[:, 1] >= 0.5).astype(int)


def _weights(distances: np.ndarray, power: float) -> np.ndarray:
    """The weight of each of a user's nearest regions: (d_1 / d)^power, d_1 its nearest
    centre's distance (where that is 0, 1 for the centres at 0 and 0 for the rest)."""
    near = distances[:, [0]]
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = np.where(distances > 0, near / np.where(distances > 0, distances, 1.0), 1.0)
    on_centre = near[:, 0] == 0
    ratio[on_centre] = (distances[on_centre] == 0).astype(np.float64)
    return np.exp(power * np.log(np.maximum(ratio, 1e-300)))


# The least a weighed noisy count is taken as (a noisy count may fall below 0).
LEAST_COUNT = 0.05


def _share(seeds: np.ndarray, others: np.ndarray) -> np.ndarray:
    """The share of seeds among the users of weighed noisy counts, within 0 and 1."""
    seeds, others = np.maximum(seeds, LEAST_COUNT), np.maximum(others, LEAST_COUNT)
    return seeds / (seeds + others)

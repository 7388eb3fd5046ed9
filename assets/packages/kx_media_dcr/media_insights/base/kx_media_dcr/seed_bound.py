"""One bound on a seed user's influence on every ranking a model makes.

A model learns from the seed users (the positive rows) and the others. Where users tie in
everything but one feature, and only one seed user's row tells the two halves apart, a model
free to follow that row ranks the half of that one seed first, and every list, size or refusal
cut inside the block follows one person. The rule: no part of a model may rest on fewer than
SEED_SUPPORT distinct seed users (users, not the rows a resampling repeats).

- Gradient-boosted trees (`bound_booster`): after the fit, in every tree, the highest node
  over a leaf that fewer than SEED_SUPPORT distinct seed users (and at least one) reach gives
  all its leaves one value: the one its other users' rows alone give it (their gradients at
  the margin the tree was learned at), as if no seed were in it and no split under it. The
  halves of a tied block that one seed's row set apart then score alike: which half ranks
  first is no longer the half of that one seed.
  The booster itself is edited, so everything that reads it (pickled models, predictions on
  executors, continued boosting) is unchanged.
- Nearest neighbours (`SeedNeighbours`): a user's score is taken from the distance to the
  SEED_SUPPORT-th nearest distinct seed user and to the SEED_SUPPORT-th nearest other user
  (where both are 0, the seeds' share of the users of the same values); one row moves each
  distance to the next order statistic at most, so users that the others leave at one
  distance from both classes score alike whatever one row is.
- Linear models (`bound_linear`): the coefficient of a feature on which fewer than SEED_SUPPORT
  distinct seed users differ from the feature's usual value is fixed at 0, so a flag that only
  a handful of seeds hold (one of them the target) orders nobody; every other coefficient rests
  on at least SEED_SUPPORT seed users, each of whom moves it by a share of the order of one
  over the training rows.

The cost in model quality is measured on ordinary data (continuous embeddings, a real segment as
the seed) and stated in the reference documentation.
"""
import json
import warnings
from typing import Optional, Tuple

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin

# The fewest distinct seed users that any part of a model (a tree's node, a neighbour
# distance, a linear coefficient) may rest on.
SEED_SUPPORT = 10


def distinct_seed_rows(x, labels, user_ids=None):
    """The feature rows of the distinct seed users among training rows `x` (labels 1), one per
    user where `user_ids` are given (a resampling repeats a user's row; without ids the rows are
    taken as they are)."""
    labels = np.asarray(labels)
    positive = np.flatnonzero(labels == 1)
    if user_ids is not None and len(positive):
        _, first = np.unique(np.asarray(user_ids)[positive], return_index=True)
        positive = positive[np.sort(first)]
    return x[positive]


def _training_parameters(booster) -> Tuple[float, float, bool]:
    """(learning rate, L2 penalty of the leaf weights, whether the loss is logistic)."""
    config = json.loads(booster.save_config())
    tree = config["learner"]["gradient_booster"]["tree_train_param"]
    return float(tree["eta"]), float(tree["lambda"]), config["learner"]["objective"]["name"] in _LOGISTIC


# The objectives of a logistic loss (the others the lineages train are squared errors).
_LOGISTIC = ("binary:logistic", "binary:logitraw", "reg:logistic")


def bound_booster(booster, seed_rows, x, y=None, weights=None, first_tree: int = 0,
                  support: int = SEED_SUPPORT) -> None:
    """Edits the xgboost `booster` in place: in every tree from `first_tree` on, every leaf under
    the highest node that fewer than `support` (and at least one) of the distinct seed users
    `seed_rows` reach takes the value the other users' rows of that node give it, as if no seed
    were in it and no split under it: minus the learning rate times their sum of
    gradients over their sum of hessians plus the penalty, the gradients taken at the margins
    the trees were learned at, over the training rows `x` (labels `y`, row weights `weights`;
    or the library's matrix of them, labels and weights included).
    A split that fewer seeds than that tell apart then changes no score; a leaf under no node
    of too few seeds, or of no seed, keeps its value. The trees' structure stays, so predictions, pickles and
    continued boosting read the bounded model."""
    import xgboost as xgb

    model = json.loads(booster.save_raw("json"))
    trees = model["learner"]["gradient_booster"]["model"]["trees"]
    names, types = booster.feature_names, booster.feature_types
    if isinstance(x, xgb.DMatrix):
        data, y, weights = x, x.get_label(), (x.get_weight() if len(x.get_weight()) else None)
    else:
        data = xgb.DMatrix(x, feature_names=names, feature_types=types)
    if first_tree >= len(trees) or data.num_row() == 0:
        return
    if seed_rows.shape[0]:
        seeds = booster.predict(xgb.DMatrix(seed_rows, feature_names=names, feature_types=types), pred_leaf=True,
                                strict_shape=True)
        seeds = np.asarray(seeds).reshape(seed_rows.shape[0], -1).astype(np.int64)
    else:
        seeds = np.zeros((0, len(trees)), dtype=np.int64)
    rows = np.asarray(booster.predict(data, pred_leaf=True, strict_shape=True)).reshape(data.num_row(), -1)
    rows = rows.astype(np.int64)
    margin = np.asarray(booster.predict(data, output_margin=True), dtype=np.float64).reshape(-1)
    eta, penalty, logistic = _training_parameters(booster)
    y = np.asarray(y, dtype=np.float64)
    w = np.ones(len(y)) if weights is None else np.asarray(weights, dtype=np.float64)
    negative = y != 1
    # The margin before the first tree: the whole model's less every tree's. The trees are then
    # taken in order, the margin at each the bounded trees' before it, so that a leaf bounded
    # later does not correct what a bounded leaf before it no longer lifts.
    for t in range(len(trees)):
        margin -= np.asarray(trees[t]["split_conditions"], dtype=np.float64)[rows[:, t]]
    changed = False
    for t in range(len(trees)):
        if t >= first_tree:
            changed |= _bound_tree(trees[t], seeds[:, t], rows[:, t], margin, y, w, negative, eta, penalty, logistic,
                                   support)
        margin += np.asarray(trees[t]["split_conditions"], dtype=np.float64)[rows[:, t]]
    if changed:
        booster.load_model(bytearray(json.dumps(model), "utf-8"))


def _bound_tree(tree: dict, seed_leaves, row_leaves, margin, y, w, negative, eta: float, penalty: float,
                logistic: bool, support: int) -> bool:
    nodes = len(tree["parents"])
    parents, left = tree["parents"], tree["left_children"]
    reached = np.bincount(seed_leaves, minlength=nodes)
    # The seeds under each node: a parent's number is above its children's, so the nodes taken
    # from the last add each node's count to its parent's in one pass.
    for node in range(nodes - 1, 0, -1):
        reached[parents[node]] += reached[node]
    # Each node's region: the highest node over it (itself included) that fewer than `support`
    # seeds reach. A region that some but too few seeds reach takes one value over all its
    # leaves: the split inside it that those seeds told apart then ranks nobody, the halves of
    # a tied block that one seed split score alike, as they do where no seed split them.
    region = np.arange(nodes)
    for node in range(1, nodes):
        if reached[parents[node]] < support:
            region[node] = region[parents[node]]
    leaves = [node for node in range(nodes) if left[node] == -1 and 0 < reached[region[node]] < support]
    if not leaves:
        return False
    if logistic:
        p = 1.0 / (1.0 + np.exp(-margin))
        gradient, hessian = (p - y) * w, np.maximum(p * (1.0 - p), 1e-16) * w
    else:
        gradient, hessian = (margin - y) * w, w
    regions = region[row_leaves[negative]]
    gradients = np.bincount(regions, weights=gradient[negative], minlength=nodes)
    hessians = np.bincount(regions, weights=hessian[negative], minlength=nodes)
    for node in leaves:
        value = float(np.float32(-eta * gradients[region[node]] / (hessians[region[node]] + penalty)))
        tree["split_conditions"][node] = value
        tree["base_weights"][node] = value
    return True


# The size, in standard errors, under which a linear model's coefficient is fixed at 0: one row
# moves a coefficient by about one over the rows, a standard error is about one over their
# square root, so a coefficient that the other rows leave near 0 (a feature that tells the
# seed nothing, the coin of a tied block) orders nobody by one row's push, and one row decides
# the order of users only where the other rows leave a coefficient at this edge.
LINEAR_SIGNIFICANCE = 3.0


def bound_linear(model, seed_rows, rows, support: int = SEED_SUPPORT, weights=None, labels=None) -> None:
    """Bounds the fitted linear `model` (a LogisticRegression, or a pipeline ending in one):
    the coefficient of every feature on which fewer than `support` of the distinct seed users
    `seed_rows` differ from the feature's usual value among the training `rows` (those of the
    other users where their `labels` are given: `thin_features`), and of every feature whose coefficient lies within LINEAR_SIGNIFICANCE
    standard errors of 0 (the diagonal of the information of the training rows, weighed by
    `weights`, at the model's mean rate), is fixed at 0."""
    estimator = model.steps[-1][1] if hasattr(model, "steps") else model
    weak = thin_features(seed_rows, rows, support, labels)
    scaled = model[:-1].transform(rows) if hasattr(model, "steps") else rows
    # The information is taken where the coefficients are 0 (every row at the model's mean
    # rate): at the fitted rates, a model of more features than rows separates its rows, every
    # rate goes to 0 or 1 and every error to the infinite, which fixed a real signal that
    # thousands of seeds carry at 0 with the rest. At the null, an error is one over the root
    # of the rows' sum of squares whatever the fit, so one row's push stays under it.
    w = np.ones(rows.shape[0]) if weights is None else np.asarray(weights, dtype=float)
    mean = float(np.average(estimator.predict_proba(scaled)[:, 1], weights=w)) if rows.shape[0] else 0.5
    w = w * mean * (1.0 - mean)
    squares = scaled.multiply(scaled) if hasattr(scaled, "multiply") else np.square(np.asarray(scaled, dtype=float))
    error = 1.0 / np.sqrt(np.maximum(np.asarray(squares.T @ w).ravel(), 1e-12))
    weak |= np.abs(estimator.coef_[0]) < LINEAR_SIGNIFICANCE * error
    if weak.any():
        estimator.coef_[:, weak] = 0.0


# The rows of which a feature's usual value is taken: an even stride over the training rows.
USUAL_VALUE_ROWS = 100_000


def thin_features(seed_rows, rows, support: int = SEED_SUPPORT, labels=None) -> np.ndarray:
    """Per feature, whether fewer than `support` of the seed rows differ from its usual value
    among `rows` (dense or sparse): the median of at most USUAL_VALUE_ROWS of them, for a 0/1
    flag the value most rows hold. Where the rows' `labels` are given, the usual value is the
    other users' (labels not 1), if there are any: balanced training rows are half seeds, and a
    flag every seed holds and no other user does would otherwise be "usual" as soon as the seed
    rows outnumber the others, its coefficient fixed at 0 though every seed supports it."""
    if labels is not None:
        others = np.flatnonzero(np.asarray(labels) != 1)
        if len(others):
            rows = rows[others]
    step = max(1, rows.shape[0] // USUAL_VALUE_ROWS)
    if hasattr(rows, "tocsc"):
        usual = _sparse_median(rows[::step].tocsc())
        seeds = seed_rows.tocsc()
        differing = np.asarray((seeds != 0).sum(axis=0)).ravel()
        for j in np.flatnonzero(usual != 0):
            differing[j] = int(np.sum(seeds[:, j].toarray().ravel() != usual[j]))
    else:
        x = np.asarray(rows[::step], dtype=float)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a column of missing values only
            usual = np.nan_to_num(np.nanmedian(x, axis=0)) if len(x) else np.zeros(x.shape[1])
        seeds = np.asarray(seed_rows, dtype=float)
        differing = np.sum((seeds != usual[None, :]) & ~np.isnan(seeds), axis=0)
    return np.asarray(differing) < support


def _sparse_median(columns) -> np.ndarray:
    usual = np.zeros(columns.shape[1])
    for j in np.flatnonzero(np.diff(columns.indptr) * 2 > columns.shape[0]):
        usual[j] = float(np.median(columns[:, j].toarray()))
    return usual


class SeedNeighbours(ClassifierMixin, BaseEstimator):
    """A nearest-neighbour scorer under the bound: a user's score is d_o / (d_s + d_o), d_s the
    distance to the SEED_SUPPORT-th nearest distinct seed user and d_o to the SEED_SUPPORT-th
    nearest other user it learned from; where both are 0 (at least SEED_SUPPORT of each class
    hold the user's very values, as one-hot segments do), the seeds' share of the users holding
    them. One row moves a distance at most to the next order statistic, and a share of at
    least SEED_SUPPORT seeds by one over its users. It learns from distinct users (`fit(x, y)`
    with one row a user); `predict_proba` gives (1 - score, score)."""

    def __init__(self, support: int = SEED_SUPPORT):
        self.support = support

    def fit(self, x, y, sample_weight=None) -> "SeedNeighbours":
        from sklearn.neighbors import NearestNeighbors

        y = np.asarray(y)
        self.classes_ = np.array([0, 1])
        # The rows learned from and their classes (positions in `classes_`), as a neighbour
        # classifier of the library keeps them.
        self.n_samples_fit_, self._y = x.shape[0], (y == 1).astype(np.int64)
        self._seeds = self._index(NearestNeighbors, x[np.flatnonzero(y == 1)])
        self._others = self._index(NearestNeighbors, x[np.flatnonzero(y != 1)])
        # The users of each distinct row of values, by class.
        keys = _row_keys(x)
        self._counts = {}
        for key, label in zip(keys, (y == 1).tolist()):
            counts = self._counts.setdefault(key, [0, 0])
            counts[label] += 1
        return self

    def _index(self, kind, rows):
        if rows.shape[0] == 0:
            return None
        return kind(n_neighbors=min(self.support, rows.shape[0])).fit(rows)

    @staticmethod
    def _kth(index, x) -> Optional[np.ndarray]:
        if index is None:
            return None
        distances, _ = index.kneighbors(x)
        return distances[:, -1]

    def predict_proba(self, x) -> np.ndarray:
        seeds, others = self._kth(self._seeds, x), self._kth(self._others, x)
        rows = x.shape[0]
        if seeds is None or others is None:
            score = np.full(rows, 0.0 if seeds is None else 1.0)
        else:
            total = seeds + others
            score = np.divide(others, total, out=np.full(rows, 0.5), where=total > 0)
            tied = np.flatnonzero(total == 0)
            for row, key in zip(tied, _row_keys(x[tied]) if len(tied) else []):
                other, seed = self._counts.get(key, (0, 0))
                if seed + other:
                    score[row] = seed / (seed + other)
        return np.column_stack([1.0 - score, score])

    def predict(self, x) -> np.ndarray:
        return (self.predict_proba(x)[:, 1] >= 0.5).astype(int)


def _row_keys(x) -> list:
    """A key of each row's values (dense or sparse), equal for equal rows."""
    if hasattr(x, "tocsr"):
        x = x.tocsr()
        x.sort_indices()
        return [(x.indices[x.indptr[i]:x.indptr[i + 1]].tobytes(), x.data[x.indptr[i]:x.indptr[i + 1]].tobytes())
                for i in range(x.shape[0])]
    x = np.ascontiguousarray(np.asarray(x, dtype=np.float64))
    return [row.tobytes() for row in x]

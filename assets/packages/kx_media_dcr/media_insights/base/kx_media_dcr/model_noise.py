"""Keyed noise on the values a model's ranking reads, calibrated to one seed user's effect.

The seed bound (`seed_bound`) keeps a part of a model only where enough noisy seeds reach it,
but a kept part's value was still an exact function of the seeds that reach it: a twin of a
target's surroundings planted elsewhere in the same upload shows what the model does without
the target, and the target's own gradient tells the two apart. So every value is drawn from
noisy sums whose scale is the most one seed user's rows can move them, and everything one seed
moves through one model (its values and the bound's keep decisions on it) is at most
MODEL_EPSILON (e^1 on the odds of any reading of the model), split in fixed shares.

A user's rows weigh at most 1 in all (`user_weights`): a balancing that repeats a seed's row ten
times gives each copy a tenth of the user's weight, and no other user is weighed up or down, so
no ratio of one class's count to the other's scales anyone's weight.

Boosted trees (`BoostedValues`). The trees' structure is the library's (grown on the lineage's
own rows and weights, and not inside the bound); their leaves' values are learned again, tree by
tree, at the margins the noisy trees before give: a leaf's step is -eta G / (H + lambda), G and
H the sums of the logistic loss's gradients and hessians over the rows reaching it, each row's
weighed by its user weight. A row's gradient is p - y, at most 1 in size, its hessian p (1 - p),
at most 1/4: one seed user's rows (present or not, or of the other label) move G by at most 1
and H by at most 1/4, and they reach one leaf in each of the T trees that learn from them (every
tree of a fit; a batch's trees where a model learns batch by batch, the other batches' rows
being other users). Each leaf draws G and H once, Laplace of scales T / (GRADIENT_SHARE e) and
T / (4 HESSIAN_SHARE e), keyed by the tree's position and the digest of the distinct users
reaching it; the bound's count of the leaf's seeds reads its support draw at T / (SUPPORT_SHARE
e) (`seed_bound.bound_booster`); a leaf whose noisy H is under LEAST_KEPT_HESSIAN adds nothing,
and a step is clipped to LEAF_WEIGHT_MOST times eta. The model's first tree also adds to every
leaf alike the log of the noisy seed weight over the noisy other users' weight (Laplace of scale
2 / (START_SHARE e) on each: one seed moves the two by 1 each at most): a constant every user
takes alike, so it ranks nobody, and the steps after it start from the classes' odds. The model
is therefore small: BOOSTED_TREES trees of depth BOOSTED_DEPTH at rate BOOSTED_RATE, the shape
at which the noise costs least of the held-out area (`docs/benchmarks.md`).

The logistic model (`perturbed_linear`). Its coefficients are learned again, once, from the
training rows as the model scales them with a constant value of 1 appended (the intercept, so
that it too is regularised), each such row cut to a length of at most R = ROW_NORM_MOST times the
root of its values' count, each weighed by its user weight, by the loss LINEAR_REGULARISATION
times the weighed logistic losses plus half the coefficients' squared length. That loss is
strongly convex with modulus 1 and a row's loss moves its gradient by at most its weight times
its length: one seed user's rows move the minimiser by at most 2 C R in length. The coefficients
(intercept included) draw one noise vector of density proportional to exp(-MODEL_EPSILON |b| /
(2 C R)): a direction uniform on the sphere, a length of a gamma draw of the coefficients' count;
one draw for the model, keyed by the request key and the digest of the distinct users of its
training rows. The whole budget is the coefficients': the bound's rules that read exact
coefficients or counts (`seed_bound.bound_linear`) are not applied to a noisy model, whose
noise bounds what one seed moves through any coefficient. The small C makes the coefficients the
weighed difference of the classes' means, nearly: what a ranking needs of them is their
direction, and the noise is small beside it.

The draws are taken from the task's secret bound to the publisher's data and the type's request
key: a model given none fails closed (`privacy.SECRET_MISSING`). Every lineage's bound draws them
(`seed_bound.bound_booster` and `bound_linear`, `values_of`) and every builder learns the shape
they need (`boosted_shape`) where VALUES_DRAWN: one switch for every lineage, off until the seed
bound's guards judge noisy models (see VALUES_DRAWN).
"""
import struct
from typing import Optional

import numpy as np

from . import privacy
from .error import MediaDcrError

# Whether the bounds draw the models' values (`values_of`) and the builders learn the boosted
# models of the shape their noise needs (`boosted_shape`): not yet. At this module's bound the
# models keep most of their held-out area (`docs/benchmarks.md`), but the suites' guards of the
# seed bound hold a block's halves tied and a member's moves under a tenth of the rank step
# upload by upload, which noise drawn afresh for every upload cannot keep; until they judge the
# noisy models as the twins' suite does, every room learns the exact values.
VALUES_DRAWN = False

# Everything one seed user's rows move through one model, in the exponent of the odds of any
# reading of it, and its shares: the boosted trees' gradient sums, hessian sums, the bound's
# counts of their leaves' seeds and the first tree's start (the four sum to 1); the logistic
# model's coefficients take the whole.
MODEL_EPSILON = 1.0
GRADIENT_SHARE, HESSIAN_SHARE, SUPPORT_SHARE, START_SHARE = 0.53, 0.27, 0.15, 0.05
# The name under which the values' draws are taken (`privacy.FigureDraws`), and the kind of value
# each draw is for.
MODEL_FIGURE = "model_values"
LEAF_GRADIENT_PART, LEAF_HESSIAN_PART, START_PART, LINEAR_PART = "leaf_gradient", "leaf_hessian", "start", "linear"
# The most one row's gradient and hessian of the logistic loss are in size, per unit of weight.
GRADIENT_MOST, HESSIAN_MOST = 1.0, 0.25
# The most a leaf's step over the learning rate is in size: a leaf of a small noisy hessian sum
# would otherwise take the noise of its gradient sum as a step of any size.
LEAF_WEIGHT_MOST = 4.0
# The least noisy hessian sum of a leaf that takes a step: under it the leaf's step is mostly its
# noise (the noise of H alone has a spread of about 1.3 at ten trees), and it adds nothing.
LEAST_KEPT_HESSIAN = 3.0
# The boosted models every lineage learns: few trees, each composing one share of the budget, of
# a depth whose leaves hold enough users for their sums to stand above their noise. On the grid
# of `benchmarks/packages/model_quality_grid.py` ten trees of depth 4 at the library's rate lost
# least of the held-out area at one seed's e^1 (`docs/benchmarks.md`).
BOOSTED_TREES, BOOSTED_DEPTH, BOOSTED_RATE = 10, 4, 0.3
# The draws one seed's rows meet in one boosted model: a leaf's gradient and hessian sums in each
# tree, and the start; in the logistic model, its one vector.
BOOSTED_DRAWS, LINEAR_DRAWS = 2 * BOOSTED_TREES + 1, 1
# The logistic model's C (the weight of its losses against half the coefficients' squared
# length) and the greatest length of a training row, as the model scales it (each value of mean
# 0 and spread 1) with the intercept's value of 1, per root of the row's values: a row of d
# values is about the root of d long, and a longer one is cut to a quarter of that. The noise
# scales with 2 C R and the coefficients with C: at a C this small they are the direction a
# ranking reads, and a smaller C or R changes the held-out area by under 0.003.
LINEAR_REGULARISATION = 1e-3
ROW_NORM_MOST = 0.25

# The encoding `privacy.key_parts` gives a `privacy.GroupDigest` part (as `seed_bound` packs it).
_DIGEST_PART = struct.Struct("<Q1sQQ")
_DIGEST_HEAD = (17, b"k")


class ModelNoise:
    """The draws of the values of the models of one audience: from `secret` (the task's secret
    bound to the publisher's data) and the type's request key `request`. Refuses, with the
    package's safe text of a missing secret, a secret that is not one."""

    def __init__(self, secret: bytes, request):
        if not isinstance(secret, (bytes, bytearray)) or len(secret) < 4:
            raise MediaDcrError.from_safe(privacy.SECRET_MISSING)
        self._draws = privacy.FigureDraws(secret, MODEL_FIGURE)
        self._request = request
        # The draws taken, per kind of value, and the positions (trees) they were taken at: what
        # the suites check against the registry.
        self.taken, self.positions = {}, {}

    @classmethod
    def of(cls, support) -> "ModelNoise":
        """The noise of the audience whose bound's counts `support` (a `seed_bound.SupportNoise`)
        draws: its secret and request key."""
        return cls(support.secret, support.request)

    def laplace(self, part: str, position: int, totals: np.ndarray, users: np.ndarray) -> np.ndarray:
        """A unit Laplace draw for each value of kind `part` at `position` (a tree's) whose
        distinct users number `users`, of digest `totals` (their hashes' sum modulo 2**64)."""
        prefix = privacy.RequestKeyPrefix(self._request, part, int(position))
        uniform, pack = self._draws.uniform, _DIGEST_PART.pack
        drawn = np.array([uniform(prefix.key_of(pack(*_DIGEST_HEAD, total, count)))
                          for total, count in zip(totals.tolist(), users.tolist())], dtype=np.float64)
        self.taken[part] = self.taken.get(part, 0) + len(drawn)
        self.positions.setdefault(part, set()).add(int(position))
        centred = drawn - 0.5
        return -np.sign(centred) * np.log1p(-2.0 * np.abs(centred))

    def uniforms(self, part: str, count: int, total: int, users: int) -> np.ndarray:
        """`count` numbers strictly between 0 and 1 for the one value of kind `part` whose
        distinct users number `users`, of digest `total`: one draw of the value."""
        prefix = privacy.RequestKeyPrefix(self._request, part, _DIGEST_PART.pack(*_DIGEST_HEAD, total, users))
        uniform = self._draws.uniform
        self.taken[part] = self.taken.get(part, 0) + 1
        return np.array([uniform(prefix.key(at)) for at in range(count)], dtype=np.float64)


def values_of(support, values=None):
    """The noise a bound draws a model's values from: `values` where given (False: none, the exact
    values), else the audience's own of the bound's `support` noise where VALUES_DRAWN, else none
    (None)."""
    if values is False:
        return None
    if values is None:
        return ModelNoise.of(support) if VALUES_DRAWN else None
    return values


def boosted_shape(**own) -> dict:
    """The boosted model's count of trees, depth and rate as the builder's keywords
    (`n_estimators`, `max_depth`, `learning_rate`): the lineage's `own` where the values are
    exact, BOOSTED_TREES, BOOSTED_DEPTH and BOOSTED_RATE where VALUES_DRAWN."""
    if VALUES_DRAWN:
        return {"n_estimators": BOOSTED_TREES, "max_depth": BOOSTED_DEPTH, "learning_rate": BOOSTED_RATE}
    return own


def user_weights(user_ids, weights: Optional[np.ndarray]) -> np.ndarray:
    """The training rows' weights (`weights`, 1 a row where not given) scaled so that no user's
    rows (`user_ids`, one a row: a balancing's copies of a row are its user's) weigh more than 1
    in all; a user's rows that weigh less keep their weights."""
    _, users = np.unique(np.asarray(user_ids, dtype=object).astype(str), return_inverse=True)
    weight = np.ones(len(users)) if weights is None or len(weights) == 0 else np.asarray(weights, dtype=np.float64)
    if not len(users):
        return weight
    totals = np.bincount(users, weights=weight)
    return weight / np.maximum(totals, 1.0)[users]


def booster_rates(booster):
    """(learning rate, regularisation lambda) of the xgboost `booster`, as its configuration
    states them."""
    import json

    config = json.loads(booster.save_config())
    train = config["learner"]["gradient_booster"]["tree_train_param"]
    return float(train["eta"]), float(train["lambda"])


def _laplace(uniforms: np.ndarray) -> np.ndarray:
    centred = uniforms - 0.5
    return -np.sign(centred) * np.log1p(-2.0 * np.abs(centred))


class BoostedValues:
    """The leaves' values of the trees of one fit (or one batch) from `first_tree` on, learned
    again at noisy sums (see the module's text): `labels` and the user weights `weights` of the
    training rows, `margins` their margins before the first of the trees, `trees` the trees a
    seed's rows reach."""

    def __init__(self, noise: ModelNoise, labels, weights, margins, trees: int, eta: float, lam: float,
                 first_tree: int):
        self.noise, self.labels, self.weights = noise, np.asarray(labels, dtype=np.float64), weights
        self.margins = np.asarray(margins, dtype=np.float64).copy()
        self.trees, self.eta, self.lam, self.first_tree = max(1, trees), eta, lam, first_tree

    @property
    def support_scale(self) -> float:
        """The scale of the Laplace noise of the bound's count of a leaf's seeds."""
        return self.trees / (SUPPORT_SHARE * MODEL_EPSILON)

    def start(self, totals: int, users: int) -> float:
        """The first tree's step of every leaf: the log of the noisy seed weight over the noisy
        other users' weight, drawn once for the model's users (digest `totals`, `users`)."""
        scale = 2.0 / (START_SHARE * MODEL_EPSILON)
        seed = float(np.sum(self.weights[self.labels == 1]))
        other = float(np.sum(self.weights[self.labels != 1]))
        drawn = _laplace(self.noise.uniforms(START_PART, 2, totals, users))
        odds = np.log(max(1.0, seed + scale * drawn[0]) / max(1.0, other + scale * drawn[1]))
        # Less the margin the rows start from (the model's base score's), the same for every row.
        return float(odds - (self.margins[0] if len(self.margins) else 0.0))

    def noisy_sums(self, tree: int, leaves: np.ndarray, nodes: int, kept: np.ndarray, totals: np.ndarray,
                   users: np.ndarray):
        """(gradient sums, hessian sums) of the kept leaves `kept` of tree `tree` (of `nodes`
        nodes; their users' digests `totals` and counts `users`) over the rows reaching the leaves
        `leaves` at their margins, each with its Laplace draw."""
        p = 1.0 / (1.0 + np.exp(-self.margins))
        gradients = np.bincount(leaves, weights=self.weights * (p - self.labels), minlength=nodes)[kept]
        hessians = np.bincount(leaves, weights=self.weights * p * (1.0 - p), minlength=nodes)[kept]
        gradients += self.trees * GRADIENT_MOST / (GRADIENT_SHARE * MODEL_EPSILON) * self.noise.laplace(
            LEAF_GRADIENT_PART, tree, totals, users)
        hessians += self.trees * HESSIAN_MOST / (HESSIAN_SHARE * MODEL_EPSILON) * self.noise.laplace(
            LEAF_HESSIAN_PART, tree, totals, users)
        return gradients, hessians

    def tree_values(self, tree: int, leaves: np.ndarray, leaf: np.ndarray, kept: np.ndarray, totals: np.ndarray,
                    users: np.ndarray, offset: float = 0.0) -> np.ndarray:
        """The values of the nodes of tree `tree` (`leaf`: whether each is a leaf), whose rows
        reach the leaves `leaves`: at each kept leaf (`kept`, its users' digests `totals` and
        counts `users`) its step from its noisy sums (`noisy_sums`), 0 at every other; `offset`
        (`start`) added to every leaf. The rows' margins then move by the values."""
        gradients, hessians = self.noisy_sums(tree, leaves, len(leaf), kept, totals, users)
        most = LEAF_WEIGHT_MOST * self.eta
        steps = np.clip(-self.eta * gradients / (np.maximum(hessians, 0.0) + self.lam), -most, most)
        values = np.zeros(len(leaf))
        values[kept] = np.where(hessians >= LEAST_KEPT_HESSIAN, steps, 0.0)
        values[leaf] += offset
        self.margins += values[leaves]
        return values


def clipped_rows(scaled, norm: float):
    """The scaled training rows (dense or sparse) with the intercept's value of 1 appended,
    each row cut to a length of at most `norm`."""
    if hasattr(scaled, "tocsr"):
        from scipy import sparse

        rows = sparse.hstack([scaled.tocsr(), np.ones((scaled.shape[0], 1))]).tocsr()
        lengths = np.sqrt(np.asarray(rows.multiply(rows).sum(axis=1)).ravel())
        return sparse.diags(np.minimum(1.0, norm / np.maximum(lengths, 1e-300))) @ rows
    rows = np.hstack([np.asarray(scaled, dtype=np.float64), np.ones((scaled.shape[0], 1))])
    lengths = np.sqrt(np.einsum("ij,ij->i", rows, rows))
    return rows * np.minimum(1.0, norm / np.maximum(lengths, 1e-300))[:, None]


def linear_scale(regularisation: float, norm: float) -> float:
    """The scale of the length of the logistic model's noise: the most one seed's rows (of user
    weight 1 in all) move the minimiser by (2 C norm at a loss of modulus 1), over
    MODEL_EPSILON."""
    return 2.0 * regularisation * norm / MODEL_EPSILON


def sphere_noise(uniforms: np.ndarray, size: int, scale: float) -> np.ndarray:
    """A vector of `size` values of density proportional to exp(-|b| / scale) from 2 `size`
    uniforms: a direction from `size` normal draws, a length from a gamma draw of shape `size`
    (the sum of `size` exponential draws)."""
    from scipy.special import ndtri

    direction = ndtri(uniforms[:size])
    length = -scale * float(np.sum(np.log(uniforms[size:2 * size])))
    return direction / max(float(np.linalg.norm(direction)), 1e-300) * length


def perturbed_linear(estimator, scaled, labels, weights, user_ids, noise: ModelNoise, digest) -> None:
    """Learns the logistic `estimator`'s coefficients and intercept again from the `scaled`
    training rows (labels `labels`, weights `weights`, users `user_ids`) at their user weights,
    cut to ROW_NORM_MOST times the root of their length, the intercept regularised as a value of
    1, at C = LINEAR_REGULARISATION, and adds the one noise vector of `linear_scale` (see the
    module's text), drawn for the users of digest `digest` ((their hashes' sum modulo 2**64,
    their count))."""
    from sklearn.base import clone

    features = scaled.shape[1]
    norm = ROW_NORM_MOST * np.sqrt(features + 1.0)
    rows = clipped_rows(scaled, norm)
    refit = clone(estimator).set_params(fit_intercept=False, C=LINEAR_REGULARISATION)
    refit.fit(rows, np.asarray(labels), sample_weight=user_weights(user_ids, weights))
    theta = refit.coef_[0].astype(np.float64)
    scale = linear_scale(LINEAR_REGULARISATION, norm)
    theta = theta + sphere_noise(noise.uniforms(LINEAR_PART, 2 * len(theta), *digest), len(theta), scale)
    estimator.coef_ = theta[None, :features].copy()
    estimator.intercept_ = np.array([theta[features]])

"""Keyed noise on the values a model's ranking reads, calibrated to one seed user's effect.

The seed bound (`seed_bound`) keeps a part of a model only where enough noisy seeds reach it,
but a kept part's value is still an exact function of the seeds that reach it: a twin of a
target's surroundings planted elsewhere in the same upload shows what the model does without
the target, and the target's own gradient tells the two apart. So every value is drawn once
with Laplace noise whose scale is the most one seed user's rows can move it, times the draws
that seed's rows meet in the model, over MODEL_EPSILON: everything one seed moves through one
model's values is at most MODEL_EPSILON (e^1 on the odds of any reading of them).

Boosted trees (`noisy_leaf_values`). A leaf's value is -eta G / (H + lambda), G and H the sums
of the gradients and hessians of the rows reaching it, each row's weighed by its weight. Under
the logistic loss a row's gradient is p - y, at most 1 in size, and its hessian p (1 - p), at
most 1/4: a seed user whose rows weigh c in all (its weights summed over the copies a balancing
makes; the most any user's rows weigh in the training, `most_user_weight`) moves G by at most c
and H by at most c / 4. With the leaf's weight clipped to LEAF_WEIGHT_MOST in size, one seed
(its label, or its rows present or not) moves the leaf's value by at most
    eta c (1 + LEAF_WEIGHT_MOST / 4) / (max(H - c / 4, 0) + lambda),
H the leaf's hessian sum at the margins the trees before give. A seed's rows reach one leaf in
each tree of the model they learn (every tree of a fit; of a batch's trees where a model learns
batch by batch, the other batches' rows being other users): with T trees, each kept leaf draws
a Laplace noise of T times that over MODEL_EPSILON, and the T draws a seed meets compose to
MODEL_EPSILON. The draw is keyed by the request key, the tree's position and the digest of the
distinct users reaching the leaf (seeds or not: never which of them are seeds), as the bound's
support counts are (`seed_bound.SupportNoise`). Leaves the bound sets to add nothing carry no
value and no draw. What is not inside this bound: the trees' structure (which splits a seed's
rows choose) and the bound's keep decisions, which the support noise states
(`seed_bound.SUPPORT_NOISE_SCALE`).

The logistic model (`perturbed_linear`). Its coefficients are learned again, once, from the
training rows as the model scales them with a constant value of 1 appended (the intercept, so
that it too is regularised), each such row cut to a length of at most ROW_NORM_MOST, by the
model's own regularised loss, C times the weighed logistic losses plus half the coefficients'
squared length. That loss is strongly convex with modulus 1, and a row's loss moves the
gradient by at most its weight times its length (the loss's slope is at most 1 in size): one
seed user's rows (weighing c in all) move the minimiser by at most 2 C c ROW_NORM_MOST in length
(their labels changed or the rows present or not). The coefficients (intercept included) then
draw one noise vector of density proportional to exp(-MODEL_EPSILON |b| / that): a direction
uniform on the sphere, a length of a gamma draw of the coefficients' count and that scale over
MODEL_EPSILON; one draw for the model, keyed by the request key and the digest of the distinct
users of its training rows. The bound's rules on the coefficients (`seed_bound.bound_linear`:
fixed at 0 where too few seeds differ or within the significance edge) then fix coefficients
of the noisy model.

The draws are taken from the task's secret bound to the publisher's data and the type's request
key: a model given none fails closed (`privacy.SECRET_MISSING`).

A bound draws these values where it is given a `ModelNoise` (`seed_bound.bound_booster` and
`bound_linear`, `values`); the lineages give none yet. The noise a seed's rows need is large
beside the values: a balancing repeats a seed's row up to ten times (c of 10 to 15 in all), and
a model of a hundred trees composes a hundred draws, so at MODEL_EPSILON the boosted and the
logistic models of every lineage lose most of their held-out area (`docs/benchmarks.md`).
"""
import struct
from typing import Optional

import numpy as np

from . import privacy
from .error import MediaDcrError

# Everything one seed user's rows move through one model's values, in the exponent of the odds
# of any reading of them.
MODEL_EPSILON = 1.0
# The name under which the values' draws are taken (`privacy.FigureDraws`), and the kind of value
# each draw is for.
MODEL_FIGURE = "model_values"
LEAF_VALUE_PART, LINEAR_PART = "leaf_value", "linear"
# The most one row's gradient and hessian of the logistic loss are in size, per unit of weight.
GRADIENT_MOST, HESSIAN_MOST = 1.0, 0.25
# The most a leaf's weight (its value over the learning rate) is in size: a leaf of few users at
# extreme margins can reach weights the clip cuts, and the clip bounds what a seed's rows move
# it by through the hessian they add. A weight of 4 is a step of 4 in log-odds before the rate.
LEAF_WEIGHT_MOST = 4.0
# The greatest length of a training row of the logistic model, as the model scales it (each
# value of mean 0 and spread 1) with the intercept's value of 1, per root of the row's values: a
# row of d values is about the root of d long, and a longer row is cut to it.
ROW_NORM_MOST = 1.0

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
        # The draws taken, per kind of value: what the suites check against the registry.
        self.taken = {}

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
        centred = drawn - 0.5
        return -np.sign(centred) * np.log1p(-2.0 * np.abs(centred))

    def uniforms(self, part: str, count: int, total: int, users: int) -> np.ndarray:
        """`count` numbers strictly between 0 and 1 for the one value of kind `part` whose
        distinct users number `users`, of digest `total`: one draw of the value."""
        prefix = privacy.RequestKeyPrefix(self._request, part, _DIGEST_PART.pack(*_DIGEST_HEAD, total, users))
        uniform = self._draws.uniform
        self.taken[part] = self.taken.get(part, 0) + 1
        return np.array([uniform(prefix.key(at)) for at in range(count)], dtype=np.float64)


def most_user_weight(user_ids, weights: Optional[np.ndarray]) -> float:
    """The most that one user's rows weigh in all among training rows of users `user_ids`
    (weights `weights`, 1 a row where not given): a balancing's copies of a row are the user's
    too."""
    _, users = np.unique(np.asarray(user_ids, dtype=object).astype(str), return_inverse=True)
    if not len(users):
        return 1.0
    weight = np.ones(len(users)) if weights is None or len(weights) == 0 else np.asarray(weights, dtype=np.float64)
    return float(max(1.0, np.bincount(users, weights=weight).max()))


def leaf_value_scales(hessians: np.ndarray, eta: float, lam: float, user_weight: float, trees: int) -> np.ndarray:
    """The Laplace scale of each leaf's value of hessian sums `hessians` in a model of `trees`
    trees that a seed's rows reach, at learning rate `eta` and regularisation `lam`, where one
    user's rows weigh at most `user_weight`: T times the most one seed moves the value, over
    MODEL_EPSILON."""
    others = np.maximum(np.asarray(hessians, dtype=np.float64) - HESSIAN_MOST * user_weight, 0.0)
    moved = eta * GRADIENT_MOST * user_weight * (1.0 + HESSIAN_MOST * LEAF_WEIGHT_MOST) / (others + max(lam, 1e-6))
    return max(1, trees) * moved / MODEL_EPSILON


def noisy_leaf_values(values: np.ndarray, hessians: np.ndarray, totals: np.ndarray, users: np.ndarray, *,
                      tree: int, trees: int, eta: float, lam: float, user_weight: float,
                      noise: ModelNoise) -> np.ndarray:
    """The kept leaves' `values` of tree `tree` (their hessian sums `hessians`, the digests
    `totals` and counts `users` of their distinct users), each clipped to LEAF_WEIGHT_MOST times
    `eta` in size and drawn once with the noise of `leaf_value_scales`."""
    most = LEAF_WEIGHT_MOST * eta
    clipped = np.clip(np.asarray(values, dtype=np.float64), -most, most)
    scales = leaf_value_scales(hessians, eta, lam, user_weight, trees)
    return clipped + scales * noise.laplace(LEAF_VALUE_PART, tree, totals, users)


def booster_rates(booster):
    """(learning rate, regularisation lambda) of the xgboost `booster`, as its configuration
    states them."""
    import json

    config = json.loads(booster.save_config())
    train = config["learner"]["gradient_booster"]["tree_train_param"]
    return float(train["eta"]), float(train["lambda"])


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


def linear_scale(regularisation: float, user_weight: float, norm: float) -> float:
    """The scale of the length of the logistic model's noise: the most one seed's rows move
    the minimiser by (2 C c norm at a loss of modulus 1), over MODEL_EPSILON."""
    return 2.0 * regularisation * user_weight * norm / MODEL_EPSILON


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
    training rows (labels `labels`, weights `weights`, users `user_ids`) cut to ROW_NORM_MOST
    times the root of their length, the intercept regularised as a value of 1, and adds the one
    noise vector of `linear_scale` (see the module's text), drawn for the users of digest
    `digest` ((their hashes' sum modulo 2**64, their count))."""
    from sklearn.base import clone

    features = scaled.shape[1]
    norm = ROW_NORM_MOST * np.sqrt(features + 1.0)
    rows = clipped_rows(scaled, norm)
    refit = clone(estimator).set_params(fit_intercept=False)
    fitting = {} if weights is None else {"sample_weight": np.asarray(weights, dtype=np.float64)}
    refit.fit(rows, np.asarray(labels), **fitting)
    theta = refit.coef_[0].astype(np.float64)
    scale = linear_scale(float(estimator.C), most_user_weight(user_ids, weights), norm)
    theta = theta + sphere_noise(noise.uniforms(LINEAR_PART, 2 * len(theta), *digest), len(theta), scale)
    estimator.coef_ = theta[None, :features].copy()
    estimator.intercept_ = np.array([theta[features]])

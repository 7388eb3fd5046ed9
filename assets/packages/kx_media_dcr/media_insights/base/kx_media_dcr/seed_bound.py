"""One bound on a seed user's influence on every ranking a model makes.

A model learns from the seed users (the positive rows) and the others. Where users tie in
everything but one feature, and only one seed user's row tells the two halves apart, a model
free to follow that row ranks the half of that one seed first, and every list, size or refusal
cut inside the block follows one person. The rule: no part of a model may rest on fewer than
SEED_SUPPORT distinct seed users (users, not the rows a resampling repeats), counted with noise
(below).

- Gradient-boosted trees (`bound_booster`): after the fit, in every tree, every leaf that
  fewer than SEED_SUPPORT distinct seed users reach (none included) adds nothing: its value is
  0, so the users reaching it keep the score the trees before gave them. A tree then tells
  apart only the leaves that at least SEED_SUPPORT seeds reach, and the halves of a tied block
  that one seed's row set apart score alike: which half ranks first is no longer the half of
  that one seed. Not the root's value nor the leaf's parent's: a seed's row also chooses
  splits, and a value taken from the tree followed the cut the member's row chose. The trees
  are grown with no least child weight (LEAST_CHILD_WEIGHT), so that a block's half always
  gets a leaf apart from the seeds beside it.
  The booster itself is edited, so everything that reads it (pickled models, predictions on
  executors, continued boosting) is unchanged.
- Nearest neighbours (`SeedNeighbours`): a user's score is taken from the distance to its
  k_s-th nearest distinct seed user and its k_o-th nearest other user, each order SEED_SUPPORT
  less a Laplace draw taken once for the model (`neighbour_draws`): the least radius within
  which the noisy count of each class reaches SEED_SUPPORT (where both are 0, the seeds' share
  of the users of the same values, from counts drawn per row of values). Whether a radius holds
  enough users of a class is then no exact count: planting SEED_SUPPORT - 1 seeds a hair from a
  target, or leaving a row of values to exactly SEED_SUPPORT other users, tips no score with
  certainty; and since every row reads the same two orders, rows a hair apart do not draw apart
  on one and the same count, so the hundreds of rows near a planted target tip together, once.
- Linear models (`bound_linear`): the coefficient of a feature on which fewer than SEED_SUPPORT
  distinct seed users differ from the feature's usual value is fixed at 0, so a flag that only
  a handful of seeds hold (one of them the target) orders nobody; every other coefficient rests
  on at least SEED_SUPPORT seed users, each of whom moves it by a share of the order of one
  over the training rows.

No rule reads an exact count of seeds: every count of the distinct seed users of a part of a
model (a leaf, a linear feature, the users of each class within a radius of a scored row of
values) is read with a Laplace noise of scale SUPPORT_NOISE_SCALE added (`SupportNoise`), drawn
once per upload and per part: from the task's secret bound to the publisher's data, the type's
request key, the kind of part, and the digest of what the count counts (for a leaf, the
distinct users of the training rows reaching it, seeds or not; for a feature, its position and
the users differing from its usual value; for the neighbour scorer's orders, the class alone,
one draw for every scored row; for the users holding a row's very values, those values). The
draw never depends on which of those users are seeds, and one region draws once however many
trees or batches reach it: a tree that splits off the same users again reads the same draw, so
the trees add no fresh noise to average away. Planting SEED_SUPPORT - 1 seed users beside a
target so that the target's row makes the SEED_SUPPORT-th then tips no decision with certainty:
one seed more or less moves a count by 1, and the probability of any one decision on it (a leaf
kept or set to add nothing, a coefficient kept or fixed at 0, a radius holding enough or not)
by a ratio of at most e^(1 / SUPPORT_NOISE_SCALE) = e^0.5 (about 1.65). What composes: the
distinct parts whose users hold a member's row (every region of a distinct user set that the
member's row reaches, in any tree of any batch, every feature on which it differs from the
usual value, and the neighbour scorer's four: its two orders and the two counts of the row of
values the member holds), each one such ratio; an upload that differs by one id (a near-copy) has another
request key and draws every count afresh, so near-copies average the noise away, as they do for
every published count (the rooms have no query budget).

The cost in model quality is measured on ordinary data (continuous embeddings, a real segment as
the seed) and stated in the reference documentation.
"""
import base64
import hashlib
import json
import struct
import warnings
from typing import Optional, Tuple

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin

from . import model_noise, privacy
from .error import MediaDcrError

# The fewest distinct seed users that any part of a model (a tree's node, a neighbour
# distance, a linear coefficient) may rest on.
SEED_SUPPORT = 10

# The least summed hessian (row weight) of a boosted tree's child, passed as `min_child_weight`
# to every boosted model the lineages build: none. The library's default of 1 forbids a split
# whose one side is a few users that earlier trees already score near 0 (their hessians sum
# under 1), so a tree that first split on the coin of a tied block could not cut that block's
# half away from the seeds beside it: the half shared their leaf, and in a member's half the
# member's own gradient was most of that leaf's value. With no least weight the block's half
# gets a leaf of its own, of too few seeds, and both halves' leaves add nothing.
LEAST_CHILD_WEIGHT = 0

# The depth of the boosted trees that SQLite and Spark media insights grow (the library's
# default is 6; their rate, 0.3, is its default). A leaf that fewer than SEED_SUPPORT seeds reach
# adds nothing (`bound_booster`), and at a few hundred seeds most leaves of a tree of depth 6
# are such leaves, so the trees after them learned steps that the bounded model does not take: a
# tree one level deeper loses less of the held-out area to the bound (at 150 and 200 seeds up to
# 0.025 of it) and lifts a member's micro-cluster no more (`docs/benchmarks.md`, the boosted
# trees' depth).
BOOSTED_DEPTH = 7

# The scale of the Laplace noise added to every count of seed users that the bound reads
# (`SupportNoise`): one seed more or less moves the probability of any one decision on such a
# count by a ratio of at most e^(1 / SUPPORT_NOISE_SCALE), e^0.5. A part of a model that no
# seed reaches is kept with probability e^(-SEED_SUPPORT / SUPPORT_NOISE_SCALE) / 2 (0.0034),
# one of a single seed with 0.0056; one of twice SEED_SUPPORT seeds loses its value with 0.0034.
SUPPORT_NOISE_SCALE = 2.0
# The name under which the counts' draws are taken (`privacy.FigureDraws`), and the kind of part
# each draw is for.
SUPPORT_FIGURE = "seed_support"
LEAF_PART, FEATURE_PART = "leaf", "feature"


class SupportNoise:
    """The noise of the counts of seed users the bound reads, for one audience: drawn from
    `secret` (the task's secret bound to the publisher's data, `privacy.bind_data`) and the
    type's request key `request`, per kind of part and the digest of the users the count is of
    (`privacy.GroupDigest`, seeds and other users alike). Refuses, with the package's safe text
    of a missing secret, a secret that is not one: a noise drawn from what a reader of the
    package could replay would protect nothing."""

    def __init__(self, secret: bytes, request):
        if not isinstance(secret, (bytes, bytearray)) or len(secret) < 4:
            raise MediaDcrError.from_safe(privacy.SECRET_MISSING)
        self.secret = secret
        self._draws = privacy.FigureDraws(secret, SUPPORT_FIGURE)
        self._request = request
        self._prefixes = {}
        self._drawn = {}

    @property
    def request(self):
        """The type's request key the draws are keyed by."""
        return self._request

    @classmethod
    def of(cls, draws) -> "SupportNoise":
        """The noise of the audience whose training choices `draws` (a `privacy.TrainingDraws`)
        draws: its secret and request key."""
        return cls(draws.secret, draws.request)

    def draws(self, part: str, totals: np.ndarray, users: np.ndarray, positions=None) -> np.ndarray:
        """The noise of the count of seeds of each part of kind `part` (at `positions`, a
        feature's each, where given) whose distinct users number `users`, of
        digest `totals` (their hashes' sum modulo 2**64): a Laplace draw keyed by the request
        key extended by the kind, the position and the users' `privacy.GroupDigest`. The same
        users draw the same noise wherever they are counted."""
        drawn, uniform, pack = self._drawn, self._draws.uniform, _DIGEST_PART.pack
        noise = np.empty(len(totals))
        positions = [None] * len(totals) if positions is None else np.asarray(positions).tolist()
        for at, (position, name) in enumerate(zip(positions, zip(totals.tolist(), users.tolist()))):
            value = drawn.get((part, position, name))
            if value is None:
                prefix = self._prefixes.get((part, position))
                if prefix is None:
                    where = () if position is None else (position,)
                    prefix = self._prefixes[(part, position)] = privacy.RequestKeyPrefix(self._request, part, *where)
                value = drawn[(part, position, name)] = uniform(prefix.key_of(pack(*_DIGEST_HEAD, *name)))
            noise[at] = value
        centred = noise - 0.5
        return -SUPPORT_NOISE_SCALE * np.sign(centred) * np.log1p(-2.0 * np.abs(centred))

    def order_draw(self, part: str) -> float:
        """One Laplace draw of scale SUPPORT_NOISE_SCALE for the whole audience's part of kind
        `part` (the nearest-neighbour scorer's order of a class, `neighbour_draws`): keyed by the
        request key and the kind alone, the same in every scope, batch and fold."""
        return self._draws.laplace(privacy.RequestKey(self._request, part), SUPPORT_NOISE_SCALE)

    def values_key(self, part: str) -> str:
        """The sixteen characters (96 bits) that key the hash of rows of values for the draws of
        kind `part` (`neighbour_noise`): from the secret and the request key, so the draws are
        the upload's own and nobody who knows the values can tell them."""
        key = privacy.RequestKey(self._request, part).key()
        digest = hashlib.sha256(_VALUES_DOMAIN + len(self.secret).to_bytes(2, "little") + self.secret + key).digest()
        return base64.b64encode(digest[:12]).decode("ascii")

    def user_parts(self, user_ids) -> Tuple[np.ndarray, np.ndarray, int]:
        """(the position of the first row of each distinct user of `user_ids`, the users' keyed
        hashes cut into parts of `width` bits as float64 rows, `width`): a part's sum over any
        set of the users is exact, so sums per region (`region_digests`) need no loop."""
        import pandas as pd

        ids = pd.Series(np.asarray(user_ids, dtype=object)).astype(str)
        first = np.flatnonzero(~ids.duplicated().to_numpy())
        hashes = np.asarray(privacy.member_hashes(ids.to_numpy()[first], self.secret), dtype=np.uint64)
        return (first,) + _hash_parts(hashes)


# The encoding `privacy.key_parts` gives a `privacy.GroupDigest` part (its length, its marker,
# its sum and its count), packed in one step: the parts' draws are the bound's many.
_DIGEST_PART = struct.Struct("<Q1sQQ")
_DIGEST_HEAD = (17, b"k")
# The domain of the keys of the draws of rows of values (`SupportNoise.values_key`).
_VALUES_DOMAIN = b"kx-neighbour-values/1\0"


def _hash_parts(hashes: np.ndarray) -> Tuple[np.ndarray, int]:
    """The 64-bit `hashes` cut into parts as float64 rows (parts x hashes), of a width at which
    a sum over all of them stays exact in float64, and that width."""
    width = min(32, 53 - max(1, len(hashes)).bit_length())
    mask = np.uint64((1 << width) - 1)
    parts = np.empty((-(-64 // width), len(hashes)))
    for at in range(len(parts)):
        parts[at] = (hashes >> np.uint64(at * width)) & mask
    return parts, width


def region_digests(sums: np.ndarray, width: int) -> np.ndarray:
    """The digests (sum modulo 2**64 of the users' hashes) of regions from the sums of their
    users' hash parts (`_hash_parts`, parts x regions), as uint64."""
    totals = np.zeros(sums.shape[1], dtype=np.uint64)
    for at in range(len(sums)):
        totals += np.rint(sums[at]).astype(np.uint64) << np.uint64(at * width)
    return totals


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


def bound_booster(booster, seed_rows, x, first_tree: int = 0, support: int = SEED_SUPPORT, *,
                  noise: SupportNoise, user_ids, weights=None, values=None) -> None:
    """Edits the xgboost `booster` in place: in every tree from `first_tree` on, every leaf that
    fewer than `support` of the distinct seed users `seed_rows` reach (none included), counted
    with the noise `noise` draws for the distinct users (`user_ids`, one a training row) of the
    training rows `x` reaching the leaf (`SupportNoise`, one draw for the same users in every
    tree; `x` the rows' values or the library's matrix of them), adds nothing: its value is 0,
    so the rows reaching it keep the score the trees before gave them. No split that leaves
    fewer than `support` seeds on a side then changes a score there, wherever in the tree the
    split lies.

    Not the root's value (the whole training's step): the library learns each tree at its own
    margins, where the users it has fitted (the leaves of many seeds) take steps about 0, while
    at the bounded model's margins the training's step is not 0. Where a column holds one half
    of a block of users alone (a segment of its own), a tree can cut that half away and leave
    the other half in a leaf with the seeds beside it, and which half is cut away a seed's row
    can choose: a leaf of the root's value then moved the half cut away tree after tree against
    the other, by the member's row alone. A leaf of 0 leaves both halves where they were. The
    trees' structure stays, so predictions, pickles and continued boosting read the bounded
    model.

    With `values` (a `model_noise.ModelNoise`), every leaf kept draws its value once with the
    noise of `model_noise.noisy_leaf_values`: keyed by the tree and the digest of the users
    reaching it, its scale what one seed's rows (the training rows' `weights`, those of the
    library's matrix `x` where not given, 1 a row where it holds none) move it by, times the
    trees from `first_tree` on that a seed's rows reach, so that what one seed moves through the
    trees' values is at most `model_noise.MODEL_EPSILON`. The lineages pass none yet: at that
    bound the noise costs most of the models' held-out quality (`docs/benchmarks.md`)."""
    import xgboost as xgb

    # The model in the library's binary form: read once, its bounded leaves written over in
    # place and loaded back, with no text form of the model made or parsed.
    raw = bytearray(booster.save_raw("ubj"))
    trees = _read_ubj(raw)["learner"]["gradient_booster"]["model"]["trees"]
    names, types = booster.feature_names, booster.feature_types
    data = x if isinstance(x, xgb.DMatrix) else xgb.DMatrix(x, feature_names=names, feature_types=types)
    if first_tree >= len(trees) or data.num_row() == 0:
        return
    if not hasattr(seed_rows, "tocsr"):
        seed_rows = np.asarray(seed_rows, dtype=np.float32).reshape(-1, data.num_col())
    seeds = xgb.DMatrix(seed_rows, feature_names=names, feature_types=types)
    # The distinct users of the rows (a resampling's copies of a row reach its leaf) and their
    # hashes, whose sums per leaf key the leaf's noise.
    distinct, parts, width = noise.user_parts(user_ids)
    if values is not None:
        eta, lam = model_noise.booster_rates(booster)
        user_weight = model_noise.most_user_weight(user_ids, data.get_weight() if weights is None else weights)
    changed = False
    step = max(1, LEAF_VALUES // max(1, data.num_row()))
    for begin in range(first_tree, len(trees), step):
        end = min(begin + step, len(trees))
        users = np.ascontiguousarray(_leaves(booster, data, begin, end)[distinct].T)
        seed_leaves = np.ascontiguousarray(_leaves(booster, seeds, begin, end).T)
        for t in range(begin, end):
            tree, at = trees[t], t - begin
            leaf = tree["left_children"].values == -1
            counted, digests = _noisy_leaf_counts(tree, seed_leaves[at], users[at], parts, width, noise)
            edited = np.flatnonzero(leaf & (counted < support))
            if len(edited):
                for key in ("split_conditions", "base_weights"):
                    tree[key].values_in(raw)[edited] = np.float32(0.0)
                changed = True
            # The kept leaves' values, each drawn once (`model_noise`).
            kept = np.flatnonzero(leaf & (counted >= support)) if values is not None else ()
            if len(kept):
                where = np.searchsorted(digests[0], kept)
                drawn = model_noise.noisy_leaf_values(
                    tree["split_conditions"].values[kept], tree["sum_hessian"].values[kept], digests[1][where],
                    digests[2][where], tree=t, trees=len(trees) - first_tree, eta=eta, lam=lam,
                    user_weight=user_weight, noise=values).astype(np.float32)
                for key in ("split_conditions", "base_weights"):
                    tree[key].values_in(raw)[kept] = drawn
                changed = True
    if changed:
        booster.load_model(raw)


def load_document(booster, document: dict) -> None:
    """Loads into `booster` the model of the parsed JSON `document` (an edited `save_raw("json")`),
    written without spaces and unchecked for cycles (a parsed document holds none): the same
    model, a sixth less time to write and load."""
    booster.load_model(bytearray(json.dumps(document, separators=(",", ":"), check_circular=False), "utf-8"))


class _Typed:
    """A typed array of the library's binary model (`_read_ubj`): its values and where they lie."""

    __slots__ = ("values", "offset", "dtype")

    def __init__(self, values: np.ndarray, offset: int, dtype: np.dtype):
        self.values, self.offset, self.dtype = values, offset, dtype

    def values_in(self, raw: bytearray) -> np.ndarray:
        """The array's values as a writable view of the model's bytes `raw`."""
        return np.frombuffer(raw, dtype=self.dtype, count=len(self.values), offset=self.offset)


# The numbers of the binary form by their markers, as struct's (big-endian) codes: read one at
# a time, and as arrays.
_UBJ_CODES = {"i": "b", "U": "B", "I": "h", "l": "i", "L": "q", "d": "f", "D": "d"}
_UBJ_SCALARS = {ord(marker): struct.Struct(">" + code) for marker, code in _UBJ_CODES.items()}
_UBJ_NUMBERS = {ord(marker): np.dtype(">" + code) for marker, code in _UBJ_CODES.items()}
_UBJ_CONSTANTS = {ord("T"): True, ord("F"): False, ord("Z"): None}
_UBJ_TEXTS = (ord("S"), ord("H"))
_OBJECT, _ARRAY, _TYPE, _COUNT, _END_OBJECT, _END_ARRAY = (ord(c) for c in "{[$#}]")


def _read_ubj(raw) -> dict:
    """The library's binary model `raw` (universal binary JSON) as objects, lists and scalars, a
    typed array of numbers as a `_Typed`. Raises ValueError on bytes that are not such a model."""
    view = memoryview(raw)
    scalars = _UBJ_SCALARS

    def length(at: int) -> Tuple[int, int]:
        form = scalars[view[at]]
        (count,) = form.unpack_from(view, at + 1)
        if not isinstance(count, int) or count < 0:
            raise ValueError("a negative or fractional length")
        return count, at + 1 + form.size

    def value(marker: int, at: int):
        form = scalars.get(marker)
        if form is not None:
            return form.unpack_from(view, at)[0], at + form.size
        if marker in _UBJ_TEXTS:
            size, at = length(at)
            return str(view[at:at + size], "utf-8"), at + size
        if marker == _OBJECT or marker == _ARRAY:
            return container(at, marker == _OBJECT)
        if marker in _UBJ_CONSTANTS:
            return _UBJ_CONSTANTS[marker], at
        if marker == ord("C"):
            return chr(view[at]), at + 1
        raise ValueError(f"an unknown marker {marker}")

    def container(at: int, keyed: bool):
        kind = count = None
        if view[at] == _TYPE:
            kind, at = view[at + 1], at + 2
        if view[at] == _COUNT:
            count, at = length(at + 1)
        elif kind is not None:
            raise ValueError("a typed container without a count")
        if not keyed and kind in _UBJ_NUMBERS:
            dtype = _UBJ_NUMBERS[kind]
            end = at + dtype.itemsize * count
            if end > len(view):
                raise ValueError("a truncated array")
            return _Typed(np.frombuffer(view, dtype=dtype, count=count, offset=at), at, dtype), end
        items = {} if keyed else []
        end = _END_OBJECT if keyed else _END_ARRAY
        while count is None or len(items) < count:
            if count is None and view[at] == end:
                return items, at + 1
            if keyed:
                size, at = length(at)
                key, at = str(view[at:at + size], "utf-8"), at + size
            marker = kind
            if marker is None:
                marker, at = view[at], at + 1
            item, at = value(marker, at)
            if keyed:
                items[key] = item
            else:
                items.append(item)
        return items, at

    try:
        document, _ = value(view[0], 1)
    except (IndexError, KeyError, struct.error, UnicodeDecodeError) as error:
        raise ValueError("a truncated or unknown binary model") from error
    return document


# The most leaves (rows times trees) predicted at once: the leaves of a batch's rows are held for
# that many trees at a time, not for the whole model (20 trees at 800,000 rows).
LEAF_VALUES = 1 << 24


def _leaves(booster, data, begin: int, end: int) -> np.ndarray:
    """The leaf of each row of the library's matrix `data` in each tree from `begin` to `end`."""
    if data.num_row() == 0:
        return np.zeros((0, end - begin), dtype=np.intp)
    part = booster[begin:end] if (begin, end) != (0, booster.num_boosted_rounds()) else booster
    leaves = part.predict(data, pred_leaf=True, strict_shape=True)
    return np.asarray(leaves).reshape(data.num_row(), -1).astype(np.intp)


class _Values:
    """Rows given as values a slice at a time (`values(start, stop)`), `count` of them."""

    SLICE_ROWS = 16_384

    def __init__(self, values, count: int):
        self.values, self.count = values, count

    def num_row(self) -> int:
        return self.count

    def margins(self, booster, tree: int) -> np.ndarray:
        """The margins of the trees up to and with `tree` of every row, predicted from the values
        in place: the same margins as a matrix of them gives, without the library copying each
        slice into a matrix of its own first (five times the prediction's cost)."""
        return np.concatenate([
            np.asarray(booster.inplace_predict(self.values(start, min(self.count, start + self.SLICE_ROWS)),
                                               predict_type="margin", iteration_range=(0, tree + 1))).reshape(-1)
            for start in range(0, self.count, self.SLICE_ROWS)])


def _noisy_leaf_counts(tree: dict, seed_leaves, user_leaves, parts, width: int, noise: SupportNoise):
    """Per node of the tree, the distinct seeds' count (`seed_leaves`: their leaves) plus the
    noise `noise` draws for the distinct users reaching it (`user_leaves`, their hashes' parts
    `parts` of `width` bits); at a split, the count alone (never read). Linear in the users.
    With it, (the leaves' positions, their users' digests, their distinct users' counts)."""
    leaf = tree["left_children"].values == -1
    nodes = len(leaf)
    counts = np.bincount(seed_leaves, minlength=nodes).astype(np.float64)
    at = np.flatnonzero(leaf)
    sums = np.stack([np.bincount(user_leaves, weights=part, minlength=nodes)[at] for part in parts])
    users = np.bincount(user_leaves, minlength=nodes)[at]
    totals = region_digests(sums, width)
    counts[at] += noise.draws(LEAF_PART, totals, users)
    return counts, (at, totals, users)


# The size, in standard errors, under which a linear model's coefficient is fixed at 0: one row
# moves a coefficient by about one over the rows, a standard error is about one over their
# square root, so a coefficient that the other rows leave near 0 (a feature that tells the
# seed nothing, the coin of a tied block) orders nobody by one row's push, and one row decides
# the order of users only where the other rows leave a coefficient at this edge. Two standard
# errors, not three: a coefficient that tells nothing is kept one time in 22 (at three, one in
# 370), and one row's push, about one over the root of the seeds of a standard error (0.03 at
# the tied block's 1,000 seeds), makes it kept on the row's side more often than on the other by
# twice the normal density at the edge times that push (0.003 there). Three fixed at 0 the weak
# but real coefficients of a training of few seeds (AB's, unbalanced, at 150 seeds: a standard
# error of about 0.09), and the linear model of a 64-value mixture lost 0.048 of its area.
LINEAR_SIGNIFICANCE = 2.0


def bound_linear(model, seed_rows, rows, support: int = SEED_SUPPORT, weights=None, labels=None, *,
                 noise: SupportNoise, user_ids, values=None) -> None:
    """Bounds the fitted linear `model` (a LogisticRegression, or a pipeline ending in one):
    the coefficient of every feature on which fewer than `support` of the distinct seed users
    `seed_rows` differ from the feature's usual value among the training `rows` (those of the
    other users where their `labels` are given), counted with noise (`thin_features`; `noise`,
    the rows' users `user_ids`), and of every feature whose coefficient lies within LINEAR_SIGNIFICANCE
    standard errors of 0 (the diagonal of the information of the training rows, weighed by
    `weights`, at the model's mean rate), is fixed at 0. With `values` (a
    `model_noise.ModelNoise`), the rest are the noisy coefficients of
    `model_noise.perturbed_linear`: what one seed moves through them is at most
    `model_noise.MODEL_EPSILON` (the lineages pass none yet, as for the trees)."""
    estimator = model.steps[-1][1] if hasattr(model, "steps") else model
    weak = thin_features(seed_rows, rows, support, labels, noise=noise, user_ids=user_ids)
    scaled = model[:-1].transform(rows) if hasattr(model, "steps") else rows
    # The information is taken where the coefficients are 0 (every row at the model's mean
    # rate): at the fitted rates, a model of more features than rows separates its rows, every
    # rate goes to 0 or 1 and every error to the infinite, which fixed a real signal that
    # thousands of seeds carry at 0 with the rest. At the null, an error is one over the root
    # of the rows' sum of squares whatever the fit, so one row's push stays under it.
    w = np.ones(rows.shape[0]) if weights is None else np.asarray(weights, dtype=float)
    mean = float(np.average(estimator.predict_proba(scaled)[:, 1], weights=w)) if rows.shape[0] else 0.5
    w = w * mean * (1.0 - mean)
    error = 1.0 / np.sqrt(np.maximum(_weighed_squares(scaled, w), 1e-12))
    weak |= np.abs(estimator.coef_[0]) < LINEAR_SIGNIFICANCE * error
    if values is not None:
        # The coefficients learned again from rows cut to a bounded length and drawn once
        # (`model_noise.perturbed_linear`); the rules above then fix coefficients of the noisy
        # model.
        if labels is None:
            raise ValueError("the training rows' labels are required")
        distinct, parts, width = noise.user_parts(user_ids)
        digest = (int(region_digests(parts.sum(axis=1)[:, None], width)[0]), len(distinct))
        model_noise.perturbed_linear(estimator, scaled, labels, weights, user_ids, values, digest)
    if weak.any():
        estimator.coef_[:, weak] = 0.0


# The rows squared at a time for the linear bound's sums of squares: a batch of 200,000 rows of
# 1,024 values squared whole took a copy of 1.3 GB beside it.
SQUARED_ROWS = 8192


def _weighed_squares(rows, weights) -> np.ndarray:
    """Per feature, the sum over `rows` (dense or sparse) of its value squared times the row's
    weight, SQUARED_ROWS rows squared at a time."""
    sums = np.zeros(rows.shape[1])
    rows = rows.tocsr() if hasattr(rows, "tocsr") else rows
    for begin in range(0, rows.shape[0], SQUARED_ROWS):
        block, weight = rows[begin:begin + SQUARED_ROWS], weights[begin:begin + SQUARED_ROWS]
        squares = block.multiply(block) if hasattr(block, "multiply") else np.square(np.asarray(block, dtype=float))
        sums += np.asarray(squares.T @ weight).ravel()
    return sums


# The rows of which a feature's usual value is taken: an even stride over the training rows.
USUAL_VALUE_ROWS = 100_000


def thin_features(seed_rows, rows, support: int = SEED_SUPPORT, labels=None, *, noise: SupportNoise,
                  user_ids) -> np.ndarray:
    """Per feature, whether fewer than `support` of the seed rows differ from its usual value
    among `rows` (dense or sparse), counted with the noise `noise` draws for the feature's
    position and the distinct users of `rows` (`user_ids`, one a row) that differ from that
    value, seeds or not (`SupportNoise`): the median of at most USUAL_VALUE_ROWS of them, for a 0/1
    flag the value most rows hold. Where the rows' `labels` are given, the usual value is the
    other users' (labels not 1), if there are any: balanced training rows are half seeds, and a
    flag every seed holds and no other user does would otherwise be "usual" as soon as the seed
    rows outnumber the others, its coefficient fixed at 0 though every seed supports it."""
    training = rows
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
    totals, users = _differing_digests(training, usual, noise, user_ids)
    return np.asarray(differing) + noise.draws(FEATURE_PART, totals, users, np.arange(len(users))) < support


def _differing_digests(rows, usual: np.ndarray, noise: SupportNoise, user_ids) -> Tuple[np.ndarray, np.ndarray]:
    """Per feature, the digest of the distinct users of `rows` (`user_ids`) whose value differs
    from `usual` (a missing value differs from none) and their count: sums of the users' hash
    parts, SQUARED_ROWS rows at a time (sparse rows: their stored values, a column whose usual
    value is not 0 column by column)."""
    distinct, parts, width = noise.user_parts(user_ids)
    rows = rows[distinct]
    features = rows.shape[1]
    sums, users = np.zeros((len(parts), features)), np.zeros(features, dtype=np.int64)
    if hasattr(rows, "tocsr"):
        rows = rows.tocsr()
        stored = rows != 0
        sums += np.asarray((stored.T @ parts.T).T)
        users += np.asarray(stored.sum(axis=0)).ravel()
        columns = rows.tocsc()
        for j in np.flatnonzero(usual != 0):
            differs = columns[:, j].toarray().ravel() != usual[j]
            sums[:, j], users[j] = parts @ differs, int(differs.sum())
    else:
        for begin in range(0, rows.shape[0], SQUARED_ROWS):
            block = np.asarray(rows[begin:begin + SQUARED_ROWS], dtype=float)
            differs = (block != usual[None, :]) & ~np.isnan(block)
            sums += parts[:, begin:begin + SQUARED_ROWS] @ differs
            users += differs.sum(axis=0)
    return region_digests(sums, width), users


def _sparse_median(columns) -> np.ndarray:
    usual = np.zeros(columns.shape[1])
    for j in np.flatnonzero(np.diff(columns.indptr) * 2 > columns.shape[0]):
        usual[j] = float(np.median(columns[:, j].toarray()))
    return usual


# The most the neighbour scorer raises its distances' ratio to (`SeedNeighbours`). The density of
# a class about a user, from its k-th nearest user at distance d among n of them in m values, is
# k / (n * v * d^m) (v the volume of a ball of radius 1), so the odds that the user is a seed are
# (d_o / d_s)^m times a constant: the score d_o^m / (d_s^m + d_o^m) is that estimate. The plain
# ratio d_o / (d_s + d_o) ranks users alike but crowds them near 0.5 wherever the values are many
# (in 64 values, the held-out users of a mixture scored from 0.484 to 0.509, five rank steps in
# log-odds, and lost 0.07 of the area under the curve to the step); raised to the m-th power
# they spread m times wider in log-odds. Past 32 values it stays 32: real embeddings of hundreds
# of values lie near far fewer dimensions, and their distance ratios raised to the full length
# would pass the highest step (`privacy.RANK_HIGHEST`) and tie the best users together.
NEIGHBOUR_POWER = 32


def _power(values: np.ndarray, exponent: int) -> np.ndarray:
    """values ** exponent by repeated squaring: each step one correctly rounded product, so the
    result is the same on every machine (a library power may differ in its last bit)."""
    result = np.ones_like(values)
    base = values.copy()
    while exponent:
        if exponent & 1:
            result *= base
        exponent >>= 1
        if exponent:
            base *= base
    return result


def _odds_score(seed_distances: np.ndarray, other_distances: np.ndarray, exponent: int,
                weight=1.0) -> np.ndarray:
    """1 / (1 + weight (d_s / d_o)^m): 1 where d_s is 0, 0 where d_o is 0 (and d_s not), the
    ratio's power going to 0 or inf, not NaN, where it leaves the floats' range."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore", under="ignore"):
        ratio = np.divide(seed_distances, other_distances, out=np.full(seed_distances.shape, np.inf),
                          where=other_distances > 0)
        ratio[seed_distances == 0] = 0.0
        odds = _power(ratio, exponent) * weight
        odds[ratio == 0] = 0.0
        return 1.0 / (1.0 + odds)


class SeedNeighbours(ClassifierMixin, BaseEstimator):
    """A nearest-neighbour scorer under the bound: a user's score is
    1 / (1 + (k_o / k_s) (d_s / d_o)^m), d_s the distance to the k_s-th nearest distinct seed
    user and d_o to the k_o-th nearest other user it learned from, m the number of values up to
    NEIGHBOUR_POWER (`power_`), k_s and k_o the noisy orders `neighbour_orders` takes of the
    model's two draws (`neighbour_draws`: SEED_SUPPORT less a Laplace draw of scale
    SUPPORT_NOISE_SCALE each, the same for every row): d_s is
    the least radius within which the count of seeds, with that draw added, reaches
    SEED_SUPPORT, so whether a radius holds enough seeds (nine planted beside a target and the
    target, or a row of values that ten others hold) is a noisy count, which one user moves
    by 1 and any decision on it by a ratio of at most e^(1 / SUPPORT_NOISE_SCALE). The orders'
    ratio is that of the two density estimates k / (n d^m). Where both distances are 0 (enough
    users of each class hold the user's very values, as one-hot segments do), the score is the
    seeds' share of the users holding them, each count with a draw keyed by the values
    (`neighbour_noise`): rows of other values are other counts, which draw apart. It learns from
    distinct users (`fit(x, y, user_ids=..., noise=...)`, one row a user, failing closed
    without the noise); `predict_proba` gives (1 - score, score)."""

    def __init__(self, support: int = SEED_SUPPORT):
        self.support = support

    def fit(self, x, y, sample_weight=None, user_ids=None, noise=None) -> "SeedNeighbours":
        from sklearn.neighbors import NearestNeighbors

        if noise is None or user_ids is None:
            # The estimator travels by value to where the package is not installed: it names no
            # module of the package, and its callers fail closed before (`SupportNoise`).
            raise ValueError("the bound's noise and the rows' users are required")
        y = np.asarray(y)
        self.classes_ = np.array([0, 1])
        # The rows learned from and their classes (positions in `classes_`), as a neighbour
        # classifier of the library keeps them.
        self.n_samples_fit_, self._y = x.shape[0], (y == 1).astype(np.int64)
        self.power_ = max(1, min(int(x.shape[1]), NEIGHBOUR_POWER))
        self._seeds = self._index(NearestNeighbors, x[np.flatnonzero(y == 1)])
        self._others = self._index(NearestNeighbors, x[np.flatnonzero(y != 1)])
        # The orders of the two classes' neighbours, drawn once for the model (`neighbour_draws`):
        # every row reads the same two, so one seed's row meets two draws however many rows near
        # it are scored. The keys of the draws of the share where both distances are 0, per row
        # of values: plain texts, so the fitted scorer draws them wherever it scores.
        self._orders = tuple(int(order) for order in neighbour_orders(neighbour_draws(noise), self.support))
        self._share_keys = (noise.values_key(SEED_RADIUS_PART), noise.values_key(OTHER_RADIUS_PART))
        # (other users, seeds) holding each distinct row of values.
        self._counts = {}
        for key, seed in zip(_row_keys(x), (y == 1).tolist()):
            other_count, seed_count = self._counts.get(key, (0, 0))
            self._counts[key] = (other_count + (not seed), seed_count + seed)
        return self

    def _index(self, kind, rows):
        if rows.shape[0] == 0:
            return None
        return kind(n_neighbors=min(NEIGHBOURS_READ, rows.shape[0])).fit(rows)

    def _kth(self, index, x, orders: np.ndarray) -> Optional[np.ndarray]:
        """The distance of each row to its `orders`-th nearest of `index` (0 at an order of 0;
        past the rows learned from, the farthest of them, or infinite where that is 0), or None.
        A tree index is asked for as few neighbours as each row's order needs
        (`neighbour_reads`): half the orders are at most the support, and asking a tree for
        NEIGHBOURS_READ of every row took 1.8 times as long. A tree computes each distance alike
        however many neighbours it is asked for, so the k-th is the same to the bit; a brute
        index (a class too small for a tree) is asked once, as it is cheap."""
        if index is None:
            return None
        reach = index.n_neighbors
        wanted = np.clip(orders, 1, reach)
        picked = np.empty(len(orders))
        reads = neighbour_reads(self.support, reach) if index._fit_method != "brute" else (reach,)
        below = 0
        for read in reads:
            rows = np.flatnonzero((wanted > below) & (wanted <= read))
            below = read
            if not len(rows):
                continue
            distances, _ = index.kneighbors(x[rows], n_neighbors=read)
            picked[rows] = distances[np.arange(len(rows)), wanted[rows] - 1]
        picked[orders <= 0] = 0.0
        picked[(orders > reach) & (picked == 0)] = np.inf
        return picked

    def predict_proba(self, x) -> np.ndarray:
        rows = x.shape[0]
        score = np.empty(rows)
        for begin in range(0, rows, SCORED_ROWS):
            score[begin:begin + SCORED_ROWS] = self._scores(x[begin:begin + SCORED_ROWS])
        return np.column_stack([1.0 - score, score])

    def _scores(self, x) -> np.ndarray:
        rows = x.shape[0]
        seed_order, other_order = self._orders
        seed_orders, other_orders = np.full(rows, seed_order), np.full(rows, other_order)
        seeds, others = self._kth(self._seeds, x, seed_orders), self._kth(self._others, x, other_orders)
        if seeds is None or others is None:
            return np.full(rows, 0.0 if seeds is None else 1.0)
        weight = other_order / seed_order if seed_order > 0 and other_order > 0 else 1.0
        score = _odds_score(seeds, others, self.power_, weight)
        total = seeds + others
        score[total == 0] = 0.5
        score[np.isinf(seeds)] = 0.0
        tied = np.flatnonzero(total == 0)
        if len(tied):
            # The users holding the row's very values: their counts are the row's own, so each
            # draws its noise by the row's values (a seed's row is in one such count).
            keys = _row_keys(x[tied])
            seed_noise, other_noise = (neighbour_noise(keys, key) for key in self._share_keys)
            for at, row in enumerate(tied.tolist()):
                other, seed = self._counts.get(keys[at], (0, 0))
                noisy_seeds = max(0.0, seed + seed_noise[at])
                noisy = noisy_seeds + max(0.0, other + other_noise[at])
                if noisy > 0:
                    score[row] = noisy_seeds / noisy
        return score

    def predict(self, x) -> np.ndarray:
        return (self.predict_proba(x)[:, 1] >= 0.5).astype(int)


# The kinds of the neighbour scorer's draws: the order of the seed (other) neighbour a row's
# score reads.
SEED_RADIUS_PART, OTHER_RADIUS_PART = "seed_radius", "other_radius"
# The most neighbours of each class the scorer reads: a drawn order lies past it with a
# probability of e^(-(NEIGHBOURS_READ - SEED_SUPPORT) / SUPPORT_NOISE_SCALE) / 2, 1.5e-7, and
# is read as the last.
NEIGHBOURS_READ = 4 * SEED_SUPPORT
# The rows scored at a time: the distances to NEIGHBOURS_READ neighbours of each class, and
# their positions, of a batch of 200,000 rows took 256 MB.
SCORED_ROWS = 16384


def neighbour_reads(support: int, reach: int) -> Tuple[int, ...]:
    """How many neighbours the scorer asks an index of `reach` for, ascending, each row at the
    least that holds its order: the orders `neighbour_orders` draws about `support` lie at most
    at the support for half the rows, 4 past it for 93% and twice it for 99.7%."""
    return tuple(sorted({min(read, reach) for read in (support, support + 4, 2 * support)} | {reach}))


def neighbour_orders(noise: np.ndarray, support: int = SEED_SUPPORT) -> np.ndarray:
    """The order of the neighbour of each row whose distance its score reads: the least whole
    k for which a count of k neighbours, with the row's `noise` added, reaches `support` (0,
    a distance of 0, where the noise alone reaches it), at most NEIGHBOURS_READ + 1."""
    return np.clip(np.ceil(support - noise), 0, NEIGHBOURS_READ + 1).astype(np.int64)


def neighbour_draws(noise: "SupportNoise") -> np.ndarray:
    """The Laplace draws of scale SUPPORT_NOISE_SCALE of the orders of a model's seed and other
    neighbours (`neighbour_orders`), one each for the model: keyed by the secret, the type's
    request key and the class, never by a row. A draw keyed per row of values gave rows a hair
    apart independent draws on one and the same count, and one seed among the nearest of
    hundreds of rows tipped each row's own draw: the rows' scores added the decisions up. The
    scorer travels to the Spark executors by value, this function with it: its annotation is a
    name, so the noise's class (which holds what does not pickle) stays behind."""
    return np.array([noise.order_draw(part) for part in (SEED_RADIUS_PART, OTHER_RADIUS_PART)])


def neighbour_noise(keys: list, key: str) -> np.ndarray:
    """The Laplace draws of scale SUPPORT_NOISE_SCALE of the counts of the users holding the
    rows of values `keys` (`_row_keys`) under the text `key` (`SupportNoise.values_key`): a
    keyed hash of each row's values, so users of equal values draw alike in every batch, and the
    draw depends on no user's class. Only a row's own count reads it: a draw per row of values
    on a count that rows of other values share would draw apart on one and the same count."""
    import pandas as pd

    if not keys:
        return np.zeros(0)
    texts = np.empty(len(keys), dtype=object)
    texts[:] = keys if isinstance(keys[0], bytes) else [_key_bytes(item) for item in keys]
    hashes = pd.util.hash_array(texts, hash_key=key, categorize=False)
    uniform = ((hashes >> np.uint64(11)).astype(np.float64) + 0.5) * 2.0 ** -53
    centred = uniform - 0.5
    return -SUPPORT_NOISE_SCALE * np.sign(centred) * np.log1p(-2.0 * np.abs(centred))


def _key_bytes(key) -> bytes:
    """The bytes of a row's key (`_row_keys`): a sparse row's indices and values, each
    preceded by its length."""
    if isinstance(key, tuple):
        return b"".join(len(part).to_bytes(8, "little") + part for part in key)
    return key


def _no_noise():
    """Fails closed: the bound's counts are noisy, and no noise was given to draw them from."""
    raise MediaDcrError.from_safe(privacy.SECRET_MISSING)


def _row_keys(x) -> list:
    """A key of each row's values (dense or sparse), equal for equal rows."""
    if hasattr(x, "tocsr"):
        x = x.tocsr()
        x.sort_indices()
        return [(x.indices[x.indptr[i]:x.indptr[i + 1]].tobytes(), x.data[x.indptr[i]:x.indptr[i + 1]].tobytes())
                for i in range(x.shape[0])]
    x = np.ascontiguousarray(np.asarray(x, dtype=np.float64))
    # Each row's bytes cut from the matrix's: the same bytes as each row's own, in half the time.
    raw, width = x.tobytes(), x.shape[1] * x.itemsize
    return [raw[at:at + width] for at in range(0, len(raw), width)] if width else [b""] * x.shape[0]

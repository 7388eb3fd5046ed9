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
- Nearest neighbours: scored from noisy counts over regions that no label chose, in a module
  of their own (`neighbour_regions`), whose draws take this module's keyed noise
  (`SupportNoise.under`).
- Linear models (`bound_linear`): the coefficient of a feature on which fewer than SEED_SUPPORT
  distinct seed users differ from the feature's usual value is fixed at 0, so a flag that only
  a handful of seeds hold (one of them the target) orders nobody; every other coefficient rests
  on at least SEED_SUPPORT seed users, each of whom moves it by a share of the order of one
  over the training rows.

No rule reads an exact count of seeds: every count of the distinct seed users of a part of a
model (a leaf, a linear feature) is read with a Laplace noise of scale SUPPORT_NOISE_SCALE added (`SupportNoise`), drawn
once per upload and per part: from the task's secret bound to the publisher's data, the type's
request key, the kind of part, and the digest of what the count counts (for a leaf, the
distinct users of the training rows reaching it, seeds or not; for a feature, its position and
the users differing from its usual value). The
draw never depends on which of those users are seeds, and one region draws once however many
trees or batches reach it: a tree that splits off the same users again reads the same draw, so
the trees add no fresh noise to average away. Planting SEED_SUPPORT - 1 seed users beside a
target so that the target's row makes the SEED_SUPPORT-th then tips no decision with certainty:
one seed more or less moves a count by 1, and the probability of any one decision on it (a leaf
kept or set to add nothing, a coefficient kept or fixed at 0)
by a ratio of at most e^(1 / SUPPORT_NOISE_SCALE) = e^0.5 (about 1.65). What composes: the
distinct parts whose users hold a member's row (every region of a distinct user set that the
member's row reaches, in any tree of any batch, every feature on which it differs from the
usual value), each one such ratio; an upload that differs by one id (a near-copy) has another
request key and draws every count afresh, so near-copies average the noise away, as they do for
every published count (the rooms have no query budget).

The cost in model quality is measured on ordinary data (continuous embeddings, a real segment as
the seed) and stated in the reference documentation.
"""
import json
import struct
import warnings
from typing import Tuple

import numpy as np

from . import model_noise, privacy
from .error import MediaDcrError

# The fewest distinct seed users that any part of a model (a tree's node, a linear
# coefficient) may rest on.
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

    def under(self, figure: str) -> "SupportNoise":
        """The same audience's noise drawn under the registered `figure` in place of
        SUPPORT_FIGURE (the neighbour kind's regions, `neighbour_regions`)."""
        other = SupportNoise(self.secret, self._request)
        other._draws = privacy.FigureDraws(self.secret, figure)
        return other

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

    def order_draw(self, part: str, scale: float = SUPPORT_NOISE_SCALE) -> float:
        """One Laplace draw of `scale` for the whole audience's part of kind `part` (the
        nearest-neighbour kind's count of its seeds, `neighbour_regions`): keyed by the request
        key and the kind alone, the same in every scope, batch and fold."""
        return self._draws.laplace(privacy.RequestKey(self._request, part), scale)

    def rng(self, purpose: str) -> np.random.Generator:
        """A generator of the audience's training choice `purpose` (`privacy.training_rng`)."""
        return privacy.training_rng(self.secret, self._request, purpose)

    def sample_order(self, purpose: str, user_ids) -> np.ndarray:
        """The keyed 64-bit hash of each id of `user_ids` for the choice `purpose` (the users
        whose rows the neighbour kind's regions are fitted on, `neighbour_regions.region_sample`):
        keyed by the secret alone (`privacy.PUBLISHER_REQUEST`), never by the type's request key
        nor by a label, so every type and upload over the same publisher's data orders its users
        alike."""
        key = privacy.TrainingDraws(self.secret, privacy.PUBLISHER_REQUEST).key(purpose)
        return np.asarray(privacy.keyed_hashes(user_ids, key), dtype=np.uint64)

    def region_draws(self, parts, scales, regions: np.ndarray, count: int, user_ids, position=None):
        """(per kind of part of `parts`, the Laplace draws of its scale of `scales` for each of
        `count` regions, keyed as `draws` keys them by the digest of the distinct users each
        region holds (`regions`: the region of each row, `user_ids` its user; a user's first row
        counts); the positions of those first rows)."""
        distinct, hashed, width = self.user_parts(user_ids)
        held = np.asarray(regions)[distinct]
        sums = np.stack([np.bincount(held, weights=part, minlength=count) for part in hashed])
        totals, users = region_digests(sums, width), np.bincount(held, minlength=count)
        positions = None if position is None else np.full(count, position)
        return [self.draws(part, totals, users, positions) * (scale / SUPPORT_NOISE_SCALE)
                for part, scale in zip(parts, scales)], distinct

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
                  noise: SupportNoise, user_ids, weights=None, values=None, labels=None) -> None:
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

    Where the models' values are drawn (`model_noise.values_of`: `values`, a
    `model_noise.ModelNoise`, or the audience's own of `noise` where `model_noise.VALUES_DRAWN`;
    False for the library's exact values), the leaves' values are then learned again, tree by
    tree, from noisy sums of the rows' gradients and hessians at the noisy model's own margins
    (`model_noise.BoostedValues`: the rows' labels `labels`, those of the library's matrix `x`
    where not given, and their weights `weights`, or the matrix's, each user's cut to 1 in all),
    and the count of a leaf's seeds reads its draw at the scale of the trees' share of the bound,
    so that what one seed moves through the trees from `first_tree` on is at most
    `model_noise.MODEL_EPSILON`."""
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
    learned, scale = None, 1.0
    values = model_noise.values_of(noise, values)
    if values is not None:
        learned = _boosted_values(booster, data, trees, first_tree, values, user_ids, weights, labels)
        scale = learned.support_scale / SUPPORT_NOISE_SCALE
        offset = learned.start(int(region_digests(parts.sum(axis=1)[:, None], width)[0]), len(distinct)) \
            if first_tree == 0 else 0.0
    changed = False
    step = max(1, LEAF_VALUES // max(1, data.num_row()))
    for begin in range(first_tree, len(trees), step):
        end = min(begin + step, len(trees))
        rows = _leaves(booster, data, begin, end)
        users = np.ascontiguousarray(rows[distinct].T)
        # Every row's leaf, where the leaves' values are learned again from the rows' sums.
        rows = np.ascontiguousarray(rows.T) if learned is not None else None
        seed_leaves = np.ascontiguousarray(_leaves(booster, seeds, begin, end).T)
        for t in range(begin, end):
            tree, at = trees[t], t - begin
            leaf = tree["left_children"].values == -1
            counted, digests = _noisy_leaf_counts(tree, seed_leaves[at], users[at], parts, width, noise, scale)
            if learned is not None:
                # Every leaf's value learned again from noisy sums (`model_noise.BoostedValues`).
                kept = np.flatnonzero(leaf & (counted >= support))
                where = np.searchsorted(digests[0], kept)
                drawn = learned.tree_values(t, rows[at], leaf, kept, digests[1][where], digests[2][where],
                                            offset if t == 0 else 0.0).astype(np.float32)
                for key in ("split_conditions", "base_weights"):
                    tree[key].values_in(raw)[leaf] = drawn[leaf]
                changed = True
                continue
            edited = np.flatnonzero(leaf & (counted < support))
            if len(edited):
                for key in ("split_conditions", "base_weights"):
                    tree[key].values_in(raw)[edited] = np.float32(0.0)
                changed = True
    if changed:
        booster.load_model(raw)


def _boosted_values(booster, data, trees, first_tree: int, values, user_ids, weights, labels):
    """The relearning of the trees' values from `first_tree` on (`model_noise.BoostedValues`)
    over the rows of the library's matrix `data`: their margins before those trees, their
    labels and user weights."""
    eta, lam = model_noise.booster_rates(booster)
    labels = data.get_label() if labels is None else np.asarray(labels, dtype=np.float64)
    weights = data.get_weight() if weights is None else weights
    if len(labels) != data.num_row():
        raise ValueError("the training rows' labels are required")
    # The margins the trees learned at: the matrix's own where it carries them (a batch that
    # continues a model), else those of the trees before, from the model's base score on.
    margins = data.get_base_margin()
    if len(margins) != data.num_row() and first_tree:
        margins = booster.predict(data, output_margin=True, iteration_range=(0, first_tree))
    elif len(margins) != data.num_row():
        base = float(json.loads(booster.save_config())["learner"]["learner_model_param"]["base_score"].strip("[]"))
        base = min(max(base, 1e-6), 1.0 - 1e-6)
        margins = np.full(data.num_row(), np.log(base / (1.0 - base)))
    return model_noise.BoostedValues(values, labels, model_noise.user_weights(user_ids, weights),
                                     np.asarray(margins).reshape(-1), len(trees) - first_tree, eta, lam, first_tree)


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


def _noisy_leaf_counts(tree: dict, seed_leaves, user_leaves, parts, width: int, noise: SupportNoise,
                       scale: float = 1.0):
    """Per node of the tree, the distinct seeds' count (`seed_leaves`: their leaves) plus the
    noise `noise` draws for the distinct users reaching it (`user_leaves`, their hashes' parts
    `parts` of `width` bits), times `scale`; at a split, the count alone (never read). Linear in
    the users.
    With it, (the leaves' positions, their users' digests, their distinct users' counts)."""
    leaf = tree["left_children"].values == -1
    nodes = len(leaf)
    counts = np.bincount(seed_leaves, minlength=nodes).astype(np.float64)
    at = np.flatnonzero(leaf)
    sums = np.stack([np.bincount(user_leaves, weights=part, minlength=nodes)[at] for part in parts])
    users = np.bincount(user_leaves, minlength=nodes)[at]
    totals = region_digests(sums, width)
    counts[at] += scale * noise.draws(LEAF_PART, totals, users)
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
    `weights`, at the model's mean rate), is fixed at 0. Where the models' values are drawn
    (`model_noise.values_of`, as for the trees), the coefficients are instead the noisy ones of
    `model_noise.perturbed_linear`, and the rules above, which read exact counts and
    coefficients, are not applied: the noise bounds what one seed moves through every
    coefficient to `model_noise.MODEL_EPSILON`, and a rule on exact values would add to it."""
    estimator = model.steps[-1][1] if hasattr(model, "steps") else model
    scaled = model[:-1].transform(rows) if hasattr(model, "steps") else rows
    values = model_noise.values_of(noise, values)
    if values is not None:
        if labels is None:
            raise ValueError("the training rows' labels are required")
        distinct, parts, width = noise.user_parts(user_ids)
        digest = (int(region_digests(parts.sum(axis=1)[:, None], width)[0]), len(distinct))
        model_noise.perturbed_linear(estimator, scaled, labels, weights, user_ids, values, digest)
        return
    weak = thin_features(seed_rows, rows, support, labels, noise=noise, user_ids=user_ids)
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


def _no_noise():
    """Fails closed: the bound's counts are noisy, and no noise was given to draw them from."""
    raise MediaDcrError.from_safe(privacy.SECRET_MISSING)

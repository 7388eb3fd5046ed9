"""The keyed folds and random choices of training and evaluation.

A user's fold is a hash of its id keyed with the secret (`keyed_folds`), so a requester who knows
its ids cannot tell the folds. Every random choice of training (samples, library seeds, row
weights, tie-breaks) is drawn from the secret, the request key of the audience it serves and its
purpose (`training_seed`, `training_rng`, `TrainingDraws`), never from a constant, a position or
the users that matched: an exact re-upload trains alike, one id more trains afresh.
"""
import hashlib

import numpy as np

from .member_digests import _as_text
from .requester_keys import RequestKey
from .secret_keys import _FOLD_DOMAIN, _TRAINING_DOMAIN


def keyed_folds(ids, secret: bytes, folds: int = 5) -> np.ndarray:
    """The fold (0 to folds - 1) of each id, from a hash keyed with the secret: a requester who
    knows its ids cannot tell which of them a fold holds (fold 0 is the held-out share where
    one share is held out)."""
    return (keyed_hashes(ids, secret) % np.uint64(folds)).astype(np.int64)


def keyed_hashes(ids, secret: bytes) -> np.ndarray:
    """The 64-bit hash of each id (as text) keyed with `secret`, vectorised: the order of the
    ids that `keyed_folds` cuts into folds, and any order of users that must follow the secret
    and the ids alone."""
    values = _as_text(ids)
    if len(values) == 0:
        return np.zeros(0, dtype=np.uint64)
    import pandas as pd

    return pd.util.hash_array(values, hash_key=_fold_key(secret), categorize=False)


def spark_keyed_fold(id_column, secret: bytes, folds: int = 5):
    """The Spark column of `keyed_folds`' rule for an id column (Spark's own 64-bit hash, so a
    fold from Spark is compared only with folds from Spark)."""
    from pyspark.sql import functions as F

    hashed = F.xxhash64(F.lit(_fold_key(secret)), id_column.cast("string"))
    return F.pmod(hashed, F.lit(folds))


def _fold_key(secret: bytes) -> str:
    return hashlib.sha256(_FOLD_DOMAIN + secret).hexdigest()[:16]


def _training_material(secret: bytes, request, purpose: str, parts) -> bytes:
    material = hashlib.sha256(_TRAINING_DOMAIN)
    material.update(len(secret).to_bytes(2, "little") + secret)
    material.update(RequestKey(request, purpose, *parts).key())
    return material.digest()


def training_seed(secret: bytes, request, purpose: str, *parts) -> int:
    """The seed (0 to 2**31 - 1, which every library takes) of one random choice of training or
    evaluation for the audience the requester defined: `request` is its request key (a
    `RequestKey`, a `GroupDigest` or the digest bytes of its upload or definition), `purpose`
    names the choice ("balance", "knn_sample", "boosting"...) and `parts` the group within it
    (a scope, a batch, a fold). Two choices never share a seed; an exact re-upload gets the
    same seeds, and one more uploaded id, matched or not, gets fresh ones."""
    return int.from_bytes(_training_material(secret, request, purpose, parts)[:4], "little") & 0x7FFFFFFF


def training_rng(secret: bytes, request, purpose: str, *parts) -> np.random.Generator:
    """A generator for one random choice of training or evaluation, keyed as `training_seed`
    is (from all 256 bits of the keyed digest)."""
    return np.random.default_rng(int.from_bytes(_training_material(secret, request, purpose, parts), "little"))


# Each row a gradient-boosted or linear model learns from weighs a keyed draw of mean 1 and
# spread ROW_WEIGHT_SPREAD (a gamma draw). Balancing the classes draws nothing where they stand
# in a whole ratio (equal, four to one, ten or more to one), and a gradient-boosted model at its
# defaults ignores its seed, so without the weights the same matched users trained the same
# model: an upload with one more id of nobody gave exactly the list of the upload without it.
# The weights make every training draw, whatever the ratio; the spread between trainings is what
# hides one seed user more or less. A draw per row costs far less than sampling rows per tree.
ROW_WEIGHT_SPREAD = 0.5


def row_weights(rng: np.random.Generator, rows: int) -> np.ndarray:
    """The weights of `rows` training rows (mean 1, spread ROW_WEIGHT_SPREAD), drawn from `rng`,
    a generator keyed by the secret, the audience's request and the publisher's data."""
    return rng.gamma(1 / ROW_WEIGHT_SPREAD ** 2, ROW_WEIGHT_SPREAD ** 2, size=rows)


class TrainingDraws:
    """The random choices of one audience's training and evaluation: `request` is its request
    key, `parts` say which of its models the choices serve (a model kind, a scope). A choice is
    named by its purpose and the parts that tell it apart (a fold, a batch) and drawn by
    `training_seed`/`training_rng` from the secret, the request, the purpose, `parts` and those
    parts, so no two choices share a draw."""

    __slots__ = ("secret", "request", "parts")

    def __init__(self, secret: bytes, request, *parts):
        self.secret, self.request, self.parts = secret, request, parts

    def seed(self, purpose: str, *parts) -> int:
        """A library's seed for one choice."""
        return training_seed(self.secret, self.request, purpose, *self.parts, *parts)

    def rng(self, purpose: str, *parts) -> np.random.Generator:
        """A generator for one choice."""
        return training_rng(self.secret, self.request, purpose, *self.parts, *parts)

    def row_weights(self, rows: int, *parts) -> np.ndarray:
        """The keyed weights (`row_weights`) of the `rows` rows one model learns from."""
        return row_weights(self.rng("row_weights", *parts), rows)

    def key(self, purpose: str, *parts) -> bytes:
        """Thirty-two bytes for one choice that hashes each user's id (`keyed_folds`): a user's
        fold then follows from the secret, the request and the user alone, never from the other
        users matched, and nobody who knows the ids can tell the folds."""
        return self.rng(purpose, *parts).bytes(32)

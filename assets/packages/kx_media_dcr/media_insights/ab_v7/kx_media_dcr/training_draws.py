"""The random choices of one audience's training and evaluation: its folds, its held-out users,
the samples its models learn from, the models' own seeds and the HOWSO tie-breaks.

Each choice is drawn from the task's secret and the request key of the audience it serves (the
key its figures draw their noise from: the ids uploaded for an audience type, or the definition
of a seed's user list), and named by its purpose, through the privacy module's `training_seed`
and `training_rng`. Nothing is drawn from a constant or from which users matched: an exact
re-upload trains and measures the same models, and an upload that adds one id, matched or not,
retrains on fresh folds and samples. So no model figure or lookalike list is a fixed function of
the matched users, and one more seed user moves a figure no more than retraining does."""
from typing import Optional

import numpy as np

from .privacy import training_rng, training_seed


class TrainingDraws:
    """The draws of one audience's models; `request` is its request key (bytes). A choice is
    named by its purpose and the parts that tell it apart within the audience (a model type, a
    fold), so no two choices share a draw."""

    __slots__ = ("_secret", "_request")

    def __init__(self, secret: bytes, request: Optional[bytes]):
        self._secret = secret
        self._request = request

    def seed(self, purpose: str, *parts) -> int:
        """A library's seed for one choice."""
        return training_seed(self._secret, self._request, purpose, *parts)

    def rng(self, purpose: str, *parts) -> np.random.Generator:
        """A generator for one choice."""
        return training_rng(self._secret, self._request, purpose, *parts)

    def key(self, purpose: str, *parts) -> bytes:
        """Thirty-two bytes for one choice that hashes each user's id (`privacy.keyed_folds`): a
        user's fold then follows from the secret, the request and the user alone, never from the
        other users matched, and nobody who knows the ids can tell the folds."""
        return self.rng(purpose, *parts).bytes(32)

"""The HOWSO lookalike model: an instance-based learner of the howso-engine library, behind
the same fit and score calls as the other model types."""
import os
import tempfile
from typing import Optional

import numpy as np

from .error import MediaDcrError

# Users with equal features (the same segments and demographics, equal embeddings) lie at equal
# distances, and the engine breaks such ties in an order it does not fix (it differs between
# runs and threads, whatever the seed): the analysis then measures other neighbours and the
# scores differ from run to run. Each learned row is moved by a draw of at most this share of
# its feature's range, taken from the generator the model is given (keyed by the request), so no
# two rows tie and every run of the same request finds the same neighbours; the move is far
# below any difference between two users' values.
TIE_BREAK = 1e-6
# The analysis searches this small grid of neighbour counts and distance exponents, without
# per-case deviations: it finds the model of the full default search on the data measured
# (AUC within 0.01) in a fifth of the time, and the analysis is nearly all of a HOWSO
# evaluation's cost (minutes for a sample of a few thousand users with many features).
ANALYSIS = {"use_deviations": False, "k_values": [8, 13, 20], "p_values": [0.5, 1.0, 2.0]}


class HowsoModel:
    """Learns whether a user belongs to the seed audience; `score` gives the probability. `seed`
    seeds the engine's own random choices and `ties` draws the tie-breaking moves; the scoring
    draws both from the secret and the request of the audience the model learns."""

    def __init__(self, working_dir: Optional[str], seed: int, ties: np.random.Generator):
        try:
            from howso.engine import Trainee  # imported here: only rooms with this model install it
        except ImportError:
            raise MediaDcrError.from_safe("The HOWSO model needs the howso-engine package") from None
        self._trainee_class = Trainee
        self._working_dir = working_dir or tempfile.gettempdir()
        self._trainee = None
        self._features = []
        self._seed = int(seed)
        self._ties = ties

    def fit(self, x: np.ndarray, y: np.ndarray) -> "HowsoModel":
        import pandas as pd

        if len(x) == 0 or len(set(int(v) for v in y)) < 2:
            raise MediaDcrError.from_safe("The model needs seed users and other users to learn from")
        self._features = [f"f{i}" for i in range(x.shape[1])]
        frame = pd.DataFrame(_without_ties(np.asarray(x, dtype=float), self._ties), columns=self._features)
        frame["label"] = np.asarray(y, dtype=int).astype(str)
        attributes = {name: {"type": "continuous"} for name in self._features}
        attributes["label"] = {"type": "nominal"}
        os.makedirs(self._working_dir, exist_ok=True)
        self._trainee = self._trainee_class(features=attributes, persistence="never")
        self._trainee.set_random_seed(self._seed)
        self._trainee.train(frame)
        self._trainee.analyze(context_features=self._features, action_features=["label"], **ANALYSIS)
        return self

    def score(self, x: np.ndarray) -> np.ndarray:
        import pandas as pd

        if self._trainee is None:
            raise MediaDcrError.from_safe("The model has not been trained")
        frame = pd.DataFrame(x, columns=self._features)
        result = self._trainee.react(frame, context_features=self._features, action_features=["label"],
                                     details={"categorical_action_probabilities": True})
        details = result["details"]["categorical_action_probabilities"]
        return np.array([float(d.get("label", {}).get("1", 0.0)) for d in details])

    def close(self) -> None:
        if self._trainee is not None:
            self._trainee.delete()
            self._trainee = None


def _without_ties(x: np.ndarray, ties: np.random.Generator) -> np.ndarray:
    """`x` with every row moved by a draw from `ties` of at most TIE_BREAK of each feature's
    range (of 1 for a constant feature): the same rows and generator give the same moves."""
    if x.size == 0:
        return x
    spread = x.max(axis=0) - x.min(axis=0)
    scale = np.where(spread > 0, spread, 1.0) * TIE_BREAK
    return x + ties.random(x.shape) * scale

"""Model evaluations, run per scope before the scopes are merged or on the merged list."""
import os
from dataclasses import dataclass, field
from enum import Enum
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from sklearn.metrics import roc_auc_score

from .error import MediaDcrError
from .privacy import SECRET_VARIABLE, keyed_folds, others_fold_key, published_scores, ranked_order, read_secret, roc_points
from .privacy import held_out_rows as privacy_held_out_rows

NUM_DISTANCE_SAMPLES = 100
ROLLING_WINDOW = 100
TEST_SHARE = 0.2
# The held-out share is one of this many folds.
FOLDS = 5


def held_out_users(user_ids: pd.Series, fold_key: Optional[bytes] = None) -> np.ndarray:
    """True for the users kept out of training when evaluating (about TEST_SHARE of them): the
    first of FOLDS folds of a hash of the user id keyed with `fold_key` (a draw from the task's
    secret and the audience type's request key, see `score_users.fold_key`), or with the
    secret alone when none is given, so a requester cannot tell which of its users were held
    out. The choice depends on the user id and the key alone, so a user is held out in every
    scope or in none: a user's merged score, their best across scopes, never comes from a
    model that trained on them."""
    return keyed_folds(user_ids.to_numpy(), fold_secret() if fold_key is None else fold_key, FOLDS) == 0


def fold_secret() -> bytes:
    """The task's secret, which keys the held-out choice. A scoring that evaluates draws noise and
    has read (and checked) the secret before it holds anyone out; a direct call without one, for
    a run without noise, gets a fixed key."""
    return read_secret() if SECRET_VARIABLE in os.environ else bytes(4)


def held_out_rows(user_ids: pd.Series, seeds, folds: Optional[Tuple[bytes, bytes]] = None) -> np.ndarray:
    """True for the rows kept out of training when evaluating (about TEST_SHARE of each class):
    a seed's row (`seeds` true) where the type's fold holds its id out (`held_out_users` under
    `folds[0]`, see `score_users.fold_key`), any other row where the fold of the other users does
    (under `folds[1]`, `privacy.others_fold_key`: the task's secret alone, the same in every type
    and upload). Both keys follow from the secret alone where `folds` is None."""
    if folds is None:
        secret = fold_secret()
        folds = (secret, others_fold_key(secret))
    return privacy_held_out_rows(user_ids.to_numpy(), seeds, folds[0], folds[1], FOLDS)


def split_held_out(frame: pd.DataFrame, hold_out: bool, label: Optional[str] = None,
                   folds: Optional[Tuple[bytes, bytes]] = None):
    """Train and test rows of the matchable users; users are held out only when evaluating, by
    `held_out_rows` with the seeds of column `label`."""
    matchable = frame[frame["matchable"] == 1]
    if not hold_out:
        return matchable, matchable.iloc[:0]
    test_mask = held_out_rows(matchable["user_id"], (matchable[label] == 1).to_numpy(), folds)
    return matchable[~test_mask], matchable[test_mask]


class ModelEvaluationType(str, Enum):
    ROC_CURVE = "ROC_CURVE"
    DISTANCE_TO_EMBEDDING = "DISTANCE_TO_EMBEDDING"
    JACCARD = "JACCARD"


class ModelEvaluationRocCurve:
    name = "roc_curve"
    needs_embeddings = False

    def evaluate(self, y_true: np.ndarray, y_score: np.ndarray, features: Optional[np.ndarray],
                 ties: np.ndarray) -> Dict[str, Any]:
        """The curve at the fixed grid of shares of the ranked users (`privacy.roc_points`, ties by
        the drawn keys `ties`) and the area under the exact curve."""
        if len(np.unique(y_true)) < 2:
            # One class only: the curve is undefined; report it empty rather than fail.
            return {"fpr": [], "tpr": [], "auc": None}
        return {**roc_points(y_score, y_true, ties), "auc": float(roc_auc_score(y_true, y_score))}


class ModelEvaluationJaccard:
    name = "jaccard"
    needs_embeddings = False

    def evaluate(self, y_true: np.ndarray, y_score: np.ndarray, features: Optional[np.ndarray],
                 ties: Optional[np.ndarray] = None) -> Dict[str, Any]:
        """The Jaccard score of the seed users and the users scoring above each threshold from 0
        to 1 in steps of 0.01 (0 where both are empty), from two sorts: per threshold, the users
        above it and the seed users among them are counts of the sorted scores."""
        y_score = np.asarray(y_score, dtype=float)
        positive = np.asarray(y_true) == 1
        everyone, seeds = np.sort(y_score), np.sort(y_score[positive])
        thresholds = [step / 100 for step in range(101)]
        selected = len(everyone) - np.searchsorted(everyone, thresholds, side="right")
        both = len(seeds) - np.searchsorted(seeds, thresholds, side="right")
        union = selected + len(seeds) - both
        return {"scores": [{"score": float(b / u) if u else 0.0, "threshold": threshold}
                           for b, u, threshold in zip(both.tolist(), union.tolist(), thresholds)]}


class ModelEvaluationDistanceToEmbedding:
    name = "distance_to_embedding"
    needs_embeddings = True

    def evaluate(self, y_true: np.ndarray, y_score: np.ndarray, features: Optional[np.ndarray],
                 ties: np.ndarray) -> Dict[str, Any]:
        """The distance of the mean embedding of the best-ranked users (`ranked_order`, ties by
        the drawn keys `ties`) from that of all, at NUM_DISTANCE_SAMPLES places of the ranking."""
        if features is None or len(features) == 0:
            return {"rolling_full": [], "rolling_hundred": []}
        features = np.asarray(features, dtype=float)
        baseline = features.mean(axis=0)
        cumulative = np.cumsum(features[ranked_order(y_score, ties)], axis=0)
        return self.distances(lambda count: cumulative[count - 1] if count > 0 else 0, len(features), baseline)

    @staticmethod
    def windows(n: int) -> List[Tuple[int, int]]:
        """(the ranked users counted, where the last ROLLING_WINDOW of them start) of each of the
        NUM_DISTANCE_SAMPLES places of a ranking of `n` users."""
        positions = [int(i * n / NUM_DISTANCE_SAMPLES) for i in range(NUM_DISTANCE_SAMPLES)]
        return [(position + 1, max(0, position + 1 - ROLLING_WINDOW)) for position in positions]

    @classmethod
    def bounds(cls, n: int) -> np.ndarray:
        """The counts of best-ranked users whose summed embeddings the distances of a ranking
        of `n` users read, ascending, 0 and `n` included: at most 2 x NUM_DISTANCE_SAMPLES + 1."""
        return np.unique(np.array([0, n, *(count for window in cls.windows(n) for count in window)], dtype=np.int64))

    @classmethod
    def distances(cls, prefix, n: int, baseline) -> Dict[str, Any]:
        """The distances of a ranking of `n` users from `prefix(count)`, the summed embeddings of
        its `count` best-ranked users (for the counts of `bounds`), and `baseline`, the mean
        embedding of all."""
        full, hundred = [], []
        for count, start in cls.windows(n):
            full.append(float(np.linalg.norm(prefix(count) / count - baseline)))
            hundred.append(float(np.linalg.norm((prefix(count) - prefix(start)) / (count - start) - baseline)))
        return {"rolling_full": full, "rolling_hundred": hundred}


EVALUATIONS = {
    ModelEvaluationType.ROC_CURVE.value: ModelEvaluationRocCurve,
    ModelEvaluationType.DISTANCE_TO_EMBEDDING.value: ModelEvaluationDistanceToEmbedding,
    ModelEvaluationType.JACCARD.value: ModelEvaluationJaccard,
}


def _evaluations(names: Any) -> List[Any]:
    if names is None:
        return []
    if not isinstance(names, list):
        raise MediaDcrError.from_safe("Model evaluation types must be given as a list")
    result = []
    for name in names:
        if not isinstance(name, str) or name not in EVALUATIONS:
            raise MediaDcrError.from_safe(f"Unsupported evaluation type: {name}")
        result.append(EVALUATIONS[name]())
    return result


@dataclass
class ModelEvaluationConfig:
    pre_scope_merge: List[Any] = field(default_factory=list)
    post_scope_merge: List[Any] = field(default_factory=list)

    @classmethod
    def from_json(cls, document: Any) -> "ModelEvaluationConfig":
        if not isinstance(document, dict):
            raise MediaDcrError.from_safe("The model evaluation must be a JSON object")
        return cls(_evaluations(document.get("preScopeMerge")), _evaluations(document.get("postScopeMerge")))


def embedding_columns(columns: Sequence[str]) -> List[str]:
    """Feature columns that hold an embedding dimension (e0, e1, ...)."""
    return [c for c in columns if len(c) > 1 and c[0] == "e" and c[1:].isdigit()]


def evaluated_scores(y_pred) -> np.ndarray:
    """The scores as every evaluation reads them: as a ranking reads them
    (`privacy.published_scores`, whole steps of log-odds). The area under the curve and the
    Jaccard scores' thresholds compared raw scores, so a score that one member's row moved by
    less than a step (a float's last bits included) still moved them."""
    return published_scores(np.asarray(y_pred, dtype=float))


def calculate_quality_for_model(y_test: np.ndarray, y_pred: np.ndarray, evaluations: Sequence[Any],
                                X: Optional[np.ndarray], ties: np.ndarray) -> List[Tuple[str, Dict[str, Any]]]:
    """Runs the evaluations; those that need embeddings are skipped when X holds none. `ties`
    are the drawn tie keys of the users (`privacy.tie_order`): every evaluation that ranks them
    orders users of equal score by those keys; every evaluation reads the scores at their steps
    (`evaluated_scores`)."""
    y_pred = evaluated_scores(y_pred)
    results = []
    for evaluation in evaluations:
        if evaluation.needs_embeddings and (X is None or X.shape[1] == 0):
            continue
        results.append((evaluation.name, {"data": evaluation.evaluate(np.asarray(y_test), np.asarray(y_pred), X,
                                                                      np.asarray(ties))}))
    return results

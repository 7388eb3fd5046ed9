"""Model evaluations, run per scope before the scopes are merged or on the merged list."""
from dataclasses import dataclass, field
from enum import Enum
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from sklearn.metrics import jaccard_score, roc_auc_score, roc_curve

from .error import MediaDcrError

NUM_DISTANCE_SAMPLES = 100
ROLLING_WINDOW = 100
NO_EMBEDDINGS = "The features hold no embeddings"


class ModelEvaluationType(str, Enum):
    ROC_CURVE = "ROC_CURVE"
    DISTANCE_TO_EMBEDDING = "DISTANCE_TO_EMBEDDING"
    JACCARD = "JACCARD"


class ModelEvaluationRocCurve:
    name = "roc_curve"
    needs_embeddings = False

    def evaluate(self, y_true: np.ndarray, y_score: np.ndarray, features: Optional[np.ndarray]) -> Dict[str, Any]:
        if len(np.unique(y_true)) < 2:
            # One class only: the curve is undefined; report it empty rather than fail.
            return {"fpr": [], "tpr": [], "auc": None, "test_set_size": int(len(y_true)),
                    "test_set_positive_examples_size": int(np.sum(y_true))}
        fpr, tpr, _ = roc_curve(y_true, y_score)
        return {"fpr": fpr.tolist(), "tpr": tpr.tolist(), "auc": float(roc_auc_score(y_true, y_score)),
                "test_set_size": int(len(y_true)),
                "test_set_positive_examples_size": int(np.sum(y_true))}


class ModelEvaluationJaccard:
    name = "jaccard"
    needs_embeddings = False

    def evaluate(self, y_true: np.ndarray, y_score: np.ndarray, features: Optional[np.ndarray]) -> Dict[str, Any]:
        scores = []
        for step in range(101):
            threshold = step / 100
            predicted = (y_score > threshold).astype(int)
            score = jaccard_score(y_true, predicted, zero_division=0.0)
            scores.append({"score": float(score), "threshold": threshold})
        return {"scores": scores}


class ModelEvaluationDistanceToEmbedding:
    name = "distance_to_embedding"
    needs_embeddings = True

    @staticmethod
    def not_computed() -> Dict[str, Any]:
        """The result when the features hold no embeddings: no samples, and a reason that tells
        it apart from a run that had embeddings but no rows."""
        return {"rolling_full": [], "rolling_hundred": [], "not_computed": NO_EMBEDDINGS}

    def evaluate(self, y_true: np.ndarray, y_score: np.ndarray, features: Optional[np.ndarray]) -> Dict[str, Any]:
        if features is None or len(features) == 0:
            return {"rolling_full": [], "rolling_hundred": []}
        features = np.asarray(features, dtype=float)
        baseline = features.mean(axis=0)
        ordered = features[np.argsort(-y_score, kind="stable")]
        cumulative = np.cumsum(ordered, axis=0)
        n = len(ordered)
        positions = [int(i * n / NUM_DISTANCE_SAMPLES) for i in range(NUM_DISTANCE_SAMPLES)]
        full, hundred = [], []
        for position in positions:
            full.append(float(np.linalg.norm(cumulative[position] / (position + 1) - baseline)))
            start = max(0, position + 1 - ROLLING_WINDOW)
            window = cumulative[position] - (cumulative[start - 1] if start > 0 else 0)
            hundred.append(float(np.linalg.norm(window / (position + 1 - start) - baseline)))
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


def calculate_quality_for_model(y_test: np.ndarray, y_pred: np.ndarray, evaluations: Sequence[Any],
                                X: Optional[np.ndarray]) -> List[Tuple[str, Dict[str, Any]]]:
    """Runs the evaluations; one that needs embeddings when X holds none is reported as not computed."""
    results = []
    for evaluation in evaluations:
        if evaluation.needs_embeddings and (X is None or X.ndim < 2 or X.shape[1] == 0):
            results.append((evaluation.name, {"data": evaluation.not_computed()}))
            continue
        results.append((evaluation.name, {"data": evaluation.evaluate(np.asarray(y_test), np.asarray(y_pred), X)}))
    return results

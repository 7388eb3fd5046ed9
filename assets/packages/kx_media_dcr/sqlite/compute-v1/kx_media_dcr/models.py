"""The candidate lookalike models and the measures of their quality.

Three scorers compete per audience and scope: gradient-boosted trees (XGB),
logistic regression (LOGIT) and nearest neighbours (KNN). The matchable users
fall into three parts: the test users (about TEST_SHARE of them, chosen by user
id alike in every scope, so that no model of any scope trains on them), and of
the rest a seeded training part and a validation part. Which users are test
users follows from a hash of the id keyed with the task's secret. Each candidate is fitted
on the training part and judged by its ROC AUC on the validation part, which
resampling never touches; the best one scores the users, and its quality is
reported on the test users alone, which took part neither in training nor in
the choice.
"""
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence

import numpy as np
import pandas as pd
from sklearn.metrics import roc_auc_score, roc_curve
from sklearn.model_selection import train_test_split
from sklearn.neighbors import KNeighborsClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from xgboost import XGBRegressor

from . import privacy

__all__ = ["MODEL_NAMES", "FittedModel", "new_model", "score", "held_out_users", "holdout_split", "choose_model", "roc",
           "jaccard", "distance_to_seed"]

RANDOM_SEED = 42
MODEL_NAMES = ("XGB", "LOGIT", "KNN")
VALIDATION_SHARE = 0.2
TEST_SHARE = 0.2
HOLD_OUT_BUCKETS = 10_000
MAX_NEIGHBOURS = 25
KNN_MAX_ROWS = 4000
ROC_POINTS = 101


def new_model(name: str, training_rows: int):
    """An unfitted scorer of the given kind."""
    if name == "XGB":
        return XGBRegressor(random_state=RANDOM_SEED)
    if name == "LOGIT":
        return make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000, random_state=RANDOM_SEED))
    if name == "KNN":
        neighbours = max(1, min(MAX_NEIGHBOURS, training_rows // 20))
        return make_pipeline(StandardScaler(), KNeighborsClassifier(n_neighbors=neighbours))
    raise ValueError(f"Unknown model '{name}'")


def score(model, features: pd.DataFrame) -> np.ndarray:
    """Higher means more alike the seed."""
    if len(features) == 0:
        return np.zeros(0)
    if hasattr(model, "predict_proba"):
        return model.predict_proba(features)[:, 1]
    return np.asarray(model.predict(features), dtype=float)


@dataclass
class FittedModel:
    name: str
    model: object
    features: List[str]
    validation_auc: Optional[float]
    # Labels and scores of the scope's test users, for the reported quality.
    test_labels: np.ndarray = None
    test_scores: np.ndarray = None

    def score(self, frame: pd.DataFrame) -> np.ndarray:
        return score(self.model, frame[self.features])


def held_out_users(user_ids: pd.Series, secret: Optional[bytes] = None) -> np.ndarray:
    """True for the test users. The choice depends on the user id and the task's secret
    (`secret`, read from the task when not given) alone, so a user is a test user in every
    scope or in none, a merged ranking can be judged on users that no model has seen, and a
    requester who knows its ids cannot tell which of them were held out."""
    secret = privacy.read_secret() if secret is None else secret
    buckets = privacy.keyed_folds(user_ids.to_numpy(), secret, HOLD_OUT_BUCKETS)
    return buckets < int(TEST_SHARE * HOLD_OUT_BUCKETS)


def holdout_split(labels: np.ndarray):
    """(training, validation) positions, stratified and seeded."""
    positions = np.arange(len(labels))
    return train_test_split(positions, test_size=VALIDATION_SHARE, random_state=RANDOM_SEED, stratify=labels)


def _auc(labels: np.ndarray, scores: np.ndarray) -> Optional[float]:
    if len(set(labels.tolist())) < 2:
        return None
    return float(roc_auc_score(labels, scores))


def _fit_rows(name: str, training: pd.DataFrame, label: str) -> pd.DataFrame:
    """The rows a candidate learns from: all of them, but the nearest-neighbour scorer learns
    from a seeded sample of at most KNN_MAX_ROWS, stratified by the label. Its every query
    compares a user with the users it learnt from (with the many ties of one-hot features, with
    nearly all of them), so its cost would grow with the square of the users."""
    if name != "KNN" or len(training) <= KNN_MAX_ROWS:
        return training
    stratify = training[label] if training[label].value_counts().min() >= 2 else None
    sample, _ = train_test_split(training, train_size=KNN_MAX_ROWS, random_state=RANDOM_SEED, stratify=stratify)
    return sample


def choose_model(training: pd.DataFrame, label: str, features: List[str], validation: pd.DataFrame,
                 names: Sequence[str] = MODEL_NAMES) -> FittedModel:
    """Fits every candidate on `training` and keeps the best by validation AUC
    (the earlier candidate on a tie)."""
    best = None
    labels = validation[label].to_numpy()
    for name in names:
        rows = _fit_rows(name, training, label)
        model = new_model(name, len(rows))
        model.fit(rows[features], rows[label])
        scores = score(model, validation[features])
        auc = _auc(labels, scores)
        if best is None or (auc is not None and (best.validation_auc is None or auc > best.validation_auc)):
            best = FittedModel(name, model, features, auc)
    return best


# Published rates (ROC points, AUC, Jaccard) carry two decimals: over the groups of at least
# MINIMUM_GROUP users that they are shown for, a rate so rounded gives back no exact count.
RATE_DIGITS = 2
HIDDEN_ROC = {"auc": None, "fpr": [], "tpr": []}


def roc(labels: np.ndarray, scores: np.ndarray) -> Dict[str, object]:
    """ROC AUC and at most 101 points of the curve, rounded to two decimals."""
    auc = _auc(labels, scores)
    if auc is None:
        return dict(HIDDEN_ROC)
    fpr, tpr, _ = roc_curve(labels, scores)
    picks = np.unique(np.linspace(0, len(fpr) - 1, min(ROC_POINTS, len(fpr))).round().astype(int))
    return {"auc": round(auc, RATE_DIGITS), "fpr": [round(float(v), RATE_DIGITS) for v in fpr[picks]],
            "tpr": [round(float(v), RATE_DIGITS) for v in tpr[picks]]}


def jaccard(selected, seed) -> float:
    """Overlap of the selected users with the seed users, rounded to two decimals."""
    selected, seed = set(selected), set(seed)
    union = selected | seed
    return round(len(selected & seed) / len(union), RATE_DIGITS) if union else 0.0


def distance_to_seed(features: pd.DataFrame, selected_mask: np.ndarray, seed_mask: np.ndarray) -> Dict[str, Optional[float]]:
    """Mean Euclidean distance to the seed's centroid in feature space, of the
    selected users and of all users (the selected should be closer)."""
    if not seed_mask.any() or len(features) == 0:
        return {"selected": None, "all": None}
    values = features.to_numpy(dtype=float)
    centroid = values[seed_mask].mean(axis=0)
    distances = np.sqrt(((values - centroid) ** 2).sum(axis=1))
    selected = float(distances[selected_mask].mean()) if selected_mask.any() else None
    return {"selected": None if selected is None else round(selected, 6), "all": round(float(distances.mean()), 6)}

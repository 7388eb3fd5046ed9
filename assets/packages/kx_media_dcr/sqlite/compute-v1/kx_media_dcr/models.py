"""The candidate lookalike models and the measures of their quality.

Three scorers compete per audience and scope: gradient-boosted trees (XGB),
logistic regression (LOGIT) and nearest neighbours (KNN). The matchable users
fall into three parts: the test users (about TEST_SHARE of them, chosen by user
id alike in every scope, so that no model of any scope trains on them), and of
the rest a training part and a validation part. Which seed users are test users
follows from a hash of the id keyed with a draw from the task's secret and the request
digest of the seed; which other users are, from a hash keyed with the secret alone, the
same for every audience (`held_out_users`); the validation split, the nearest-neighbour sample and the libraries'
seeds are drawn from the secret and that digest too (`TrainingDraws`), so a seed that gains
one id learns and is judged afresh whether or not that id matched. Each candidate is fitted
on the training part and judged by its ROC AUC on the validation part, which
resampling never touches, read with keyed noise and in a keyed order on ties
(`chosen`); the best one scores the users, and its quality is
reported on the test users alone, which took part neither in training nor in
the choice.
"""
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from sklearn.metrics import roc_auc_score
from sklearn.model_selection import train_test_split
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from xgboost import XGBRegressor

from . import model_noise, neighbour_regions, privacy, seed_bound
from .learning_sample import balanced_sample
from .noisy_counts import TrainingDraws

__all__ = ["MODEL_NAMES", "FittedModel", "new_model", "score", "held_out_users", "others_fold_users", "holdout_split",
           "choose_model", "published_points", "curve_area", "curve_jaccard", "distance_to_seed"]

MODEL_NAMES = ("XGB", "LOGIT", "KNN")
VALIDATION_SHARE = 0.2
TEST_SHARE = 0.2
# The test users are one fold of this many: TEST_SHARE of the users.
HOLD_OUT_FOLDS = round(1 / TEST_SHARE)
MAX_NEIGHBOURS = 25
KNN_MAX_ROWS = 4000


def new_model(name: str, training_rows: int, random_state: Optional[int] = None):
    """An unfitted scorer of the given kind, its library seeded with `random_state`."""
    if name == "XGB":
        # A logistic loss: scores within 0 and 1, under the bound of `seed_bound`.
        return XGBRegressor(objective="reg:logistic", random_state=random_state,
                            min_child_weight=seed_bound.LEAST_CHILD_WEIGHT, **model_noise.boosted_shape())
    if name == "LOGIT":
        return make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000, random_state=random_state))
    if name == "KNN":
        # Scored from noisy counts over label-free regions (`neighbour_regions`).
        return make_pipeline(StandardScaler(), neighbour_regions.SeedNeighbours())
    raise ValueError(f"Unknown model '{name}'")


def score(model, features: pd.DataFrame) -> np.ndarray:
    """Higher means more alike the seed. Users with equal features get equal scores: where
    every feature is a 0/1 flag (segments and demographics), a million users hold a few
    thousand distinct rows, and each is scored once (the nearest-neighbour scorer's cost grows
    with the rows it scores, so which scorer won no longer decides the time of scoring)."""
    if len(features) == 0:
        return np.zeros(0)
    if len(features.columns) and all(dtype == np.uint8 for dtype in features.dtypes):
        rows = features.groupby(list(features.columns), sort=False, dropna=False).ngroup().to_numpy()
        if rows.max() + 1 < len(features) // 2:
            return _score_rows(model, features[~features.duplicated().to_numpy()])[rows]
    return _score_rows(model, features)


def _score_rows(model, features: pd.DataFrame) -> np.ndarray:
    if hasattr(model, "predict_proba"):
        return model.predict_proba(features)[:, 1]
    return np.asarray(model.predict(features), dtype=float)


@dataclass
class FittedModel:
    name: str
    model: object
    features: List[str]
    validation_auc: Optional[float]
    # Labels, scores and ids of the scope's test users, for the reported quality.
    test_labels: np.ndarray = None
    test_scores: np.ndarray = None
    test_users: np.ndarray = None

    def score(self, frame: pd.DataFrame) -> np.ndarray:
        return score(self.model, frame[self.features])


def held_out_users(user_ids, seeds, secret: Optional[bytes] = None, request=None) -> np.ndarray:
    """True for the test users of an audience, by row: `seeds` true for the rows of its seed
    users. A seed user is a test user where its id falls in the fold keyed with a draw from the
    task's secret (`secret`, read from the task when not given) and the request digest of the
    audience's seed (`request`): a requester who knows its ids cannot tell which were held out,
    and an upload that adds one id, matched or not, holds its seed out afresh (held out by the
    secret alone, C and C plus a target held out the same seed users, and a point of a curve
    where every held-out seed user is selected, a function of the held-out counts alone, moved
    exactly when the target was a held-out seed user). Every other user is a test user where
    its id falls in the fold of the secret alone (`others_fold_users`), the same for every
    audience, list and upload: a person whom no audience holds is held out in all of them or in
    none, and the count of the held-out others starts from one draw of the publisher's data per
    scope, however many audiences are judged on it. A user is a test user in every scope or in
    none, for each label it has, so a merged ranking is judged on users no model has seen."""
    secret = privacy.read_secret() if secret is None else secret
    return privacy.held_out_rows(np.asarray(user_ids, dtype=object), seeds, TrainingDraws(secret, request).key("held_out"),
                                 privacy.others_fold_key(secret), HOLD_OUT_FOLDS)


def others_fold_users(user_ids, secret: bytes) -> np.ndarray:
    """True for the users of the fold that holds out every audience's other users
    (`held_out_users`), whatever their labels: a function of the secret and the ids alone."""
    ids = np.asarray(user_ids, dtype=object)
    return privacy.keyed_folds(ids, privacy.others_fold_key(secret), HOLD_OUT_FOLDS) == 0


def holdout_split(labels: np.ndarray, random_state: Optional[int] = None):
    """(training, validation) positions, stratified and drawn with `random_state`."""
    positions = np.arange(len(labels))
    return train_test_split(positions, test_size=VALIDATION_SHARE, random_state=random_state, stratify=labels)


def _auc(labels: np.ndarray, scores: np.ndarray) -> Optional[float]:
    if len(set(labels.tolist())) < 2:
        return None
    return float(roc_auc_score(labels, scores))


def _fit_rows(name: str, training: pd.DataFrame, label: str, random_state: Optional[int] = None) -> pd.DataFrame:
    """The rows a candidate learns from: all of them, but the nearest-neighbour scorer learns
    from a sample of at most KNN_MAX_ROWS distinct users drawn with `random_state`, balanced by
    the label (`learning_sample.balanced_sample`). Its every query compares a user with the
    users it learnt from (with the many ties of one-hot features, with nearly all of them), so
    its cost would grow with the square of the users."""
    if name != "KNN" or len(training) <= KNN_MAX_ROWS:
        return training
    rng = np.random.default_rng(random_state)
    return training.iloc[balanced_sample(training[label].to_numpy(), rng, KNN_MAX_ROWS)]


# The argument by which each candidate takes the rows' weights; nearest neighbours count alike
# (their sample is their draw).
_WEIGHT_ARGUMENT = {"XGB": "sample_weight", "LOGIT": "logisticregression__sample_weight"}


def _weighted(name: str, draws: TrainingDraws, rows: int) -> dict:
    """The fitting arguments that weigh a candidate's rows by a keyed draw
    (`privacy.row_weights`), so every training draws whatever the classes' ratio."""
    argument = _WEIGHT_ARGUMENT.get(name)
    return {argument: draws.row_weights(rows, "model", name)} if argument else {}


def choose_model(training: pd.DataFrame, label: str, features: List[str], validation: pd.DataFrame,
                 names: Sequence[str] = MODEL_NAMES, *, draws: Optional[TrainingDraws] = None,
                 distinct: Optional[pd.DataFrame] = None, regions: Optional[pd.DataFrame] = None) -> FittedModel:
    """Fits every candidate on `training` and keeps the best by its noisy validation AUC
    (`chosen`, of the scores as a ranking reads them). Samples, the rows' weights, library seeds and the choice's noise come from
    `draws` (keyed by the task's secret alone when not given). `distinct` holds the training
    rows one a user (before a resampling repeats them; `training` itself where not given): every
    candidate is bounded by them (`seed_bound`), and the nearest-neighbour scorer learns from
    them. Its regions are fitted on `regions` (`neighbour_regions.region_rows` of every user of
    the scope; of the users of `distinct` where not given), never on the rows the labels chose."""
    draws = draws or TrainingDraws.of_task()
    distinct = training if distinct is None else distinct
    fitted = []
    labels = validation[label].to_numpy()
    for name in names:
        rows = _fit_rows(name, distinct if name == "KNN" else training, label, draws.seed("knn_sample"))
        model = new_model(name, len(rows), draws.seed("model", name))
        fitting = _weighted(name, draws, len(rows))
        weights = next(iter(fitting.values()), None)
        # The bound's counts of seeds draw their noise from the secret and the seed's request key.
        support = seed_bound.SupportNoise.of(draws)
        if name == "KNN":
            if regions is None:
                regions = neighbour_regions.region_rows(distinct, distinct["user_id"].to_numpy(), support, features)
            neighbour_regions.fit_with_regions(model, rows[features], rows[label], rows["user_id"].to_numpy(), support,
                                               regions)
        else:
            model.fit(rows[features], rows[label], **fitting)
        _bound(name, model, distinct, rows, label, features, weights, support)
        area = _auc(labels, privacy.published_scores(score(model, validation[features])))
        fitted.append(FittedModel(name, model, features, area))
    return fitted[chosen([model.validation_auc for model in fitted], labels, draws, [m.name for m in fitted])]


# The validation AUC of each candidate is read with a Laplace noise of CHOICE_NOISE_UNITS over
# the smaller class of the validation users, then rounded to RATE_DIGITS, and the best kept, ties
# in a keyed order: one validation user moves an AUC by at most one over its class's users, and
# the choice of the larger of several by a ratio of at most e^(2 / CHOICE_NOISE_UNITS) = e^0.5.
# Compared exactly (the earlier candidate on a tie), a member drawn into the validation users
# tipped the choice between candidates that every other user left tied, and the quality report
# told which.
CHOICE_NOISE_UNITS = 4.0
CHOICE_FIGURE = "model_choice"


def chosen(areas: Sequence[Optional[float]], labels: np.ndarray, draws: TrainingDraws, names: Sequence[str]) -> int:
    """The position of the candidate (of `names`) of the best noisy validation AUC among
    `areas` (None where the validation users hold one class, below every other), ties broken
    in the order a keyed draw gives the candidates."""
    smaller = max(1, min(int(np.sum(labels == 1)), int(np.sum(labels != 1))))
    scale = CHOICE_NOISE_UNITS / smaller
    read = [-np.inf if area is None else round(area + draws.laplace(f"{CHOICE_FIGURE}.{name}", scale), RATE_DIGITS)
            for area, name in zip(areas, names)]
    order = draws.rng(CHOICE_FIGURE, *names).permutation(len(names))
    return max(order.tolist(), key=lambda at: read[at])


def _bound(name: str, model, distinct: pd.DataFrame, rows: pd.DataFrame, label: str, features: List[str],
           weights: Optional[np.ndarray], support: seed_bound.SupportNoise) -> None:
    """Bounds a fitted candidate by the distinct seed users it learned from (`seed_bound`);
    `rows` are the rows it learned from (their users in "user_id"), `weights` their weights,
    `support` the noise of the bound's counts of seeds."""
    seeds = distinct.loc[distinct[label].to_numpy() == 1, features]
    users = rows["user_id"].to_numpy()
    if name == "XGB":
        seed_bound.bound_booster(model.get_booster(), seeds.to_numpy(dtype=np.float32),
                                 rows[features].to_numpy(dtype=np.float32), noise=support, user_ids=users,
                                 weights=weights, labels=rows[label].to_numpy())
    elif name == "LOGIT":
        seed_bound.bound_linear(model, seeds.to_numpy(dtype=float), rows[features].to_numpy(dtype=float),
                                weights=weights, labels=rows[label].to_numpy(), noise=support, user_ids=users)


# Published rates (ROC points, AUC, Jaccard) carry two decimals: over the groups of at least
# MINIMUM_GROUP users that they are shown for, a rate so rounded gives back no exact count.
RATE_DIGITS = 2
HIDDEN_ROC = {"auc": None, "fpr": [], "tpr": []}
# The area under the curve and the Jaccard score are read off the curve as it is published (its
# points on the fixed grid, rates rounded to the steps of the noisy held-out counts), never off
# the held-out users themselves: rounded, an exact area or Jaccard score changed now and then
# when one held-out user more was a seed user, never otherwise, and a noise of its own on each
# (what one user among the 150 or more of each class moves it by) cost as much again as every
# count of the type. Read off the curve, they tell nothing the curve does not.


def _rounded(value: float) -> float:
    return round(min(1.0, max(0.0, value)), RATE_DIGITS)


# A point's rate (a share of the held-out seed users, or of the other held-out users) is rounded
# to the step the privacy rule gives for the noisy count of the users it is a share of
# (`privacy.rate_step`): one held-out user moves a rate by at most 1 / n, which must stay under
# half a step. A curve whose rates reach 0 or 1 exactly (an audience the features separate from
# everyone else) showed 0.99 in place of 1.0 where one more held-out seed user ranked low, at
# every point on; with this package's noise, hundredths from a noisy count of 250 on and
# fiftieths from the minimum of 150 on hide that.
FINE_STEP = privacy.RATE_STEPS[0]


def published_points(labels: np.ndarray, scores: np.ndarray, ties: np.ndarray,
                     steps: Tuple[float, float] = (FINE_STEP, FINE_STEP), stepped: bool = False) -> Dict[str, list]:
    """The curve's points on the fixed grid of `privacy.roc_points` (the held-out users ranked
    best first, users of equal score by their tie keys `ties`; one point per whole percent of
    them selected), their true- and false-positive rates rounded to `steps` (see
    `privacy.rate_step`); `stepped` scores are whole numbers of steps already
    (`privacy.ranked_order`). Empty lists where the held-out users are not of both kinds. The
    curve has the same points for every upload: spread over the distinct scores, its number of
    points was the number of distinct scores where there were fewer than the grid's, and a
    member's training row that split a block of tied users added one."""
    labels = np.asarray(labels)
    if len(set(labels.tolist())) < 2:
        return {"fpr": [], "tpr": []}
    points = privacy.roc_points(scores, labels, ties, stepped=stepped)
    tpr_step, fpr_step = steps
    return {"fpr": [privacy.published_rate(float(v), fpr_step) for v in points["fpr"]],
            "tpr": [privacy.published_rate(float(v), tpr_step) for v in points["tpr"]]}


def curve_area(points: Dict[str, list]) -> Optional[float]:
    """The area under the published points (`published_points`, joined by straight lines), as
    every lineage publishes one (`privacy.published_area`), rounded to two decimals; None for a
    curve of no points."""
    if len(points["fpr"]) < 2:
        return None
    return privacy.published_area(points["fpr"], points["tpr"])


def curve_jaccard(points: Dict[str, list], share: float, seeds: int, others: int) -> Optional[float]:
    """The Jaccard score of the selected held-out users and the held-out seed users, read off the
    published curve (`published_points`) at `share` of the held-out users selected (the share
    the ranking's selection takes, between the grid's points by a straight line) with the noisy
    counts of the held-out seed users (`seeds`) and other users (`others`): tpr x seeds seed
    users selected, fpr x others other users, of seeds + fpr x others in the union, rounded to
    two decimals. 0.0 for an empty union; None for a curve of no points."""
    if not points["fpr"]:
        return None
    reach = 100.0 * min(1.0, max(0.0, share))
    grid = np.asarray(privacy.CURVE_REACHES, dtype=float)
    tpr = float(np.interp(reach, grid, np.asarray(points["tpr"], dtype=float)))
    fpr = float(np.interp(reach, grid, np.asarray(points["fpr"], dtype=float)))
    seeds, others = max(int(seeds), 0), max(int(others), 0)
    union = seeds + fpr * others
    return _rounded(tpr * seeds / union) if union > 0 else 0.0


# The share of the seed users whose mean is taken as the seed's centroid for the distances.
CENTROID_SHARE = 0.5


def distance_to_seed(features: pd.DataFrame, selected_mask: np.ndarray, seed_mask: np.ndarray,
                     rng: Optional[np.random.Generator] = None) -> Dict[str, Optional[float]]:
    """Mean Euclidean distance to the seed's centroid in feature space, of the
    selected users and of all users (the selected should be closer). The centroid is the
    mean of a sample of CENTROID_SHARE of the seed users drawn with `rng` (keyed by the
    request): taken over every seed user it was a fixed function of who they are, and one
    seed user more moved it visibly while retraining never did; the sample's own spread
    is far wider than one user's pull on it. Without `rng` every seed user is taken."""
    if not seed_mask.any() or len(features) == 0:
        return {"selected": None, "all": None}
    values = features.to_numpy(dtype=float)
    seeds = np.flatnonzero(seed_mask)
    if rng is not None:
        seeds = np.sort(rng.choice(seeds, size=max(1, int(CENTROID_SHARE * len(seeds))), replace=False))
    centroid = values[seeds].mean(axis=0)
    distances = np.sqrt(((values - centroid) ** 2).sum(axis=1))
    selected = float(distances[selected_mask].mean()) if selected_mask.any() else None
    return {"selected": None if selected is None else round(selected, 6), "all": round(float(distances.mean()), 6)}

"""The batch model of a scoring: a classifier learned batch by batch (`BatchModel`: the
gradient-boosted trees add rounds per batch, each batch's quantised matrix handed to the library
a slice at a time by `_boosting_data` and the new trees joined to the model's by
`joined_trees`; the linear and nearest-neighbour models are fitted on the first batch that can
train them) and the draws of the random choices of one model kind (`TrainingDraws`). A batch's
rows are balanced by the rule the media insights lineages share (`class_balance`)."""
import json
from enum import Enum
from typing import List, Optional, Tuple

import numpy as np
import pandas as pd
import pyarrow as pa

from . import model_noise, neighbour_regions, seed_bound
from .batch_scoring import ScoringEntry, slice_scores
from .class_balance import MAX_SCALE, balance, scale_up  # noqa: F401
from .cores import BOOSTING_THREADS
from .learning_sample import knn_training_sample
from .privacy import TrainingDraws as privacy_draws
from .privacy import row_weights
from .stored_embeddings import feature_rows
from .thread_pools import parallel_scores
from .training_table import ROW

ROUNDS_PER_BATCH = 50
# The rows handed to the boosting library at a time as it quantises a batch (`_boosting_data`).
GATHER_ROWS = 16_384
# The most rows the balancing of a batch gives a model, as a share of the batch's rows: a
# batch whose seed users are 1 in MAX_SCALE + 1 learns from both classes at MAX_SCALE times
# the smaller one.
BALANCED_SHARE = 2 * MAX_SCALE / (MAX_SCALE + 1)


class ModelType(str, Enum):
    XGB = "XGB"
    LOGIT = "LOGIT"
    KNN = "KNN"


class TrainingDraws(privacy_draws):
    """The random choices of training and evaluation of one audience type and model kind. Each
    is drawn from the task's secret and the type's request key (`privacy.training_rng`), with
    the choice's purpose ("balance", "knn_sample", "boosting", "row_weights", "tie_break") and its place (the
    model kind, the audience or evaluation model, the scope, the batch) as parts, so no two
    choices share a draw and none depends on a constant, the type's position or the users that
    matched."""

    __slots__ = ()

    def __init__(self, secret: bytes, key, model_type: "ModelType"):
        super().__init__(secret, key, ModelType(model_type).value)


class BatchModel:
    """A classifier trained batch by batch. Gradient-boosted trees add rounds per batch; the
    linear and nearest-neighbour models are fitted on the first batch that can train them."""

    def __init__(self, model_type: ModelType, support: Optional[seed_bound.SupportNoise] = None):
        self.model_type = model_type
        self.model = None
        # The noise of the bound's counts of seeds (`seed_bound.SupportNoise`): a model given
        # none fails closed when it learns.
        self.support = support
        # The ids of the rows a nearest-neighbour model learned from (its sample).
        self.learned_ids: Optional[pd.Series] = None
        # The cores a boosted model's next batch may learn on (`_boost`): its share of the task's.
        self.threads = 1

    def fit_balanced(self, balanced: Tuple[pd.DataFrame, pd.DataFrame], label: str, features: List[str],
                     rng: np.random.Generator, rounds: int = ROUNDS_PER_BATCH, seed: int = 0,
                     weighing: Optional[np.random.Generator] = None, matrix: Optional[np.ndarray] = None,
                     regions: Optional[np.ndarray] = None) -> None:
        """Learns from the balanced seed and counterfactual rows of a batch, each row weighed by
        a keyed draw from `weighing` (`privacy.row_weights`); a nearest-neighbour model, on the
        first batch that can train it, from their class-stratified sample
        (`knn_training_sample`) drawn from `rng`, whose ids it keeps, its neighbours counting
        alike (the sample is its draw). `seed` seeds the library. With `matrix` (the batch's
        features, `TrainingTable.matrices`), the rows are keys whose ROW names their row of it:
        only the rows learned from are gathered. A nearest-neighbour model's regions are fitted
        on `regions` (`neighbour_regions.region_sample` of the batch's users, whatever their
        labels) where given."""
        if self.model_type == ModelType.KNN:
            if self.model is not None:
                return
            # One row a user: the bound counts users, not the rows the balancing repeats.
            rows = knn_training_sample(balanced, rng).drop_duplicates("user_id")
            self.learned_ids = rows["user_id"]
        elif self.model_type == ModelType.LOGIT and self.model is not None:
            return
        else:
            rows = pd.concat(balanced)
        weights = None if weighing is None or self.model_type == ModelType.KNN else row_weights(weighing, len(rows))
        y = rows[label].to_numpy()

        def gathered(part: pd.DataFrame = rows) -> np.ndarray:
            return feature_rows(part, features) if matrix is None else matrix[part[ROW].to_numpy()]

        # The batch's distinct seed users, one row each, which bound what the model learns
        # from the batch (`seed_bound`).
        seeds = gathered(balanced[0].drop_duplicates("user_id"))
        if self.model_type == ModelType.XGB:
            # The rows are gathered a slice at a time as the library quantises them (and again
            # where the margins of the trees before are read): never whole.
            self._boost(lambda start, stop: gathered(rows.iloc[start:stop]), len(rows), y, weights, rounds, seed,
                        seeds, rows["user_id"].to_numpy())
            return
        self.fit_batch(gathered(), y, rounds, seed, weights, seeds, rows["user_id"].to_numpy(), regions)

    def fit_batch(self, x: np.ndarray, y: np.ndarray, rounds: int = ROUNDS_PER_BATCH, seed: int = 0,
                  weights: Optional[np.ndarray] = None, seeds: Optional[np.ndarray] = None,
                  user_ids: Optional[np.ndarray] = None, regions: Optional[np.ndarray] = None) -> None:
        """Learns from the rows `x` of labels `y`, weighed by `weights` where given (gradient-boosted
        trees and the linear model; nearest neighbours count alike), bounded by the distinct seed
        users' rows `seeds` (the rows of label 1 where not given; `seed_bound`) counted with the
        model's noise for the rows' users `user_ids` (one a row, every row a user of its own
        where not given); a nearest-neighbour model's regions fitted on the rows `regions` (`x`
        where not given), its values' scale read from them too."""
        seeds = x[np.asarray(y) == 1] if seeds is None else seeds
        user_ids = np.arange(len(x)) if user_ids is None else user_ids
        if self.model_type == ModelType.XGB:
            self._boost(lambda start, stop: x[start:stop], len(x), y, weights, rounds, seed, seeds, user_ids)
            return
        if self.model is not None:
            return
        from sklearn.pipeline import make_pipeline
        from sklearn.preprocessing import StandardScaler

        if self.model_type == ModelType.KNN:
            # Scored from noisy counts over label-free regions (`neighbour_regions`).
            self.model = neighbour_regions.fit_with_regions(
                make_pipeline(StandardScaler(), neighbour_regions.SeedNeighbours()), x, y, user_ids, self.support,
                x if regions is None else regions)
            return
        from sklearn.linear_model import LogisticRegression

        fitting = {} if weights is None else {"logisticregression__sample_weight": weights}
        self.model = make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000, random_state=seed)).fit(
            x, y, **fitting)
        seed_bound.bound_linear(self.model, seeds, x, weights=weights, labels=y, noise=self._support(),
                                user_ids=user_ids)

    def _support(self) -> seed_bound.SupportNoise:
        """The noise of the bound's counts; failing closed where the model was given none."""
        if self.support is None:
            seed_bound._no_noise()
        return self.support

    def _boost(self, rows, count: int, y: np.ndarray, weights: Optional[np.ndarray], rounds: int, seed: int,
               seeds: Optional[np.ndarray] = None, user_ids: Optional[np.ndarray] = None) -> None:
        """Adds `rounds` boosting rounds learned from the `count` rows `rows(start, stop)` gives,
        on `threads` threads up to the package's count (`strict_input.BOOSTING_THREADS`): the
        library's trees come out the same to the byte on any number of threads and cores, so a
        model is the same wherever it is trained. With `seeds`, the trees added are bounded
        (`seed_bound.bound_booster`, the rows' users `user_ids`) before the next batch learns.
        The library learns from its quantised matrix of the rows (`_boosting_data`: about 2.2
        bytes a value once made, 6.6 while it is made, quantised on all of the model's
        `threads`), where its plain matrix held two float32 copies of them. A model that
        continues learns its new trees afresh at the margins its trees give the rows, read
        from their values (a quantised matrix would read
        trees learned from another batch's bins off its own), and joins them to its trees:
        to the byte the trees the library's continued training on its plain matrix gives."""
        import xgboost as xgb

        # The batch's trees: as many as its rounds, or, where the values' noise is drawn (which
        # composes over the trees a seed's rows reach, those of its batch), the shape it needs.
        shape = model_noise.boosted_shape(n_estimators=rounds, max_depth=seed_bound.BOOSTED_DEPTH, learning_rate=0.3)
        rounds = min(rounds, shape["n_estimators"])
        params = {"objective": "binary:logistic", "eta": shape["learning_rate"], "max_depth": shape["max_depth"],
                  "seed": seed,
                  "min_child_weight": seed_bound.LEAST_CHILD_WEIGHT, "nthread": min(BOOSTING_THREADS, self.threads),
                  "verbosity": 0}
        margins = None if self.model is None else seed_bound._Values(rows, count).margins(
            self.model, self.model.num_boosted_rounds() - 1)
        data = _boosting_data(rows, count, y, weights, margins, self.threads)
        before = 0 if self.model is None else self.model.num_boosted_rounds()
        learned = xgb.train(params, data, num_boost_round=rounds)
        self.model = learned if self.model is None else joined_trees(self.model, learned)
        if seeds is not None:
            # The trees this batch added rest on no node that fewer than SEED_SUPPORT of its
            # distinct seed users reach.
            seed_bound.bound_booster(self.model, np.asarray(seeds, dtype=np.float32), data, first_tree=before,
                                     noise=self._support(), user_ids=user_ids)

    def score(self, x: np.ndarray) -> np.ndarray:
        """The probability of the positive class of each row of `x`, its slices scored side by
        side (`parallel_scores`); the scores do not depend on how the rows are sliced."""
        return parallel_scores(self._score_slice, x)

    def _score_slice(self, x: np.ndarray) -> np.ndarray:
        return slice_scores(self.model_type.value, self.model, x)

    def entry(self, scope: str, users: Optional[pa.Array] = None) -> ScoringEntry:
        """What the executors need to score the scope's rows (or the matchable rows of `users`)
        with this model: its kind and the library's model, never this object."""
        return ScoringEntry(self.model_type.value, self.model, scope, users)


def _boosting_data(rows, count: int, y: np.ndarray, weights: Optional[np.ndarray],
                   margins: Optional[np.ndarray] = None, threads: int = 1):
    """The boosting library's quantised matrix of the `count` rows `rows(start, stop)` gives,
    labels `y`, weights `weights` and, where given, each row's margin to learn from
    (`margins`), handed to it GATHER_ROWS rows at a time. Its quantising is the sketch of each
    feature's values its plain matrix makes, on any number of threads (`threads` here)."""
    import xgboost as xgb

    class Slices(xgb.DataIter):
        def __init__(self):
            self.at = 0
            super().__init__()

        def next(self, input_data) -> bool:
            if self.at >= count:
                return False
            stop = min(count, self.at + GATHER_ROWS)
            input_data(data=rows(self.at, stop), label=y[self.at:stop],
                       weight=None if weights is None else weights[self.at:stop],
                       base_margin=None if margins is None else margins[self.at:stop])
            self.at = stop
            return True

        def reset(self) -> None:
            self.at = 0

    if count == 0:
        return xgb.DMatrix(rows(0, 0), label=y, weight=weights)
    return xgb.QuantileDMatrix(Slices(), nthread=max(1, threads))


def joined_trees(model, added):
    """The booster of `model`'s trees followed by those of `added` (learned at the margins
    `model` gives), `model`'s base score and settings kept."""
    import xgboost as xgb

    whole, more = json.loads(model.save_raw("json")), json.loads(added.save_raw("json"))
    trees, new = whole["learner"]["gradient_booster"]["model"], more["learner"]["gradient_booster"]["model"]
    start, last = len(trees["trees"]), trees["iteration_indptr"][-1]
    for number, tree in enumerate(new["trees"]):
        tree["id"] = start + number
        trees["trees"].append(tree)
    trees["tree_info"] += new["tree_info"]
    trees["iteration_indptr"] += [last + step for step in new["iteration_indptr"][1:]]
    trees["gbtree_model_param"]["num_trees"] = str(len(trees["trees"]))
    booster = xgb.Booster()
    seed_bound.load_document(booster, whole)
    return booster

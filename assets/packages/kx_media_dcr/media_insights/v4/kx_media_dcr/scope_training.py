"""The training of an audience type's scopes: whether a scope's noisy counts of seed and other
users admit a model (`scope_admitted`), a scope's audience and evaluation models learned batch
by batch beside its held-out users (`train_scope`; the fold of the type's seeds `fold_key`),
every admitted scope of a type trained (`train_audience_type`, `TrainedType`), and how many
types and models learn side by side in the memory they share (`parallel_types`,
`fits_side_by_side`)."""
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
import pyarrow.dataset as ds

from . import neighbour_regions, privacy, seed_bound
from .batch_model import BALANCED_SHARE, ROUNDS_PER_BATCH, BatchModel, ModelType, TrainingDraws, balance
from .batch_scoring import matrix_dtype
from .logger import get_logger
from .memory_shares import boosting_bytes, training_memory
from .model_quality import FOLDS, ModelEvaluationConfig
from .privacy import PAST_BOUND, FigureNoise, RequestKey
from .privacy import TrainingDraws as privacy_draws
from .scope_reading import BATCH_ROWS
from .thread_pools import scoring_pool
from .training_table import ROW, TrainingTable
from .utils import cpu_count

# The most matchable rows of a scope whose batches each add ROUNDS_PER_BATCH boosting rounds:
# one batch. A larger scope adds proportionally fewer per batch (at least one), so its model
# holds at most twice the trees of a scope of one batch up to 2 x 10^7 rows (the lineages that
# learn in one fit hold 80 or 100): scoring a user costs about the same at any size, and so
# does most of the boosting, whose every round searches every feature's bins at each node
# whatever the rows. A budget of five batches gave a scope of 10^6 users 250 trees: five times
# the boosting of a scope of 10^5, for models that ranked its users no better.
ROUND_BUDGET_ROWS = BATCH_ROWS
# The fewest seed users, and other users, of a scope (noisy counts) that a model learns from.
MIN_CLASS_ROWS = 100
TEST_SHARE = 0.2
# The noisy counts that decide whether a scope learns a model.
SCOPE_SEED_FIGURE = "lookalike.scope_seed"
# The two models of a scope, whose random choices are drawn apart.
AUDIENCE_MODEL = "audience"
EVALUATION_MODEL = "evaluation"


def fold_key(secret: bytes, key) -> bytes:
    """The key of the held-out fold of an audience type's seed users (`held_out`): a draw from
    the task's secret and the type's request key, the same for every scope and model kind of
    the type, so each scope holds out the same users and the kinds are measured on the same
    ones; an upload that adds one id, matched or not, holds out afresh."""
    return privacy_draws(secret, key).key("held_out")


def held_out(user_ids, seeds, secret: bytes, key) -> np.ndarray:
    """True for the rows held out of training to measure the models of the type of request key
    `key` (`privacy.held_out_rows`): a seed row (`seeds` true) by the type's fold (`fold_key`),
    any other by the others' fold of the secret alone (`privacy.others_fold_key`)."""
    return privacy.held_out_rows(np.asarray(user_ids, dtype=object), seeds, fold_key(secret, key),
                                 privacy.others_fold_key(secret), FOLDS)


def rounds_per_batch(dataset: ds.Dataset, scope: str) -> int:
    """The boosting rounds each batch of the scope adds: ROUNDS_PER_BATCH up to ROUND_BUDGET_ROWS
    matchable rows, proportionally fewer beyond (at least one)."""
    rows = dataset.count_rows(filter=(ds.field("scope") == scope) & (ds.field("matchable") == 1))
    if rows <= ROUND_BUDGET_ROWS:
        return ROUNDS_PER_BATCH
    return max(1, int(ROUNDS_PER_BATCH * ROUND_BUDGET_ROWS / rows))


def scope_admitted(table: TrainingTable, scope: str, label: str, noise: FigureNoise, key) -> bool:
    """Whether the scope's matchable users hold enough seed users and enough other users to learn
    the audience from: both noisy counts reach MIN_CLASS_ROWS, the seed's ("lookalike.scope_seed",
    drawn for the type's request key and the scope) and the other users' (the scope's users
    drawn once for the publisher's data, less the seed's: `privacy.noisy_others`). The scoring and the evaluation node take the
    same decision, so the scored users, the offers and the quality report follow it alike, and
    none of them tells an exact count: a scope of no seed user is drawn and decided like one of
    one (it then learns nothing, lacking a class)."""
    table.bind(noise.secret)
    seeds = noise.count(SCOPE_SEED_FIGURE, RequestKey(key, "scope", scope), table.class_counts(label, scope)[0])
    others = privacy.noisy_others(noise, privacy.SCOPE_USERS_FIGURE, table.scope_users(scope), seeds, "scope", scope)
    return seeds >= MIN_CLASS_ROWS and others >= MIN_CLASS_ROWS


def train_scope(table: TrainingTable, scope: str, label: str, features: List[str], model_type: ModelType,
                draws: TrainingDraws, hold_out: bool, audience: bool = True,
                folds: Optional[bytes] = None, threads: Optional[int] = None, others: Optional[bytes] = None
                ) -> Tuple[Optional[BatchModel], Optional[BatchModel], pd.DataFrame]:
    """The scope's audience model, its evaluation model and its held-out rows. The audience model
    learns from every user, whether or not the scope is evaluated, so evaluating never takes
    users from the audience (a scope just over the minimum keeps its model). With `hold_out`, an
    evaluation model learns from the users not held out (`privacy.held_out_rows`: the seed users by
    the type's fold key `folds`, the others by the others' fold key `others`, by default that of
    the secret of `draws`), with draws of
    its own so the audience model stays the one trained without evaluation, and only it scores
    the held-out users; without, there is no evaluation model and no held-out row. Without
    `audience` only the evaluation model is trained (the audience model is then None). Each
    batch's balancing sample, each model's nearest-neighbour sample and boosting seed come from
    `draws`, with the model, the scope and the batch as parts. The held-out rows are returned as
    their user ids and labels: their features are read again when they are scored, by the
    evaluation model once it has learned from every batch. A batch is held once, as its keys
    and one matrix of its features (`TrainingTable.matrices`); balancing draws rows of the keys,
    and each model gathers only the rows it learns from. The models learning at once share
    `threads` cores (the task's, by default) to quantise their rows (`BatchModel._boost`)."""
    # The bound's counts of seeds draw their noise from the secret and the type's request key.
    support = seed_bound.SupportNoise.of(draws)
    folds = fold_key(draws.secret, draws.request) if folds is None else folds
    others = privacy.others_fold_key(draws.secret) if others is None else others
    model, trained, tests = (BatchModel(model_type, support) if audience else None), False, []
    evaluator, evaluated = (BatchModel(model_type, support), False) if hold_out else (None, False)
    rounds = rounds_per_batch(table.dataset, scope)
    # The two models learn side by side where memory allows (`fits_side_by_side`), each in a
    # thread of its own with draws of its own, so what each learns does not depend on the other.
    pool = scoring_pool(cpu_count())
    learners = [learner for learner in (model, evaluator) if learner is not None]
    # The boosted trees learn from every batch; a linear or nearest-neighbour model from the
    # first that can train it: once each has, the scope's other batches are read for their keys
    # (the held-out users) alone.
    boosted = ModelType(model_type) == ModelType.XGB
    cores = cpu_count() if threads is None else max(1, threads)
    batches = table.matrices(scope, label, features, matrix_dtype(ModelType(model_type).value),
                             learning=lambda: boosted or any(learner.model is None for learner in learners),
                             readers=cores, once=not boosted)
    for number, (batch, matrix) in enumerate(batches):
        # A seed user's rows past the bound on its scopes are never learned from.
        learned = ~batch[PAST_BOUND].to_numpy()
        parts = [(model, batch[learned], AUDIENCE_MODEL)] if model is not None else []
        if evaluator is not None:
            test_mask = privacy.held_out_rows(batch["user_id"].to_numpy(dtype=object), batch[label].to_numpy() == 1,
                                              folds, others, FOLDS)
            tests.append(batch.loc[test_mask, ["user_id", label]])
            parts.append((evaluator, batch[~test_mask & learned], EVALUATION_MODEL))
        if matrix is None:
            continue
        learning = []
        for learner, rows, role in parts:
            balanced = balance(rows[rows[label] == 1], rows[rows[label] == 0], draws.rng("balance", role, scope, number))
            if balanced is None:
                continue
            learning.append((learner, balanced, role))
            if learner is model:
                trained = True
            else:
                evaluated = True
        # A nearest-neighbour model's regions are fitted on a keyed sample of every user of the
        # batch, whatever their labels: the rows it learns from were chosen by them (the seeds
        # past the bound, the held-out seeds, the balancing).
        regions = None
        if learning and not boosted and ModelType(model_type) == ModelType.KNN:
            regions = neighbour_regions.region_rows(matrix, batch["user_id"].to_numpy(dtype=object), support,
                                                    at=batch[ROW].to_numpy())
        side_by_side = fits_side_by_side(model_type, [sum(map(len, balanced)) for _, balanced, _ in learning],
                                         len(features))
        fits = []
        for learner, balanced, role in learning:
            learner.threads = max(1, cores // len(learning)) if side_by_side else cores
            fits.append(pool.submit(learner.fit_balanced, balanced, label, features,
                                    draws.rng("knn_sample", role, scope, number), rounds,
                                    draws.seed("boosting", role, scope),
                                    draws.rng("row_weights", role, scope, number), matrix, regions))
            if not side_by_side:
                fits[-1].result()
        for fit in fits:
            fit.result()
        del batch, matrix, parts
    test = pd.concat(tests, ignore_index=True) if tests else pd.DataFrame(columns=["user_id", label])
    return (model if trained else None), (evaluator if evaluated else None), test


def fits_side_by_side(model_type: ModelType, rows: Sequence[int], features: int) -> bool:
    """Whether the models of one batch, learning from `rows` rows each, learn side by side: as
    long as what boosted models hold at once (BOOSTING_COPIES float32 copies of the rows each
    learns from) fits in PARALLEL_TRAINING_SHARE of the container's memory. Past it (a type of
    wide embeddings and large batches, learning alone: `parallel_types`), they learn one after
    the other: each from its own draws, so what each learns is the same either way. The linear
    and nearest-neighbour models learn side by side."""
    if model_type != ModelType.XGB or len(rows) < 2:
        return True
    return boosting_bytes(sum(rows), features) <= training_memory()


class TrainedType(NamedTuple):
    """One audience type's models of one kind, as `train_audience_type` leaves them to be scored
    (`scored_types`) and evaluated (`finish_audience_type`): per admitted scope (scope, audience
    model, evaluation model, held-out users), the users each scope's nearest-neighbour
    evaluation model learned from, the scopes with a seed, and what the type was trained with."""
    table: "TrainingTable"
    label: str
    features: List[str]
    model_type: ModelType
    evaluation: ModelEvaluationConfig
    noise: FigureNoise
    key: Any
    trained: List[Tuple[str, Optional["BatchModel"], Optional["BatchModel"], pd.DataFrame]]
    learned: Dict[str, pd.Series]
    seed_scopes: List[str]


def train_audience_type(table: TrainingTable, scopes: Sequence[str], label: str, features: List[str],
                        model_type: ModelType, evaluation: ModelEvaluationConfig, noise: FigureNoise, key=None,
                        audience: bool = True, threads: Optional[int] = None) -> TrainedType:
    """The models of every admitted scope of one audience type (`score_audience_type`), not yet
    scored."""
    evaluating = bool(evaluation.pre_scope_merge or evaluation.post_scope_merge)
    draws = TrainingDraws(noise.secret, key, model_type)
    folds = fold_key(noise.secret, key)
    # Which scopes each seed user's rows learn in (`TrainingTable.bind`), before any gate.
    table.bind(noise.secret)
    trained, learned, seed_scopes = [], {}, []
    for scope in scopes:
        if not scope_admitted(table, scope, label, noise, key):
            get_logger().warning("Too few seed or counterfactual users to train a model in one scope")
            continue
        model, evaluator, test = train_scope(table, scope, label, features, model_type, draws, evaluating, audience,
                                             folds, threads)
        if model is None and audience:
            get_logger().warning("No batch of one scope holds users of both kinds to train a model on")
            continue
        seed_scopes.append(scope)
        if evaluator is not None and evaluator.learned_ids is not None:
            learned[scope] = evaluator.learned_ids
        # Without a seed user or another user besides the held-out ones, a scope is not
        # evaluated; nor is one that holds no held-out user.
        trained.append((scope, model, evaluator if evaluator is not None and len(test) else None, test))
    return TrainedType(table, label, features, ModelType(model_type), evaluation, noise, key, trained, learned,
                       seed_scopes)


def parallel_types(table: TrainingTable, scopes: Sequence[str], features: Sequence[str], models: int,
                   model_type: ModelType = ModelType.XGB) -> int:
    """How many audience types learn side by side: as many as keep every core busy (each type
    trains `models` models side by side, one core each), as long as the batches they hold at
    once add up to no more rows than one training batch (BATCH_ROWS), so the driver's memory
    is bounded by a batch whatever the number of users, and fit in PARALLEL_TRAINING_SHARE of
    the container's memory. A boosted model learns from the balanced rows of a batch
    (`balance`: up to BALANCED_SHARE times its rows), gathered a slice at a time into the
    library's quantised matrix; with its working memory as the trees learn, BOOSTING_COPIES
    float32 copies of those rows at most, beside the batch's own matrix. The linear and nearest-neighbour models learn one type at a time: they
    hold their rows as doubles and the library copies them several times over (scaled, and the
    solver's own), for a fit that takes seconds where the trees take minutes."""
    if model_type != ModelType.XGB:
        return 1
    rows = max([min(BATCH_ROWS, sum(table.class_counts("", scope))) for scope in scopes] or [0])
    # The batch's own matrix, and each model's training over up to BALANCED_SHARE of its rows.
    per_type = int(rows * max(1, len(features)) * 4 + models * boosting_bytes(rows * BALANCED_SHARE, len(features)))
    by_memory = int(training_memory()) // max(1, per_type)
    return max(1, min(cpu_count() // models, by_memory, BATCH_ROWS // max(1, rows)))

"""Lookalike scoring: the training table of the relevant users, models that learn a seed
audience from it, the scored users, and the quality of each model type.

The training table holds one row per relevant user: the embedding values (dense columns) and,
in the list column "one_hot", the positions of the user's segment and demographic values among
the one-hot features. The models learn from a sparse matrix of both, so the number of distinct
values costs memory only where a user holds one."""
import json
import os
from concurrent.futures import ThreadPoolExecutor
from enum import Enum
from typing import Callable, Dict, List, Optional, Sequence

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F
from scipy import sparse

from . import model_noise, neighbour_regions, seed_bound
from .config import ROOM_SETTINGS, hides_absolute_values, settings_hide_absolute_values, write_room_settings
from .error import MediaDcrError
from .helper import MAX_DISTINCT_SEGMENTS
from .howso_model import HowsoModel
from .logger import get_logger
from .minimums import MIN_AUDIENCE_SIZE, SEED_TOO_SMALL
from .model_quality import (ModelEvaluationConfig, ModelEvaluationRocCurve, calculate_quality_for_model,
                            embedding_columns)
from .lookalike_audience_statistics import noisy_other_size, noisy_seed_size
from .overlap import overlap_count
from .privacy import (NOISE_SCALE, PUBLISHER_REQUEST, FigureNoise, PublisherData, RequestKey, held_out_rows,
                      hidden_evaluations, keyed_folds, noisy_held_out_others, others_fold_key, published_area,
                      published_curve, published_rate, rate_step, shown, summed_scale, tie_order)
from .publisher_data import RECORDED, bound, read_datasets, read_recorded, record, required
from .request_keys import KEY_MISSING, LIST_REQUEST, key_of, read_key, recorded_overlap_data, recorded_type_keys
from .cores import boosting_threads
from .node_failures import fail_closed
from .parquet_check import check_upload, read_upload
from .segmentation import LOOKALIKE_RANKING, SCORED_SEED, SCORED_USERS, record_scored_seed
from .training_draws import TrainingDraws
from . import embedding_rows
from .stored_embeddings import EMBEDDING, UnequalWidths, feature_rows, stored_columns
from .utils import cpu_count, release_jvm_memory, write_parquet

TRAINING_DATA = "training_data.parquet"
TRAINING_INDEX = "training_data.json"
MODEL_QUALITY = "model_quality.json"
OVERLAP_METADATA = "overlap.metadata.json"
# What the noisy counts of a quality measure: the seed users it was measured on, and the other
# users it was measured on (in an evaluation of a type, `privacy.noisy_held_out_others`: the
# users of the others' fold its table holds, drawn once for the publisher's data, less the type's
# seeds among them). Its figures are shown only where both reach the minimum audience size, so
# no curve gives back a count below it by any arithmetic.
TEST_SEED_FIGURE = "model_quality.test_set_positive_examples_size"
# The rates that give a curve's points.
CURVE_FIELDS = ("fpr", "tpr")
# The purpose of the ranking of a type's held-out users, whose curve its quality publishes.
QUALITY_RANKING = "model_quality"
ONE_HOT = "one_hot"
# Scoring is cross-fitted: the users fall into this many folds by a hash of their id keyed with
# the task's secret and the request of the seed's list, and each fold is scored by a model
# trained on the other folds, so no user is scored by a model that learned them. An evaluation
# holds out the users of the first fold of a hash (TEST_SHARE of them): a type's seed users by
# one keyed with the secret and the type's upload, its other users by one keyed with the secret
# alone (`privacy.held_out_rows`), so a person whom no type holds is held out in every type or
# in none. Nobody who knows the ids can tell which of them were held out. Every seed sample and
# model seed is drawn from the type's keys (see training_draws): a model of an upload that adds
# one id, matched or not, learns from and is measured on seed users drawn afresh.
FOLDS = 5
TEST_SHARE = 1 / FOLDS
# The boosted trees: their count, depth and learning rate. A leaf that fewer than SEED_SUPPORT
# seeds reach adds nothing (`seed_bound.bound_booster`), and at a few hundred seeds most leaves
# are such leaves, so the trees after them learned steps that the bounded model does not take.
# 80 trees of depth 5 at a rate of 0.1 lose less of the held-out area to the bound than 60 of
# depth 4 at 0.2 did (at 150 and 200 seeds up to 0.031 of it), and are the least of the forms
# measured that keep every cell of the quality grid within 0.02 of the trees before the bound;
# they lift a member's micro-cluster a third more than those (`docs/benchmarks.md`, the
# boosted grid).
BOOSTED_TREES = 80
BOOSTED_DEPTH = 5
BOOSTED_LEARNING_RATE = 0.1
# The HOWSO model is evaluated on a sample of this many users (`_evaluation_sample`): its training
# grows faster than the rows (on two cores, about 20 s at 1,000 rows, 50 s at 4,000 and more
# than ten minutes at 20,000), so one evaluation stays near a minute whatever the room's size.
HOWSO_MAX_ROWS = 4_000
# The KNN model compares every user it scores with every user it learned from: it learns from
# and is measured on a sample of at most this many users (stratified in the scoring,
# `_evaluation_sample` in an evaluation), so its cost grows with the users it scores, never
# with their square. The sample's size is recorded in its quality.
KNN_MAX_ROWS = 20_000
# Distinct values of one attribute that become one-hot features: as many segments as the data
# checks accept.
MAX_FEATURE_VALUES = MAX_DISTINCT_SEGMENTS
KNN_NEIGHBOURS = 15
# The HOWSO model learns from a dense table; it is not trained on more cells than this
# (8 bytes each), so a wide one-hot table cannot exhaust the memory.
MAX_DENSE_CELLS = 50_000_000


class ModelType(str, Enum):
    XGB = "XGB"
    LOGIT = "LOGIT"
    KNN = "KNN"
    HOWSO = "HOWSO"


def _one_hot(frame: DataFrame, column: str, offset: int, ss: SparkSession):
    """(user_id, position) of every user's values of `column`, the positions counted from
    `offset` in the order of the sorted values, and the positional feature names; no data
    value is ever parsed as a column name."""
    text = F.col(column).cast("string")
    values = sorted(r["value"] for r in frame.select(text.alias("value")).where(F.col("value").isNotNull())
                    .distinct().limit(MAX_FEATURE_VALUES + 1).collect())
    if len(values) > MAX_FEATURE_VALUES:
        raise MediaDcrError.from_safe("Too many distinct attribute values for lookalike training")
    positions = ss.createDataFrame([(v, offset + i) for i, v in enumerate(values)], "value string, position int")
    table = frame.select("user_id", text.alias("value")).join(F.broadcast(positions), "value")
    return table.select("user_id", "position"), values


def prepare_training_data(temp_dir: str, output_dir: str, ss: SparkSession, relevant_users_path: str,
                          segments_file: Optional[str], matching_file: str, embeddings_file: Optional[str],
                          demographics_file: Optional[str], overlap_dir: str) -> int:
    """Writes "training_data.parquet" (user_id, the embedding columns and the list "one_hot"
    of the user's one-hot positions, per relevant user), "training_data.json" (the feature
    names: "dense_columns", then "one_hot_columns" by position; "feature_columns" both; and the
    key of the table's rows, to which every draw of the models learned from it is bound) and
    the room's settings (`config.ROOM_SETTINGS`: whether the loaded configuration hides absolute
    values), which the model evaluation and its report, mounting no configuration, follow. A
    computation that fails leaves nothing in the output."""
    written = [os.path.join(output_dir, name) for name in (TRAINING_DATA, TRAINING_INDEX, ROOM_SETTINGS)]
    with fail_closed(written):
        count = _prepare_training_data(temp_dir, output_dir, ss, relevant_users_path, segments_file,
                                       embeddings_file, demographics_file)
        write_room_settings(output_dir, hides_absolute_values())
        return count


def _prepare_training_data(temp_dir: str, output_dir: str, ss: SparkSession, relevant_users_path: str,
                           segments_file: Optional[str], embeddings_file: Optional[str],
                           demographics_file: Optional[str]) -> int:
    # The publisher's uploads are checked as every upload is before any is read.
    check_upload(segments_file, "segments", ["user_id", "segment"])
    check_upload(demographics_file, "demographics", ["user_id", "age", "gender"])
    table = ss.read.parquet(relevant_users_path).select("user_id").distinct()
    sources = []
    if segments_file is not None and os.path.exists(segments_file):
        sources.append((read_upload(ss, segments_file, "segments"), "segment", "s_"))
    if demographics_file is not None and os.path.exists(demographics_file):
        demographics = read_upload(ss, demographics_file, "demographics")
        sources += [(demographics, "age", "age_"), (demographics, "gender", "gender_")]
    one_hot: List[str] = []
    positions = []
    for frame, column, prefix in sources:
        part, values = _one_hot(frame, column, len(one_hot), ss)
        positions.append(part)
        one_hot += [f"{prefix}{i}" for i in range(len(values))]
    # A list of no missing position, as collect_set gives, so the table's lists are written in
    # the two-level form (`utils.plain_lists`); a cast to "array<int>" would allow missing ones.
    empty = F.array_repeat(F.lit(0), 0)
    if positions:
        every = positions[0]
        for part in positions[1:]:
            every = every.unionByName(part)
        lists = every.groupBy("user_id").agg(F.array_sort(F.collect_set("position")).alias(ONE_HOT))
        table = table.join(lists, "user_id", "left").withColumn(ONE_HOT, F.coalesce(F.col(ONE_HOT), empty))
    else:
        table = table.withColumn(ONE_HOT, empty)
    dense: List[str] = []
    checks = []
    if embeddings_file is not None and os.path.exists(embeddings_file):
        # One embedding per user: a user of several scopes is trained on the embedding of the
        # first scope in text order (a missing scope last), chosen on the keys
        # (`embedding_rows.chosen_keys`), so one input gives one table. The keys (the one-hot
        # lists among them) are joined and ordered alone, in the driver, and the values join
        # them once, in that order.
        _, rows, dense = embedding_rows.stored(ss, embeddings_file)
        if dense:
            chosen = embedding_rows.chosen_keys(embeddings_file, per_user=True).drop_columns(["scope"])
            checks = embedding_rows.width_checks()
            table = embedding_rows.ordered_rows(ss, embedding_rows.left_joined(table.toArrow(), chosen, ["user_id"]),
                                                rows, embedding_rows.table_parts(ss, embeddings_file), checks,
                                                order=("user_id",))
            lists = table.schema[EMBEDDING].dataType
            table = table.selectExpr("user_id", embedding_rows.filled_values(len(dense), lists), ONE_HOT)
    if not dense and not one_hot:
        raise MediaDcrError.from_safe("Lookalike training needs segments, demographics or embeddings")
    if not checks:
        table = table.orderBy("user_id")
    # The embeddings' lists are checked to be of one width before anything is written.
    # A table of embeddings is written without dictionaries, which its doubles would fill and drop.
    written = write_parquet(table, temp_dir, output_dir, TRAINING_DATA, dictionary=not checks,
                            staged=(lambda: embedding_rows.check_widths(checks, len(dense))) if checks else None)
    # The digest of the table as written: every publisher dataset the models learn from.
    data = read_datasets(ss, written=["training"], training=written)
    with open(os.path.join(output_dir, TRAINING_INDEX), "w") as target:
        json.dump({"feature_columns": dense + one_hot, "dense_columns": dense, "one_hot_columns": one_hot,
                   RECORDED: record(data)}, target)
    count = ss.read.parquet(written).count()
    get_logger().info("Training data of %d users and %d features", count, len(dense) + len(one_hot))
    return count


def _model(model_type: ModelType, working_dir: str, rows: int, draws: TrainingDraws, *parts):
    """A fresh model of the type for `rows` training rows, its seeds drawn for `parts` (a fold)."""
    seed = draws.seed("model", model_type.value, *parts)
    if model_type == ModelType.HOWSO:
        return HowsoModel(working_dir, seed, draws.rng("ties", *parts))
    if model_type == ModelType.XGB:
        from xgboost import XGBClassifier

        # The model is the same on any number of threads (`strict_input.BOOSTING_THREADS`); the
        # models of the folds (`parts`) learn side by side and share the cores.
        threads = boosting_threads(min(FOLDS, cpu_count()) if parts else 1)
        shape = model_noise.boosted_shape(n_estimators=BOOSTED_TREES, max_depth=BOOSTED_DEPTH,
                                          learning_rate=BOOSTED_LEARNING_RATE)
        return XGBClassifier(**shape,
                             random_state=seed, n_jobs=threads, min_child_weight=seed_bound.LEAST_CHILD_WEIGHT)
    if model_type == ModelType.LOGIT:
        from sklearn.linear_model import LogisticRegression

        return LogisticRegression(max_iter=500, random_state=seed)
    # Scored from noisy counts over label-free regions (`neighbour_regions`).
    return neighbour_regions.SeedNeighbours()


def _dense(x):
    """`x` as a dense array, refused when it would hold more than MAX_DENSE_CELLS values."""
    if not sparse.issparse(x):
        return x
    if x.shape[0] * x.shape[1] > MAX_DENSE_CELLS:
        raise MediaDcrError.from_safe("The training data is too wide for the HOWSO model")
    return x.toarray()


def _weights(model_type: ModelType, rows: int, draws: TrainingDraws, *parts) -> Optional[np.ndarray]:
    """The keyed weights of the `rows` rows a gradient-boosted or linear model learns from
    (`privacy.row_weights`), drawn for `parts` (a fold); None for the models that take none.
    Such a model at its defaults ignores its seed: without the weights the same matched users
    trained the same model on the folds of any upload, and where most users tie, the block the
    model ranked first was the same for an upload with one more id of nobody, while a member's
    row lifted its own part of the block."""
    if model_type in (ModelType.XGB, ModelType.LOGIT):
        return draws.row_weights(rows, "model", model_type.value, *parts)
    return None


def _scores(model, x_train, y_train, x, weights: Optional[np.ndarray] = None, *, user_ids, draws: TrainingDraws,
            regions=None):
    """The scores of rows `x` of `model` learned from the rows `x_train` (labels `y_train`,
    weights `weights`, users `user_ids`) under the bound, whose counts of seeds draw their
    noise from the audience's secret and request key (`draws`, `seed_bound.SupportNoise`); a
    nearest-neighbour model's regions fitted on the rows `regions` (`neighbour_regions.region_rows`; `x_train`
    where not given)."""
    if isinstance(model, HowsoModel):
        try:
            return model.fit(_dense(x_train), y_train).score(_dense(x))
        finally:
            model.close()
    support = seed_bound.SupportNoise.of(draws)
    if isinstance(model, neighbour_regions.SeedNeighbours):
        neighbour_regions.fit_with_regions(model, x_train, y_train, user_ids, support,
                                           x_train if regions is None else regions)
        return model.predict_proba(x)[:, 1]
    model.fit(x_train, y_train, **({} if weights is None else {"sample_weight": weights}))
    # No node or coefficient rests on fewer than SEED_SUPPORT distinct seed users: one row a
    # user here, and a row repeated would still count once.
    seeds = seed_bound.distinct_seed_rows(x_train, y_train, user_ids)
    if hasattr(model, "get_booster"):
        seed_bound.bound_booster(model.get_booster(), seeds, x_train, noise=support, user_ids=user_ids,
                                 weights=weights, labels=y_train)
    elif hasattr(model, "coef_"):
        seed_bound.bound_linear(model, seeds, x_train, weights=weights, labels=y_train, noise=support,
                                user_ids=user_ids)
    return model.predict_proba(x)[:, 1]


def _feature_matrix(dense: np.ndarray, one_hot, columns: int) -> "sparse.csr_matrix":
    """The rows of `dense` followed by the one-hot positions (a ListArray of positions below
    `columns`, sorted per row) as one CSR matrix. Every dense value is stored, zeros too: a
    learner that reads an absent entry as missing (XGBoost) sees an embedding value 0 as a value."""
    rows, width = dense.shape
    lengths = one_hot.value_lengths().fill_null(0).to_numpy(zero_copy_only=False).astype(np.int64)
    positions = one_hot.flatten().to_numpy(zero_copy_only=False)
    stored = rows * width + len(positions)
    index_type = np.int32 if stored < np.iinfo(np.int32).max else np.int64
    indptr = np.zeros(rows + 1, dtype=index_type)
    np.cumsum(lengths + width, out=indptr[1:])
    # Row i holds its `width` dense values, then its one-hot entries: the k-th one-hot entry
    # of the matrix, in row i, sits after the dense values of rows 0 to i.
    hot = np.arange(len(positions), dtype=np.int64) + width * (np.repeat(np.arange(rows), lengths) + 1)
    is_dense = np.ones(stored, dtype=bool)
    is_dense[hot] = False
    indices = np.empty(stored, dtype=index_type)
    data = np.empty(stored, dtype=float)
    indices[hot] = positions + width
    data[hot] = 1.0
    indices[is_dense] = np.tile(np.arange(width, dtype=index_type), rows)
    data[is_dense] = dense.ravel()
    return sparse.csr_matrix((data, indices, indptr), shape=(rows, width + columns))


def _training_table(training_data_dir_path: str):
    """(user_id and dense columns, every feature name, the feature matrix of every row)."""
    try:
        with open(os.path.join(training_data_dir_path, TRAINING_INDEX)) as source:
            index = json.load(source)
        features, dense, one_hot = index["feature_columns"], index["dense_columns"], index["one_hot_columns"]
        data = pq.read_table(os.path.join(training_data_dir_path, TRAINING_DATA))
        table = data.select(["user_id", *stored_columns(data.column_names, dense)]).to_pandas()
        positions = data.column(ONE_HOT).combine_chunks()
        x = feature_rows(data, dense)
    except UnequalWidths as refused:
        raise MediaDcrError.from_safe(str(refused)) from None
    except (OSError, ValueError, KeyError, TypeError):
        raise MediaDcrError.from_safe("The training data has not been prepared") from None
    if one_hot:
        x = _feature_matrix(x, positions, len(one_hot))
    return table, features, x


def training_data(training_data_dir_path: str):
    """The publisher's data of the training table, as its node recorded them."""
    return required(read_recorded(os.path.join(training_data_dir_path, TRAINING_INDEX)),
                    "The training data has not been prepared")


def _held_out(labels: np.ndarray, ids: np.ndarray, fold_key: bytes, others_key: bytes) -> np.ndarray:
    """The rows held out to measure the model (`privacy.held_out_rows`): a seed user's (`labels`
    1) where its id falls in the first fold of a hash keyed with `fold_key` (drawn from the secret
    and the audience's request), any other user's where it does under `others_key` (the secret
    alone, `privacy.others_fold_key`), the same in every audience."""
    if labels.sum() < 2 or labels.sum() == len(labels):
        raise MediaDcrError.from_safe(SEED_TOO_SMALL)
    return held_out_rows(ids, labels == 1, fold_key, others_key, FOLDS)


def _labels(table: pd.DataFrame, seed_users: set) -> np.ndarray:
    """1 where the row's user is in `seed_users`, else 0 (a missing id only where the seed holds
    one): one set lookup a row, where `isin` on text columns would convert every seed user."""
    ids = table["user_id"].to_numpy(dtype=object, na_value=None)
    return np.fromiter((user in seed_users for user in ids), dtype=bool, count=len(ids)).astype(int)


def _stratified_sample(labels: np.ndarray, limit: int, rng: np.random.Generator) -> Optional[np.ndarray]:
    """Positions (ascending) of a sample of at most `limit` rows in which seed and other users
    keep their shares (at least two of each kind, where there are), drawn from `rng`; None when
    every row fits."""
    if len(labels) <= limit:
        return None
    positives, negatives = np.flatnonzero(labels == 1), np.flatnonzero(labels == 0)
    wanted = int(round(limit * len(positives) / len(labels)))
    taken = min(len(positives), max(wanted, 2), limit - min(len(negatives), 2))
    chosen = [rng.choice(positives, taken, replace=False), rng.choice(negatives, limit - taken, replace=False)]
    return np.sort(np.concatenate(chosen))


def _sample_limit(model_type: ModelType) -> Optional[int]:
    """The most users a model of the type learns from and is measured on (None: every user)."""
    return {ModelType.HOWSO: HOWSO_MAX_ROWS, ModelType.KNN: KNN_MAX_ROWS}.get(model_type)


def _sampled_limit(model_type: ModelType, rows: int) -> Optional[int]:
    """The limit of the sample a model of the type learns from among `rows` users; None where
    every user fits (`_evaluation_sample` draws no sample), so the model holds out the users that
    every model of the audience without a sample holds out."""
    limit = _sample_limit(model_type)
    return limit if limit is not None and rows > limit else None


def _evaluation_sample(labels: np.ndarray, limit: int, draws: TrainingDraws):
    """(positions, ascending, of the `limit` rows a model with that limit learns from and is
    measured on, None when every row fits; positions of the rows whose others' fold its count of
    held-out others reads). Its other users are those of a sample of `limit` rows drawn from the
    secret alone, whatever their labels (the second positions), so they are the same in every
    audience, as the other users of a model without a sample are; its seed users are as many as
    that sample holds, drawn among all of the audience's from the secret and its request
    (`draws`), so the seed keeps its share and near-copy uploads learn from seeds drawn afresh."""
    if len(labels) <= limit:
        return None, None
    shared = TrainingDraws(draws.secret, PUBLISHER_REQUEST).rng("sample", limit).choice(len(labels), limit,
                                                                                      replace=False)
    seeds = labels[shared] == 1
    chosen = draws.rng("sample", limit).choice(np.flatnonzero(labels == 1), int(seeds.sum()), replace=False)
    return np.sort(np.concatenate([shared[~seeds], chosen])), np.sort(shared)


def _evaluation_split(labels: np.ndarray, ids: np.ndarray, model_type: ModelType, draws: TrainingDraws):
    """(the positions of the rows a model of the type learns from and is measured on, None for
    every row; the held-out mask over those rows; the exact counts its count of held-out others
    starts from: the users of the others' fold among the rows it judges, whatever their labels,
    a function of the publisher's data alone, and the audience's seed users among them). A
    sample (`_evaluation_sample`) where the type has a limit and the table exceeds it; the
    held-out users by `_held_out`, the seed users' fold drawn from the secret and the audience's
    request (`draws`), the other users' from the secret alone, so every model type of one
    audience, and every audience, holds out the same other users of its rows."""
    limit = _sample_limit(ModelType(model_type))
    rows, judged = _evaluation_sample(labels, limit, draws) if limit else (None, None)
    others_key = others_fold_key(draws.secret)
    fold = keyed_folds(ids if judged is None else ids[judged], others_key, FOLDS) == 0
    judged_seeds = labels if judged is None else labels[judged]
    counted = (int(fold.sum()), int(judged_seeds[fold].sum()))
    if rows is not None:
        labels, ids = labels[rows], ids[rows]
    return rows, _held_out(labels, ids, draws.key("held_out"), others_key), counted


def _learn(table: pd.DataFrame, features: List[str], seed_users: set, model_type: ModelType, working_dir: str,
           draws: TrainingDraws, x=None, measured: Optional[Callable[[np.ndarray, int, int], None]] = None):
    """Trains a model on the rows that are not held out and scores the held-out rows: (their
    scores, the labels and the held-out mask of the rows learned from, and the positions of
    those rows in the table, or None for all). The HOWSO and KNN models learn from a sample of
    at most their limit of rows (`_evaluation_sample`). `x` is the feature matrix of the table's
    rows (by default its `features` columns). The held-out seed users, the sample's seed users
    and the model's seeds are drawn from the secret and the audience's request (`draws`), the
    held-out other users and the sample's from the secret alone; `measured`, given the labels of
    the held-out rows and the exact users of the others' fold the rows judge and the seed users
    among them (`_evaluation_split`), may refuse them (raise) before any model is trained."""
    model_type = ModelType(model_type)
    labels = _labels(table, seed_users)
    if x is None:
        x = table[features].to_numpy(dtype=float)
    ids = table["user_id"].to_numpy()
    # A nearest-neighbour model's regions are fitted on every user's rows, not the sample and
    # the held-out split that the labels chose.
    regions = (neighbour_regions.region_rows(x, ids, seed_bound.SupportNoise.of(draws))
               if model_type == ModelType.KNN else None)
    rows, test, (fold_users, fold_seeds) = _evaluation_split(labels, ids, model_type, draws)
    if rows is not None:
        labels, x, ids = labels[rows], x[rows], ids[rows]
    if measured is not None:
        measured(labels[test], fold_users, fold_seeds)
    if len(set(labels[~test])) < 2:
        raise MediaDcrError.from_safe("The seed audience is too small or holds every user")
    x_train = x[~test]
    learned = x_train.shape[0]
    scores = _scores(_model(model_type, working_dir, learned, draws), x_train, labels[~test], x[test],
                     _weights(model_type, learned, draws), user_ids=ids[~test], draws=draws, regions=regions)
    return scores, labels, test, rows


def _cross_fit(table: pd.DataFrame, seed_users: set, model_type: ModelType, working_dir: str, x,
               draws: TrainingDraws):
    """Out-of-fold scores of every user and the labels: each fold is scored by a model trained
    on the other folds, the folds, samples and seeds drawn from the secret and the seed list's
    request (`draws`). The folds are trained side by side on the node's processors. The caller
    has decided on the noisy sizes of the seed and of the other users."""
    labels = _labels(table, seed_users)
    if labels.sum() < 2 or labels.sum() == len(labels):
        raise MediaDcrError.from_safe(SEED_TOO_SMALL)
    ids = table["user_id"].to_numpy()
    folds = keyed_folds(ids, draws.key("cross_fit"), FOLDS)
    parts = [k for k in range(FOLDS) if np.any(folds == k)]
    if any(len(set(labels[folds != k])) < 2 for k in parts):
        raise MediaDcrError.from_safe(SEED_TOO_SMALL)
    limit = _sample_limit(model_type) if model_type == ModelType.KNN else None
    # Every fold's nearest-neighbour regions are fitted on one keyed sample of every user's rows.
    regions = (neighbour_regions.region_rows(x, ids, seed_bound.SupportNoise.of(draws))
               if model_type == ModelType.KNN else None)

    def fold_scores(k: int) -> np.ndarray:
        train = folds != k
        if limit:
            # The KNN of a fold learns from a stratified sample of the other folds.
            sample = _stratified_sample(labels[train], limit, draws.rng("sample", limit, k))
            if sample is not None:
                train = np.flatnonzero(train)[sample]
        rows = len(labels[train])
        return _scores(_model(model_type, working_dir, rows, draws, k), x[train], labels[train], x[folds == k],
                       _weights(model_type, rows, draws, k), user_ids=ids[train], draws=draws, regions=regions)

    scores = np.empty(len(labels), dtype=float)
    workers = 1 if model_type == ModelType.HOWSO else min(len(parts), cpu_count())
    with ThreadPoolExecutor(max_workers=workers) as pool:
        for k, fold in zip(parts, pool.map(fold_scores, parts)):
            scores[folds == k] = fold
    return scores, labels


def _quality(table: pd.DataFrame, features: List[str], scores, labels, evaluations, ties, rows=None) -> dict:
    """The evaluations of scored rows (`rows`: their positions in the table, or None for all),
    users of equal score ranked by their drawn tie keys `ties`; those that measure embeddings
    get the rows' embedding values."""
    embeddings = feature_rows(table, embedding_columns(features))
    return dict(calculate_quality_for_model(labels, scores, evaluations,
                                            embeddings if rows is None else embeddings[rows], ties))


def published_quality(quality: dict, seeds: int, others: int, scale: float = NOISE_SCALE,
                      others_scale: Optional[float] = None) -> Optional[dict]:
    """The quality as it is published, from the noisy counts of the seed users (`seeds`) and the
    other users (`others`) it was measured on (their noise of `scale`, of `others_scale` for the
    other users where that count sums several draws): null unless both reach
    the minimum audience size, so that no figure gives back a count below it; else those counts
    (the users measured are their sum), and the curve's points and the Jaccard scores rounded,
    the area that under the rounded points (`published_area`), to the step the smaller count admits (`rate_step`: hundredths
    from about 300 users of each kind on), every point of the curve kept (`published_curve`):
    the evaluation gives it a fixed shape, its points at the same shares of the users measured
    for every upload, ranked with their ties in a keyed order, so its number of points never
    follows the number of distinct scores, which one member's training row could raise by
    splitting a block of tied users. One seed user more, ranked below every other user of an
    audience the features separate, moved a rate of 1 to 0.99 under 200 seed users. Every field
    is kept."""
    if not (shown(seeds, MIN_AUDIENCE_SIZE) and shown(others, MIN_AUDIENCE_SIZE)):
        return None
    counts = {"test_set_size": seeds + others, "test_set_positive_examples_size": seeds}
    # The coarser of the steps the two counts admit: that of the smaller where their noise is alike.
    step = max(rate_step(seeds, scale, MIN_AUDIENCE_SIZE),
               rate_step(others, scale if others_scale is None else others_scale, MIN_AUDIENCE_SIZE))
    for entry in quality.values():
        data = entry.get("data") if isinstance(entry, dict) else None
        if not isinstance(data, dict):
            continue
        for field, value in counts.items():
            if field in data:
                data[field] = value
        curve = all(field in data for field in CURVE_FIELDS)
        if curve:
            data.update(published_curve(*(data[field] for field in CURVE_FIELDS), step))
        if "auc" in data:
            # The area under the published points: the exact pairs' area a little below 1 tipped
            # across a step for one seed user ranked below the reach where the points reach 1.
            data["auc"] = (published_area(*(data[field] for field in CURVE_FIELDS), step) if curve
                           else published_rate(data["auc"], step))
        for point in data.get("scores", ()):
            point["score"] = published_rate(point["score"], step)
    return quality


def _advertiser_types(overlap_dir: str) -> List[str]:
    """The audience types of the advertiser's upload that the overlap recorded, matched or not."""
    try:
        with open(os.path.join(overlap_dir, OVERLAP_METADATA)) as source:
            audiences = json.load(source)["audiences"]
        return [str(t) for t in audiences]
    except (OSError, ValueError, KeyError, TypeError):
        return []


def scoring_data(seed_data, training_data_dir_path: str) -> PublisherData:
    """The publisher's data the scoring's draws are bound to: the training table and the data of
    the seed's list (`seed_data`), as their nodes recorded them."""
    return PublisherData(training=training_data(training_data_dir_path), seed_list=seed_data)


def score_users(output_dir: str, ss: SparkSession, seed_audience_path: str, training_data_dir_path: str,
                model_evaluation_config: Optional[ModelEvaluationConfig] = None,
                model_types: Sequence[ModelType] = (ModelType.XGB,), store_scored_users: bool = True) -> int:
    """Learns the seed audience with the first model type, cross-fitted, and writes
    "scored_users.parquet" (user_id, score, is_seed, is_test_seed: a seed user scored by a
    model that did not learn them, here every seed user) and the model's quality over the
    out-of-fold scores. A seed whose noisy size, or the noisy number of the other users (both
    keyed by the request of its user list), is below the minimum audience size gets no model;
    the folds, samples and seeds of its models are drawn from the secret and that request."""
    # The seed gate and the quality's counts carry noise: without the secret nothing is scored.
    noise = FigureNoise()
    # The table is read and the models learn in the driver, beside the JVM's heap.
    release_jvm_memory(ss)
    table, features, x = _training_table(training_data_dir_path)
    not_created = "The seed audience user list has not been created"
    try:
        seed = set(pq.read_table(seed_audience_path, columns=["user_id"]).column("user_id").to_pylist())
    except (OSError, ValueError, KeyError):
        raise MediaDcrError.from_safe(not_created) from None
    seed_request = os.path.join(os.path.dirname(seed_audience_path), LIST_REQUEST)
    seed_key, seed_data = read_key(seed_request), read_recorded(seed_request)
    if seed_key is None or seed_data is None:
        raise MediaDcrError.from_safe(not_created)
    # Every draw, fold, sample and seed is bound to the training table and the data of the seed's
    # list: the seed gate and the statistics share their draws through the key recorded below.
    data = scoring_data(seed_data, training_data_dir_path)
    noise = bound(noise, data)
    model_type = ModelType(model_types[0])
    # A model of a few seed users would tell about those users, one of a seed that holds nearly
    # every user about the few left: the seed and the other users need the minimum, decided on
    # their noisy counts (the draws the quality publishes).
    seed_users = int(_labels(table, seed).sum())
    noisy_seed = noisy_seed_size(noise, seed_key, seed_users)
    others = noisy_other_size(noise, len(table), noisy_seed)
    if not (shown(noisy_seed, MIN_AUDIENCE_SIZE) and shown(others, MIN_AUDIENCE_SIZE)):
        raise MediaDcrError.from_safe(SEED_TOO_SMALL)
    written = [os.path.join(output_dir, name) for name in (SCORED_USERS, SCORED_SEED, MODEL_QUALITY)]
    with fail_closed(written):
        scores, labels = _cross_fit(table, seed, model_type, output_dir, x, TrainingDraws(noise.secret, seed_key))
        if store_scored_users:
            # Every score is out of fold, so every seed user counts as held out.
            scored = pd.DataFrame({"user_id": table["user_id"], "score": scores, "is_seed": labels == 1,
                                   "is_test_seed": labels == 1})
            scored.to_parquet(os.path.join(output_dir, SCORED_USERS), index=False)
            # Lookalike audiences are built from these scores only for the seed they were scored for.
            record_scored_seed(seed_audience_path, output_dir, seed_key, data)
        evaluations = (model_evaluation_config.post_scope_merge if model_evaluation_config else [])
        # Every user is measured out of fold: the counts are of the seed and of the other users,
        # and its curve ranks them as the lookalike statistics and lists do. The other users'
        # count is the scored users' draw less the seed's: its margin reads two draws' spread.
        ties = tie_order(table["user_id"].to_numpy(dtype=object), noise.secret, seed_key, LOOKALIKE_RANKING)
        quality = published_quality(_quality(table, features, scores, labels, evaluations, ties), noisy_seed, others,
                                    noise.scale, others_scale=summed_scale(noise.scale, 2))
        with open(os.path.join(output_dir, MODEL_QUALITY), "w") as target:
            json.dump({model_type.value: quality}, target)
    get_logger().info("Scored %d users with %s", len(scores), model_type.value)
    return len(scores)


def evaluation_data(overlap_dir: str, training_data_dir_path: str) -> PublisherData:
    """The publisher's data the model quality's draws are bound to: the matching data the
    overlap read and the training table, as their nodes recorded them."""
    return PublisherData(matching=required(recorded_overlap_data(overlap_dir), KEY_MISSING),
                         training=training_data(training_data_dir_path))


def hidden_model_quality(report: Dict[str, dict]) -> Dict[str, dict]:
    """A model-quality report (model type, then audience type, then evaluation) as a room that
    hides absolute values publishes it: of each evaluation its area under the curve alone, the
    held-out counts, the curve's rates and every other figure that follows the users ranked at a
    share of them null (`privacy.hidden_evaluations`, the rule of every lineage)."""
    return {model: ({audience_type: hidden_evaluations(quality) for audience_type, quality in by_type.items()}
                    if isinstance(by_type, dict) else by_type)
            for model, by_type in report.items()}


def score_users_for_model_evaluation(output_dir: str, ss: SparkSession, overlap_dir: str, training_data_dir_path: str,
                                     model_evaluation_config: Optional[ModelEvaluationConfig] = None,
                                     model_types: Sequence[ModelType] = (ModelType.XGB,)) -> Dict[str, dict]:
    """Learns every audience type of the overlap with every model type and writes the quality
    of each ("model_quality.json": model type, then audience type, then evaluation), as the
    room's settings that the training data carry allow (`hidden_model_quality` where the room
    hides absolute values, or where the training data carry no settings), and those settings
    beside it for the report. An
    audience type that a model cannot learn (too few seed users, or every user) has the
    quality null, as has one whose held-out seed users or other held-out users are fewer than
    the minimum audience size by their noisy counts; a model type that cannot be built fails the
    whole evaluation. The noise of a type's figures, its held-out users, samples and model seeds
    are keyed by the ids uploaded for it; every draw is bound to the training table and the
    matching data the overlap read, the gate of a type's overlap to the overlap's own draw."""
    noise = FigureNoise()
    release_jvm_memory(ss)
    table, features, x = _training_table(training_data_dir_path)
    overlap_noise = bound(noise, required(recorded_overlap_data(overlap_dir), KEY_MISSING))
    noise = bound(noise, evaluation_data(overlap_dir, training_data_dir_path))
    type_keys = recorded_type_keys(overlap_dir)
    try:
        overlap = pq.read_table(os.path.join(overlap_dir, "overlap.parquet"),
                                columns=["user_id", "audience_type"]).to_pandas()
    except (OSError, ValueError, KeyError):
        raise MediaDcrError.from_safe("The overlap has not been computed") from None
    groups = dict(list(overlap.groupby("audience_type")))
    audience_types = sorted(set(groups) | set(_advertiser_types(overlap_dir)))
    keys = {t: key_of(type_keys, t, True) for t in audience_types}
    evaluations = (model_evaluation_config.post_scope_merge if model_evaluation_config
                   else [ModelEvaluationRocCurve()])
    report: Dict[str, dict] = {}
    for model_type in (ModelType(m) for m in model_types):
        # A missing model library fails here, not per audience type; this model learns nothing.
        _model(model_type, output_dir, 1, TrainingDraws(noise.secret, None))
        report[model_type.value] = {}
        skipped = 0
        for audience_type in audience_types:
            # Every requested type is listed; one whose overlap is below the minimum (the overlap's
            # own noisy count), or unmatched, has no quality.
            members = set(groups[audience_type]["user_id"]) if audience_type in groups else set()
            # The held-out users' counts, per held-out table: a sampled model's are its own, the
            # models without a sample hold out the same users and publish one draw of them. The
            # held-out seed users are keyed by the type's upload; the held-out others are the
            # table's users of the others' fold, drawn once for the publisher's data and the
            # table, less the type's seeds among them (`privacy.noisy_held_out_others`). A type
            # whose held-out seed users or other users are too few is not trained.
            limit = _sampled_limit(model_type, len(table))
            group = RequestKey(keys[audience_type], "held_out", limit)
            counts = {}

            def measured(held_out_labels: np.ndarray, fold_users: int, fold_seeds: int) -> None:
                counts["seeds"] = noise.count(TEST_SEED_FIGURE, group, int(held_out_labels.sum()))
                counts["others"] = noisy_held_out_others(noise, fold_users, fold_seeds, keys[audience_type], limit)
                if not (shown(counts["seeds"], MIN_AUDIENCE_SIZE) and shown(counts["others"], MIN_AUDIENCE_SIZE)):
                    raise MediaDcrError.from_safe(SEED_TOO_SMALL)

            try:
                if not shown(overlap_count(overlap_noise, keys[audience_type], len(members)), MIN_AUDIENCE_SIZE):
                    raise MediaDcrError.from_safe(SEED_TOO_SMALL)
                scores, labels, test, rows = _learn(table, features, members, model_type, output_dir,
                                                    TrainingDraws(noise.secret, keys[audience_type]), x, measured)
            except MediaDcrError:
                report[model_type.value][audience_type] = None
                skipped += 1
                continue
            held_out = np.flatnonzero(test) if rows is None else rows[test]
            ties = tie_order(table["user_id"].to_numpy(dtype=object)[held_out], noise.secret, keys[audience_type],
                             QUALITY_RANKING)
            quality = _quality(table, features, scores, labels[test], evaluations, ties, held_out)
            if rows is not None:
                # A sampled model records how many users it learned from and was measured on.
                for entry in quality.values():
                    entry["sample_size"] = len(rows)
            # The count of held-out others sums two draws: its step's margin reads their spread.
            report[model_type.value][audience_type] = published_quality(
                quality, counts["seeds"], counts["others"], noise.scale, others_scale=summed_scale(noise.scale, 2))
        if skipped:
            get_logger().warning("%s could not learn %d audience types", model_type.value, skipped)
    hidden = settings_hide_absolute_values(training_data_dir_path)
    if hidden:
        report = hidden_model_quality(report)
    with open(os.path.join(output_dir, MODEL_QUALITY), "w") as target:
        json.dump(report, target)
    write_room_settings(output_dir, hidden)
    return report


def retrieve_model_quality_report(output_dir: str, eval_dir: str) -> dict:
    """Publishes the model quality that the evaluation left in `eval_dir`, as the room's settings
    the evaluation handed on allow: where they hide absolute values, or where the evaluation left
    none (an output of an evaluation run before it handed them on), as `hidden_model_quality`
    gives it."""
    try:
        with open(os.path.join(eval_dir, MODEL_QUALITY)) as source:
            report = json.load(source)
    except (OSError, ValueError):
        raise MediaDcrError.from_safe("No model performance report found in result of score_users") from None
    if not isinstance(report, dict):
        raise MediaDcrError.from_safe("No model performance report found in result of score_users")
    if settings_hide_absolute_values(eval_dir):
        report = hidden_model_quality(report)
    with open(os.path.join(output_dir, MODEL_QUALITY), "w") as target:
        json.dump(report, target)
    return report

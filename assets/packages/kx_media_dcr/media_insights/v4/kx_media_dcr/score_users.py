"""Lookalike training data and scoring.

`prepare_training_data` builds, with Spark, one Parquet table of every relevant user and
scope: whether the user is matchable and the feature columns (embeddings, or one-hot segments
and demographics), and beside it the seed users of each audience type (`TRAINING_LABELS`: one
row per seed user and type), so that neither table grows in width with the audience types of
an upload. `score_users` reads the table back in batches of BATCH_ROWS rows, each type's 0/1
label computed for the rows read from its seed users (`TrainingTable`), and decides every
type's scope gates from counts taken once for all types; so no step holds more than one batch
of features, and a type that no scope admits costs no read of the table. The
gradient-boosted trees are trained batch after batch (each batch adds boosting rounds to the
model of the previous ones), and users are scored batch by batch, each batch in slices scored
side by side on every core the task has. A run that only evaluates (no scored users kept)
trains only the evaluation models and scores only the held-out users.

Nothing a scoring publishes is a fixed function of which uploaded ids matched:
- every random choice of training and evaluation (the balancing samples, the nearest-neighbour
  sample, the boosting seed, the weight of each row a boosted or linear model learns from, the
  order of users tied on their score, scored or held out) is drawn from the task's
  secret and the type's request key (the digest of its uploaded ids, carried from the overlap
  node; never its name), with the choice's purpose, the model kind, the model (audience or
  evaluation), the scope and the batch as parts (`TrainingDraws`): an exact re-upload
  reproduces every figure, and an upload that adds one id retrains afresh whether or not that
  id matched, at every ratio of seed to other users (where the classes stand in a whole ratio
  balancing draws no sample, and the rows' weights are what is drawn);
- whether a scope's seed and the rest of its matchable users are large enough to learn from
  is decided on noisy counts ("lookalike.scope_seed", keyed by the type's request key and the
  scope; the other users' the scope's users drawn once for the publisher's data, less the
  seed's), the same decision in the scoring and the evaluation node, so the scored users, the offers and the quality report follow it alike.
Every draw, split and sample is also keyed by the publisher's data the training table was
built from (`PublisherData`: the relevant users, the matching data and the features' datasets,
digested where `prepare_training_data` reads them and recorded in the table's index), so a
refresh of the publisher's data draws, trains and holds out afresh, and the same data
published again reproduce every figure.
The users held out for evaluation are chosen by a hash of their id (`held_out`), so a user is
held out in every scope of a type or in none: a type's seed users by a hash keyed with a draw
from the secret and the type's request key (`fold_key`), so an upload that adds one id, matched
or not, holds out a fresh fifth of its seeds, and its other users by a hash keyed with the
secret alone (`privacy.others_fold_key`), the same for every type and upload, so a person whom
no type holds is held out everywhere or nowhere. The count of a scope's held-out others is then
a draw of the publisher's data, once per scope, less the type's draw of its seeds among them
(`TrainingTable.held_out_others`, `privacy.noisy_held_out_others`); after the merge, each user of
the others' fold counts in one home scope (`privacy.noisy_merged_others`). A held-out user is
judged in the figures of at most `privacy.SCOPES_PER_SEED` of its scopes (their held-out
counts, rates and curves), those a seed's row trains in (`TrainingTable.bind`), so a publisher's
data of many scopes does not make each scope's evaluation one more figure of the user; the
figures after the merge count each user once, by its best row over every scope. A model learns from
batches of BATCH_ROWS rows of its scope taken in the training table's order (`scope_batches`),
whatever files and row groups Spark wrote the table in: Spark sizes those by every input,
the other audience types' overlap included, and a type's models must not follow them.
"""
import itertools
import json
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from enum import Enum
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from .batch_scoring import (ScoringEntry, SumsEntry, embedding_sums, feature_matrix, matrix_dtype, release_memory,
                            score_dtype, slice_scores, spark_scores)
from . import privacy, seed_bound
from .error import MediaDcrError
from .learning_sample import knn_training_sample, sample_size
from .logger import get_logger
from .model_quality import (FOLDS, ModelEvaluationConfig, ModelEvaluationDistanceToEmbedding, RankingSums,
                            calculate_quality_for_model, embedding_columns)
from .overlap import (digests_entry, digests_from_entry, overlap_data, publisher_data, read_uploads, spark_digests,
                      type_key, upload_entry, upload_from_entry)
from .config import hides_absolute_values
from .privacy import FigureNoise, RequestKey, published_scores, ranked_order, row_weights, tie_order
from .privacy import TrainingDraws as privacy_draws
from .privacy import PAST_BOUND
from .quality_figures import (HELD_OUT_OTHERS, HELD_OUT_OTHERS_DRAWS, SCORED_COUNT, TOP_COUNT, model_quality_report,
                              published_evaluation, published_held_out_size, published_quality_count, quality_shown,
                              rate_step)
from .cores import BOOSTING_THREADS
from .node_failures import fail_closed
from .timing import timed, with_timer_report
from . import embedding_rows
from .stored_embeddings import EMBEDDING, feature_rows, stored_columns
from .utils import (container_memory, cpu_count, publish_staged, release_jvm_memory, stage_parquet, write_parquet,
                    zero_filled)

NO_SCOPE = "NO_SCOPE"
BATCH_ROWS = 200_000
# The column of a batch's keys that names the row's place in the batch's feature matrix.
ROW = "_row"
# The fewest rows of a batch scored as one slice: smaller slices cost more in hand-over than
# they gain in parallel.
MIN_SLICE_ROWS = 5_000
ROUNDS_PER_BATCH = 50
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
# The share of the container's memory the audience types learning side by side may hold.
PARALLEL_TRAINING_SHARE = 0.25
# The rows handed to the boosting library at a time as it quantises a batch (`_boosting_data`).
GATHER_ROWS = 16_384
# The most rows one pass of the executors scores for the types it takes (`scored_types`): at
# 10^6 users of 1,024 values, three types' 3.6 million scores in one pass grew the engine's
# heap to 4.3 GB, against 0.6 GB for one type's 1.2 million.
PASS_ROWS = 1_000_000
# The stored values a batch's matrix is filled from at a time (`scope_matrices`).
PIECE_VALUES = 1 << 22
# What a reader of the training table holds at most, in copies of the row group it reads: the
# stored bytes it reads ahead and the lists it decodes, 2.1 to 3 times the row group's bytes
# measured at 22,000 rows of 1,024 values, with what Arrow keeps for reuse. The readers of a
# batch side by side hold at most PARALLEL_TRAINING_SHARE of the container's memory.
READ_COPIES = 5
# The least matrix of a batch whose reading is handed back to the system before it is learned from.
RELEASED_BYTES = 64 << 20
# The most a boosted model's training holds beside the batch, in float32 copies of the rows it
# learns from: measured with the library's plain matrix of them (two) and its sketch of their
# values as the first trees learn (about three more) at 10^5 rows of 1,024 values. Its
# quantised matrix (`_boosting_data`) holds less (about two at 364,000 rows of 1,024 values,
# with its working memory as the trees learn): the bound is kept until measured at every width.
BOOSTING_COPIES = 5
MAX_SCALE = 10
# The most rows the balancing of a batch gives a model, as a share of the batch's rows: a
# batch whose seed users are 1 in MAX_SCALE + 1 learns from both classes at MAX_SCALE times
# the smaller one.
BALANCED_SHARE = 2 * MAX_SCALE / (MAX_SCALE + 1)
TEST_SHARE = 0.2
# The noisy counts that decide whether a scope learns a model.
SCOPE_SEED_FIGURE = "lookalike.scope_seed"
# The two models of a scope, whose random choices are drawn apart.
AUDIENCE_MODEL = "audience"
EVALUATION_MODEL = "evaluation"
TRAINING_DATA = "training_data.parquet"
TRAINING_LABELS = "training_labels.parquet"
TRAINING_INDEX = "training_data.json"
# The published size of a seed audience and its minimum: a type is offered, and its model
# quality published, only when the seed's noisy size reaches it.
SEED_FIGURE = "seed_audience_size"
MIN_PUBLISHED_SIZE = 150


class ModelType(str, Enum):
    XGB = "XGB"
    LOGIT = "LOGIT"
    KNN = "KNN"


# ---------------------------------------------------------------- training data

def _one_hot(frame: DataFrame, column: str, prefix: str) -> Tuple[DataFrame, List[str]]:
    """(user_id, prefix0, prefix1, ...): one 0/1 column per distinct value, in value order."""
    values = sorted(r[column] for r in frame.select(column).distinct().collect() if r[column] not in (None, ""))
    names = [f"{prefix}{i}" for i in range(len(values))]
    if not values:
        return frame.select("user_id").distinct(), names
    return _indicators(frame, column, values, names), names


def _indicators(frame: DataFrame, column: str, values: List[str], names: List[str]) -> DataFrame:
    """(user_id, names...): 1 where the user has the value, else 0. The pivoted columns come in
    the order of `values` and are renamed by position, so no value is ever parsed as a name."""
    pivoted = frame.groupBy("user_id").pivot(column, values).agg(F.count(F.lit(1))).toDF("user_id", *names)
    return pivoted.select("user_id", *[(F.coalesce(F.col(n), F.lit(0)) > 0).cast("int").alias(n) for n in names])


def _exists(path: Optional[str]) -> bool:
    return path is not None and os.path.exists(path)


def _audience_types(overlap_statistics_file: str, overlap: DataFrame) -> List[str]:
    if _exists(overlap_statistics_file):
        with open(overlap_statistics_file) as statistics_file:
            entries = json.load(statistics_file).get("overlap_statistics", [])
        return sorted({e["audience_type"] for e in entries if isinstance(e, dict) and "audience_type" in e})
    return sorted(r["audience_type"] for r in overlap.select("audience_type").distinct().collect())


def with_scope(frame: DataFrame) -> DataFrame:
    """The frame with a missing scope read as NO_SCOPE, so such rows are trained and scored
    together instead of being lost in joins and filters on the scope."""
    return frame.withColumn("scope", F.coalesce(F.col("scope").cast("string"), F.lit(NO_SCOPE)))


@with_timer_report
@timed("prepare_training_data")
def prepare_training_data(temp_dir: str, output_dir: str, ss: SparkSession, relevant_users_path: str,
                          matching_file: str, overlap_file: str, segments_file: Optional[str] = None,
                          embeddings_file: Optional[str] = None, demographics_file: Optional[str] = None,
                          overlap_statistics_file: Optional[str] = None, timer_ref=None) -> None:
    relevant = ss.read.parquet(relevant_users_path)
    overlap = ss.read.parquet(overlap_file)
    # The publisher's datasets the table is built from, digested where they are read (the
    # matching data's digest is the overlap's, the stored embeddings' taken by the table's own
    # read of them): the draws of scoring are keyed by them.
    read = {"users": relevant}
    types = _audience_types(overlap_statistics_file, overlap)
    labels = [f"at_{i}" for i in range(len(types))]
    matchable = ss.read.parquet(matching_file).select("user_id").distinct().withColumn("matchable", F.lit(1))
    written = [os.path.join(output_dir, name) for name in (TRAINING_DATA, TRAINING_LABELS, TRAINING_INDEX)]
    # The digests, the seed labels (staged, not yet output) and the count of users are Spark
    # jobs of their own that do not read the table: they run beside the table's planning and
    # write and fill the cores their steps leave idle (the driver's work on the keys, a
    # shuffle's wait). The outputs are written one after the other, the labels after the
    # table; a failure of any job is raised here and fails the node closed as one of the
    # table's would.
    with fail_closed(written), ThreadPoolExecutor(max_workers=1) as beside:
        labelled = beside.submit(stage_parquet, seed_labels(ss, overlap, relevant, types), temp_dir, TRAINING_LABELS)
        users = beside.submit(lambda: relevant.select("user_id").distinct().count())
        checks = []
        embeddings = None
        scoped = None
        if _exists(embeddings_file):
            embeddings, rows, features = embedding_rows.stored(ss, embeddings_file, digested=True)
            rows = with_scope(rows)
            if features:
                # The keys (the relevant users and scopes, the stored rows' places, the matchable
                # users) are read and joined in the driver, in Arrow: tens of bytes a row, for
                # which Spark's jobs would cost more than their work.
                keys = embedding_rows.key_columns(relevant_users_path, ["user_id", "scope"])
                keys = keys.set_column(1, "scope", pc.fill_null(keys["scope"], NO_SCOPE))
                # Every relevant user's scope is a row of the table: its scopes are theirs,
                # rather than read back from the table after.
                scoped = sorted(pc.unique(keys["scope"]).to_pylist())
                keys = embedding_rows.left_joined(
                    keys, embedding_rows.chosen_keys(embeddings_file, missing_scope=NO_SCOPE), ["user_id", "scope"])
                ids = pc.unique(embedding_rows.key_columns(matching_file, ["user_id"])["user_id"])
                keys = embedding_rows.left_joined(keys, pa.table({"user_id": ids, "matchable": pa.array(
                    np.ones(len(ids), dtype=np.int32))}), ["user_id"])
                keys = keys.set_column(keys.schema.get_field_index("matchable"), "matchable",
                                       pc.fill_null(keys["matchable"], 0))
                # The one read of the stored values takes their digest too (`observed_digest`).
                checks = embedding_rows.width_checks(digested=True)
                table = embedding_rows.ordered_rows(ss, keys, rows, embedding_rows.table_parts(ss, embeddings_file),
                                                    checks)
                # The values of a relevant user of no embedding are missing, read as 0.
                lists = table.schema[EMBEDDING].dataType
                table = table.selectExpr("user_id", "scope", "matchable", embedding_rows.filled_values(len(features), lists))
        else:
            table = relevant.select("user_id").distinct().withColumn("scope", F.lit(NO_SCOPE))
            features = []
            parts = []
            if _exists(segments_file):
                read["segments"] = ss.read.parquet(segments_file)
                parts.append(_one_hot(read["segments"], "segment", "s_"))
            if _exists(demographics_file):
                demographics = read["demographics"] = ss.read.parquet(demographics_file)
                parts += [_one_hot(demographics, "age", "age_"), _one_hot(demographics, "gender", "gender_")]
            for part, names in parts:
                table = table.join(part, "user_id", "left")
                features += names
        if not features:
            raise MediaDcrError.from_safe("Lookalike training needs segments, demographics or embeddings")
        if not checks:
            table = table.join(matchable, "user_id", "left")
            table = table.selectExpr("user_id", "scope", "coalesce(matchable, 0) AS matchable",
                                     *zero_filled(table, features))
            table = table.orderBy("scope", "user_id")
        digested = beside.submit(spark_digests, read)
        written_table = write_parquet(table, temp_dir, output_dir, TRAINING_DATA, dictionary=not checks,
                                      staged=(lambda: embedding_rows.check_widths(checks, len(features)))
                                      if checks else None)
        # Else the scopes are read back from the table written: asked of `table`, Spark would
        # join and sort every dataset again.
        scopes = scoped if scoped is not None else sorted(
            r["scope"] for r in ss.read.parquet(written_table).select("scope").distinct().collect())
        publish_staged(labelled.result(), output_dir, TRAINING_LABELS)
        uploads = read_uploads(overlap_file)
        with timer_ref.nested("publisher_data"):
            digests = {**overlap_data(overlap_file), **digested.result()}
            if checks:
                digests["embeddings"] = embedding_rows.observed_digest(checks, embeddings, embeddings_file)
        index = {
            "publisher_data": digests_entry(digests),
            "total_num_users_across_scopes": users.result(),
            "scopes": scopes,
            "feature_columns": features,
            "labels_file": TRAINING_LABELS,
            "audience_type_columns": [{"full_name": t, "one_hot_column": n, "number": i,
                                       "upload": upload_entry(uploads[t]) if t in uploads else None}
                                      for i, (t, n) in enumerate(zip(types, labels))],
        }
        with open(os.path.join(output_dir, TRAINING_INDEX), "w") as index_file:
            json.dump(index, index_file, indent=2)
    get_logger().info("Training data written for %d scopes and %d audience types", len(scopes), len(types))


def seed_labels(ss: SparkSession, overlap: DataFrame, relevant: DataFrame, types: List[str]) -> DataFrame:
    """(user_id, label): each relevant user of the overlap of an audience type with the number of
    the type (its label column is "at_<number>"); their order is no part of them."""
    numbers = ss.createDataFrame(list(enumerate(types)), "label int, audience_type string")
    users = relevant.select("user_id").distinct()
    pairs = overlap.select("user_id", "audience_type").distinct().join(numbers, "audience_type")
    return pairs.join(users, "user_id", "left_semi").select("user_id", "label")


class HeldOutOthers(NamedTuple):
    """The users of the others' fold (`privacy.others_fold_key`) of a training table under one
    secret, counted once for every type: per scope, those its own figures judge (`judged`,
    within the judged-scope bound) and those whose home scope it is (`home`: each user of the
    fold has one, `privacy.home_past_bound`); per (label, scope), the label's seed users among
    each (`judged_seeds`, `home_seeds`); and per scope that has any, the ids of its users of
    the fold whose home scope is another (`away`)."""
    key: bytes
    judged: Dict[str, int]
    judged_seeds: Dict[Tuple[str, str], int]
    home: Dict[str, int]
    home_seeds: Dict[Tuple[str, str], int]
    away: Dict[str, pa.Array]


def _scope_pairs(users: Dict[str, pa.Array]) -> pa.Table:
    """(user_id, scope) of the users given per scope."""
    return pa.table({"user_id": pa.concat_arrays([users[scope].cast(pa.string()) for scope in users]),
                     "scope": pa.array(np.repeat(list(users), [len(ids) for ids in users.values()]), type=pa.string())})


def _without_pairs(rows: pa.Table, users: Dict[str, pa.Array]) -> pa.Table:
    """The (user_id, scope) rows but those of the users given for their scope (a hash join)."""
    if not users:
        return rows
    return rows.join(_scope_pairs(users), ["user_id", "scope"], join_type="left anti")


def _scope_counts(rows: pa.Table) -> Dict[str, int]:
    return {row["scope"]: row["user_id_count"] for row in rows.group_by("scope").aggregate([("user_id", "count")])
            .to_pylist()}


class TrainingTable:
    """The training table (one row per user and scope: the user, the scope, whether matchable,
    the features) and the seed users of each label (a type's "at_<number>"), kept apart from it.
    A label's 0/1 column is computed, for the rows read, by whether the row's user is a seed
    user; the seed and other matchable users of every label in every scope are counted once,
    for the scope gates of every type. Memberships are looked up in Arrow, by hashing. Bound to
    the computation's secret (`bind`), a seed user's rows of the scopes past its
    `privacy.SCOPES_PER_SEED` (`privacy.kept_seed_scopes`) are left out of every label's gates
    and training in those scopes, where it is a seed (marked PAST_BOUND in the batches' keys;
    they are still scored). Held out, a user, seed or not, is judged in the same bounded scopes
    (`privacy.judged_past_bound`, `unjudged`): past them its rows are left out of that scope's
    own quality figures."""

    def __init__(self, dataset: ds.Dataset, seeds: Dict[str, Sequence[str]], spark: Optional[SparkSession] = None):
        self.dataset = dataset
        # With a Spark session, rows are scored in its executors (`batch_scoring`), else here.
        self.spark = spark
        self.seeds = {label: pa.array(pd.unique(np.asarray(ids, dtype=object)), type=pa.string())
                      for label, ids in seeds.items()}
        self._counts: Optional[Dict[Tuple[str, str], Tuple[int, int]]] = None
        self._matchable: Optional[pa.Table] = None
        # Per scope, the seed users whose rows there are past the bound, for the secret bound.
        self._past_bound: Dict[str, pa.Array] = {}
        # Per scope, every user (seed or not) whose rows there are past the bound: held out,
        # that scope's evaluation leaves them out.
        self._past_users: Dict[str, pa.Array] = {}
        self._bound_secret: Optional[bytes] = None
        self._binding = threading.Lock()
        # The users of the others' fold, counted for the secret they were drawn under.
        self._others: Optional[Tuple[bytes, HeldOutOthers]] = None

    def bind(self, secret: bytes) -> None:
        """Draws, from `secret` (the computation's, bound to the publisher's data), in which
        scopes each user's rows count: a seed user's train in them, and a held-out user's, seed
        or not, are judged in them (`privacy.judged_past_bound`, at most
        `privacy.SCOPES_PER_SEED` scopes a user); the same secret again changes nothing. The
        choice is made once for every label and type: it reads the user and their matchable
        scopes alone, so a user held out by any type's folds is judged where it would train as
        a seed (`privacy.kept_seed_scopes`' choice). Only the rows of users of more scopes than
        the bound are hashed; a publisher of no more scopes costs one count of its scopes."""
        with self._binding:
            if self._bound_secret is not None and self._bound_secret == secret:
                return
            rows = self._many_scope_rows()
            frame = pd.DataFrame({"user_id": rows.column("user_id").to_numpy(zero_copy_only=False),
                                  "scope": rows.column("scope").to_numpy(zero_copy_only=False)})
            ids = {scope: group.to_numpy(dtype=object)
                   for scope, group in frame.groupby("scope", sort=False)["user_id"]}
            past = privacy.judged_past_bound(ids, secret)
            self._past_users = {scope: pc.unique(pa.array(ids[scope][at], type=pa.string()))
                                for scope, at in past.items()}
            # A seed's rows past the bound are those its choice leaves out: the same draw.
            seeds = pa.concat_arrays(list(self.seeds.values())) if self.seeds else pa.array([], type=pa.string())
            seeds = pc.unique(seeds)
            self._past_bound = {}
            for scope, users in self._past_users.items():
                seeded = users.filter(pc.is_in(users, value_set=seeds))
                if len(seeded):
                    self._past_bound[scope] = seeded
            self._counts = None
            self._bound_secret = secret

    def _many_scope_rows(self) -> pa.Table:
        """The matchable rows of the users of more than `privacy.SCOPES_PER_SEED` rows (a user
        and scope is one row; `privacy.kept_seed_scopes` counts a user's distinct scopes
        itself), found by Arrow's hashing: none at all where the table holds no more scopes
        than the bound."""
        rows = self.matchable_rows()
        if not rows.num_rows or pc.count_distinct(rows.column("scope")).as_py() <= privacy.SCOPES_PER_SEED:
            return rows.slice(0, 0)
        counts = rows.group_by("user_id").aggregate([("scope", "count")])
        many = counts.column("user_id").filter(pc.greater(counts.column("scope_count"), privacy.SCOPES_PER_SEED))
        return rows.filter(pc.is_in(rows.column("user_id"), value_set=many)) if len(many) else rows.slice(0, 0)

    def unjudged(self, scope: str, label: str, folds: bytes, others: bytes) -> Optional[pa.Array]:
        """The users held out for `label` (`privacy.held_out_rows`: its seed users by the type's
        fold key `folds`, the others by the others' fold key `others`) whom `scope`'s evaluation
        leaves out, their rows there past the bound (`bind`); None for none."""
        past = self._past_users.get(scope)
        if past is None:
            return None
        ids = past.to_numpy(zero_copy_only=False)
        held = past.filter(pa.array(privacy.held_out_rows(ids, self._is_seed(ids, label), folds, others, FOLDS)))
        return held if len(held) else None

    def held_out_others(self, secret: bytes) -> HeldOutOthers:
        """The users of the others' fold under `secret` (`HeldOutOthers`), counted once for the
        table and every label: a function of the publisher's data and the secret alone, so
        every type reads the same counts of the users and draws only its seeds among them. One
        hash of the matchable rows' ids, hash joins for the bounds and the labels' seeds; only
        the users of more than one scope are hashed for their home scope."""
        self.bind(secret)
        with self._binding:
            if self._others is not None and self._others[0] == secret:
                return self._others[1]
            key = privacy.others_fold_key(secret)
            rows = self.matchable_rows()
            fold = rows.filter(pa.array(privacy.keyed_folds(rows.column("user_id").to_numpy(zero_copy_only=False),
                                                            key, FOLDS) == 0))
            judged = _without_pairs(fold, self._past_users)
            away = self._away_from_home(fold, secret)
            home = _without_pairs(fold, away)
            others = HeldOutOthers(key, _scope_counts(judged), self._seed_counts(judged), _scope_counts(home),
                                   self._seed_counts(home), away)
            self._others = (secret, others)
            return others

    @staticmethod
    def _away_from_home(fold: pa.Table, secret: bytes) -> Dict[str, pa.Array]:
        """Per scope, the ids of its rows of `fold` (users of the others' fold) whose home
        scope is another (`privacy.home_past_bound`), over the users of more than one scope."""
        counts = fold.group_by("user_id").aggregate([("scope", "count")])
        many = counts.column("user_id").filter(pc.greater(counts.column("scope_count"), 1))
        if not len(many):
            return {}
        rows = fold.filter(pc.is_in(fold.column("user_id"), value_set=many))
        frame = pd.DataFrame({"user_id": rows.column("user_id").to_numpy(zero_copy_only=False),
                              "scope": rows.column("scope").to_numpy(zero_copy_only=False)})
        ids = {scope: group.to_numpy(dtype=object) for scope, group in frame.groupby("scope", sort=False)["user_id"]}
        return {scope: pa.array(ids[scope][at], type=pa.string())
                for scope, at in privacy.home_past_bound(ids, secret).items()}

    def _seed_pairs(self) -> pa.Table:
        """(label, user_id) of every label's seed users."""
        return pa.table({"label": pa.array(np.repeat(list(self.seeds), [len(ids) for ids in self.seeds.values()]),
                                           type=pa.string()),
                         "user_id": pa.concat_arrays(list(self.seeds.values()))})

    def _seed_counts(self, rows: pa.Table) -> Dict[Tuple[str, str], int]:
        """{(label, scope): the label's seed users among the (user_id, scope) `rows`}, by one
        hash join whatever the number of labels."""
        if not self.seeds:
            return {}
        seeded = self._seed_pairs().join(rows, "user_id", join_type="inner")
        return {(row["label"], row["scope"]): row["user_id_count"]
                for row in seeded.group_by(["label", "scope"]).aggregate([("user_id", "count")]).to_pylist()}

    def _past(self, users, label: str, scope: str) -> np.ndarray:
        """Which of `users` (rows of `scope`) are seed users of `label` past the bound there."""
        past = self._past_bound.get(scope)
        if past is None:
            return np.zeros(len(users), dtype=bool)
        found = pc.is_in(pa.array(users, type=pa.string()), value_set=past).to_numpy(zero_copy_only=False)
        return found & self._is_seed(users, label)

    @classmethod
    def of_frame(cls, dataset: ds.Dataset, labels: pd.DataFrame) -> "TrainingTable":
        """The table over `dataset` with the seed users of `labels` (user_id, label number)."""
        grouped = labels.groupby("label")["user_id"]
        return cls(dataset, {f"at_{int(number)}": ids.to_numpy(dtype=object) for number, ids in grouped})

    def _is_seed(self, users, label: str) -> np.ndarray:
        seeds = self.seeds.get(label, pa.array([], type=pa.string()))
        return pc.is_in(pa.array(users, type=pa.string()), value_set=seeds).to_numpy(zero_copy_only=False)

    def batches(self, scope: str, columns: List[str], matchable_only: bool) -> Iterator[pd.DataFrame]:
        """`scope_batches` of the table, the label columns among `columns` computed."""
        read = [c for c in columns if c not in self.seeds]
        labels = [c for c in columns if c in self.seeds]
        if labels and "user_id" not in read:
            read = ["user_id"] + read
        # Features stored as one list are read as that list (`stored_embeddings.feature_rows`
        # makes their matrix); the frame keeps the other columns asked for.
        names = self.dataset.schema.names
        features = [c for c in read if c not in names]
        read = [c for c in read if c in names] + stored_columns(names, features)
        columns = [c for c in columns if c not in features] + stored_columns(names, features)
        for batch in scope_batches(self.dataset, scope, read, matchable_only):
            for label in labels:
                batch[label] = self._is_seed(batch["user_id"], label).astype(np.int64)
            yield batch[columns]

    def matrices(self, scope: str, label: str, features: List[str], dtype=np.float64,
                 learning=None, readers: int = 1) -> Iterator[Tuple[pd.DataFrame, Optional[np.ndarray]]]:
        """The scope's matchable rows in `scope_batches`' batches, each as a frame of its keys
        (user_id, the 0/1 `label` and ROW, the row's place in the batch) and one matrix of its
        features of `dtype`, filled from Arrow a piece at a time on up to `readers` threads
        (`scope_matrices`): the features are never a frame. Once
        `learning()` is false when the next batch is asked for, that batch and the rest are
        read for their keys alone (their matrix None)."""
        taken = 0
        batches = scope_matrices(self.dataset, scope, features, dtype, readers)
        for users, x in batches:
            # What reading a large batch held goes back to the system before a model learns
            # from its matrix, and what learning from it held before the next is read: Arrow's
            # pool and the C allocator would keep it for as long as the process lives.
            large = x.nbytes >= RELEASED_BYTES
            if large:
                release_memory()
            yield self._keys(users, label, scope), x
            # The matrix is let go before the next batch is read.
            del users, x
            if large:
                release_memory()
            taken += 1
            if learning is not None and not learning():
                batches.close()
                break
        else:
            return
        # The batches already taken are read past for their keys: the rest are cut as before.
        for batch in itertools.islice(scope_tables(self.dataset, scope, ["user_id"], True), taken, None):
            yield self._keys(batch.column("user_id").to_numpy(zero_copy_only=False), label, scope), None

    def _keys(self, users: np.ndarray, label: str, scope: str) -> pd.DataFrame:
        """The keys of a batch's rows, PAST_BOUND set on those of seed users past the bound (no
        model learns from them; they are still scored)."""
        return pd.DataFrame({"user_id": users, label: self._is_seed(users, label).astype(np.int64),
                             ROW: np.arange(len(users)), PAST_BOUND: self._past(users, label, scope)})

    def scope_users(self, scope: str) -> int:
        """How many matchable users the scope holds, seed users past the bound included."""
        return self._scope_counts().get(("", scope), (0, 0))[1]

    def class_counts(self, label: str, scope: str) -> Tuple[int, int]:
        """(seed users, other users) of `label` among the scope's matchable users, its seed users
        past the bound in neither."""
        counts = self._scope_counts()
        matchable = counts.get(("", scope), (0, 0))[1]
        if not label:
            return 0, matchable
        kept, seeds = counts.get((label, scope), (0, 0))
        return kept, matchable - seeds

    def matchable_rows(self) -> pa.Table:
        """(user_id, scope) of the table's matchable rows, in the table's order, read once."""
        if self._matchable is None:
            rows = self.dataset.to_table(columns=["user_id", "scope"], filter=ds.field("matchable") == 1)
            self._matchable = pa.table({name: rows.column(name).cast(pa.string()) for name in ("user_id", "scope")})
        return self._matchable

    def _scope_counts(self) -> Dict[Tuple[str, str], Tuple[int, int]]:
        """The counts of `_all_counts`, taken once for the table."""
        if self._counts is None:
            self._counts = self._all_counts()
        return self._counts

    def _all_counts(self) -> Dict[Tuple[str, str], Tuple[int, int]]:
        rows = self.matchable_rows()
        counts = {("", row["scope"]): (0, row["user_id_count"])
                  for row in rows.group_by("scope").aggregate([("user_id", "count")]).to_pylist()}
        if not self.seeds:
            return counts
        # One hash join of every label's seed users with the rows, whatever the number of labels.
        seeded = self._seed_pairs().join(rows, "user_id", join_type="inner")
        past = np.zeros(seeded.num_rows, dtype=bool)
        for scope, users in self._past_bound.items():
            past |= (pc.and_(pc.equal(seeded.column("scope"), scope), pc.is_in(seeded.column("user_id"), value_set=users))
                     .to_numpy(zero_copy_only=False))
        seeded = seeded.append_column("kept", pa.array((~past).astype(np.int64)))
        counts.update({(row["label"], row["scope"]): (row["kept_sum"], row["user_id_count"])
                       for row in seeded.group_by(["label", "scope"]).aggregate(
                           [("user_id", "count"), ("kept", "sum")]).to_pylist()})
        return counts

    def seed_user_ids(self, label: str, scopes: Sequence[str]) -> np.ndarray:
        """The distinct seed users of `label` that the table holds in the given scopes, in the
        table's order (a seed user is a matched, so matchable, user)."""
        rows = self.matchable_rows()
        seeds = self.seeds.get(label, pa.array([], type=pa.string()))
        chosen = pc.and_(pc.is_in(rows.column("scope"), value_set=pa.array(list(scopes), type=pa.string())),
                         pc.is_in(rows.column("user_id"), value_set=seeds))
        return pd.unique(rows.column("user_id").filter(chosen).to_numpy(zero_copy_only=False))


# ---------------------------------------------------------------- balancing and models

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


def scale_up(frame: pd.DataFrame, factor: float, rng: np.random.Generator) -> pd.DataFrame:
    """int(factor) full copies and a sample without replacement for the fraction; no row is lost."""
    whole = int(factor)
    extra = int(len(frame) * (factor - whole))
    parts = [frame] * whole
    if extra > 0:
        parts.append(frame.iloc[rng.choice(len(frame), size=extra, replace=False)])
    return pd.concat(parts) if parts else frame.iloc[:0]


def balance(seed: pd.DataFrame, counterfactual: pd.DataFrame,
            rng: np.random.Generator) -> Optional[Tuple[pd.DataFrame, pd.DataFrame]]:
    """The seed and counterfactual rows of a batch to train on, or None when the batch lacks
    either class. Whether the scope has enough of both to learn from at all is decided once, on
    noisy counts (`scope_admitted`); a batch of an admitted scope learns from whatever it holds
    of each, so no exact count of a batch decides whether a model exists."""
    if len(seed) == 0 or len(counterfactual) == 0:
        return None
    if len(seed) >= len(counterfactual):
        return seed, scale_up(counterfactual, min(len(seed) / len(counterfactual), MAX_SCALE), rng)
    ratio = len(counterfactual) / len(seed)
    scaled_seed = scale_up(seed, min(ratio, MAX_SCALE), rng)
    if ratio >= MAX_SCALE:
        chosen = rng.choice(len(counterfactual), size=int(MAX_SCALE * len(seed)), replace=False)
        counterfactual = counterfactual.iloc[np.sort(chosen)]
    return scaled_seed, counterfactual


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
                     weighing: Optional[np.random.Generator] = None, matrix: Optional[np.ndarray] = None) -> None:
        """Learns from the balanced seed and counterfactual rows of a batch, each row weighed by
        a keyed draw from `weighing` (`privacy.row_weights`); a nearest-neighbour model, on the
        first batch that can train it, from their class-stratified sample
        (`knn_training_sample`) drawn from `rng`, whose ids it keeps, its neighbours counting
        alike (the sample is its draw). `seed` seeds the library. With `matrix` (the batch's
        features, `TrainingTable.matrices`), the rows are keys whose ROW names their row of it:
        only the rows learned from are gathered."""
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
        self.fit_batch(gathered(), y, rounds, seed, weights, seeds, rows["user_id"].to_numpy())

    def fit_batch(self, x: np.ndarray, y: np.ndarray, rounds: int = ROUNDS_PER_BATCH, seed: int = 0,
                  weights: Optional[np.ndarray] = None, seeds: Optional[np.ndarray] = None,
                  user_ids: Optional[np.ndarray] = None) -> None:
        """Learns from the rows `x` of labels `y`, weighed by `weights` where given (gradient-boosted
        trees and the linear model; nearest neighbours count alike), bounded by the distinct seed
        users' rows `seeds` (the rows of label 1 where not given; `seed_bound`) counted with the
        model's noise for the rows' users `user_ids` (one a row, every row a user of its own
        where not given)."""
        seeds = x[np.asarray(y) == 1] if seeds is None else seeds
        user_ids = np.arange(len(x)) if user_ids is None else user_ids
        if self.model_type == ModelType.XGB:
            self._boost(lambda start, stop: x[start:stop], len(x), y, weights, rounds, seed, seeds, user_ids)
            return
        if self.model is not None:
            return
        from sklearn.pipeline import make_pipeline
        from sklearn.preprocessing import StandardScaler

        if self.model_type == ModelType.LOGIT:
            from sklearn.linear_model import LogisticRegression

            estimator = LogisticRegression(max_iter=1000, random_state=seed)
            fitting = {} if weights is None else {"logisticregression__sample_weight": weights}
        else:
            # Scored from the SEED_SUPPORT-th nearest seed and other user.
            estimator = seed_bound.SeedNeighbours()
            fitting = {"seedneighbours__user_ids": user_ids, "seedneighbours__noise": self.support}
        self.model = make_pipeline(StandardScaler(), estimator).fit(x, y, **fitting)
        if self.model_type == ModelType.LOGIT:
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

        params = {"objective": "binary:logistic", "eta": 0.3, "max_depth": seed_bound.BOOSTED_DEPTH, "seed": seed,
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


_POOL: Dict[int, ThreadPoolExecutor] = {}
_POOL_LOCK = threading.Lock()


def _scoring_pool(workers: int) -> ThreadPoolExecutor:
    """One pool of scoring threads per size, kept for the process."""
    with _POOL_LOCK:
        if workers not in _POOL:
            _POOL[workers] = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="score")
        return _POOL[workers]


def parallel_scores(score, x: np.ndarray, workers: Optional[int] = None) -> np.ndarray:
    """`score` of the rows of `x`, computed on up to `workers` (the task's cores) slices of at
    least MIN_SLICE_ROWS rows in threads, put back in row order. The models' prediction
    (trees, distances, products of matrices) runs outside the interpreter's lock, so the
    slices use as many cores as there are threads; each slice is scored as a whole by one
    thread, so a row's score is what a single call would give."""
    workers = cpu_count() if workers is None else max(1, workers)
    slices = min(workers, len(x) // MIN_SLICE_ROWS)
    if slices <= 1:
        return score(x)
    bounds = np.linspace(0, len(x), slices + 1).astype(int)
    parts = _scoring_pool(workers).map(score, [x[a:b] for a, b in zip(bounds[:-1], bounds[1:])])
    return np.concatenate(list(parts))


# ---------------------------------------------------------------- scoring

def scope_batches(dataset: ds.Dataset, scope: str, columns: List[str], matchable_only: bool) -> Iterator[pd.DataFrame]:
    """The scope's rows (its matchable ones only, with `matchable_only`) in the table's order, in
    batches of BATCH_ROWS rows, the last holding the rest. The batches are cut by count alone,
    never where a file or row group of the table ends: those follow how Spark laid the table
    out, which follows the size of every input it read, other audience types' overlap included,
    and the batches a model learns from must follow the publisher's users alone."""
    for batch in scope_tables(dataset, scope, columns, matchable_only):
        yield batch.to_pandas()


def scope_tables(dataset: ds.Dataset, scope: str, columns: List[str], matchable_only: bool) -> Iterator[pa.Table]:
    """`scope_batches` as Arrow tables. The table is read one file at a time, in the dataset's
    order: a scan of the whole dataset reads files ahead of its consumer by rules of its own
    (a small table whole, even with its read-ahead settings at 0), so a slow consumer, a model
    learning from each batch, had up to 1.5 GB more of a table of 1,024 values waiting behind
    it. Reading a file at a time holds the batch being built and the file being read.
    While its consumer holds a batch, this generator holds none of it (it hands each batch
    over from a list it empties), only the rows read past it: so a batch the consumer has
    turned into a matrix and let go is freed before the model learns from that matrix."""
    pending, held, ready = [], 0, []
    for batch in scope_pieces(dataset, scope, columns, matchable_only, BATCH_ROWS):
        if not batch.num_rows:
            continue
        pending.append(batch)
        held += batch.num_rows
        del batch
        while held >= BATCH_ROWS:
            rows = pa.Table.from_batches(pending)
            ready.append(rows.slice(0, BATCH_ROWS))
            pending = rows.slice(BATCH_ROWS).to_batches()
            held -= BATCH_ROWS
            del rows
            yield ready.pop()
    if held:
        ready.append(pa.Table.from_batches(pending))
        pending = []
        yield ready.pop()


def scope_pieces(dataset: ds.Dataset, scope: str, columns: List[str], matchable_only: bool,
                 rows: int) -> Iterator[pa.RecordBatch]:
    """The scope's rows (its matchable ones only, with `matchable_only`) in the table's order, as
    Arrow record batches of at most `rows` rows, read one file at a time (`scope_tables`)."""
    condition = scope_condition(scope, matchable_only)
    for fragment in dataset.get_fragments(filter=condition):
        yield from fragment.to_batches(schema=dataset.schema, columns=columns, filter=condition, batch_size=rows)


def scope_condition(scope: str, matchable_only: bool) -> ds.Expression:
    """The filter of the scope's rows (its matchable ones only, with `matchable_only`)."""
    condition = ds.field("scope") == scope
    return condition & (ds.field("matchable") == 1) if matchable_only else condition


def scope_matrices(dataset: ds.Dataset, scope: str, features: List[str], dtype, readers: int = 1
                   ) -> Iterator[Tuple[np.ndarray, np.ndarray]]:
    """(user ids, feature matrix of `dtype`) of the scope's matchable rows in `scope_batches`'
    batches. Each batch's matrix is filled as the table is read, PIECE_VALUES stored values at
    a time: the stored values of a whole batch (doubles, twice the float32 matrix the trees
    learn from) are never held, only the matrix and the pieces being read. The files a batch
    spans are read side by side on up to `readers` threads (as many as READ_COPIES of the
    largest row group each fit in PARALLEL_TRAINING_SHARE of the container's memory), each into
    its own rows of the matrix (a file of a wide table decodes on one core: one file at a time
    kept three of four cores idle while a model waited for its batch); a file that two batches
    share is read for each. A file that holds other rows than it counted when the batches were cut (a table that
    changes as it is read) is refused, never cut differently."""
    width = len(features)
    columns = ["user_id", *stored_columns(dataset.schema.names, features)]
    condition = scope_condition(scope, True)
    fragments = list(dataset.get_fragments(filter=condition))
    counts = fragment_rows(fragments, condition)
    ends = np.cumsum(counts, dtype=np.int64)
    total = int(ends[-1]) if len(ends) else 0
    piece_rows = max(1, PIECE_VALUES // max(1, width))
    readers = min(readers, max(1, int(training_memory() // (READ_COPIES * max(1, largest_row_group(fragments))))))
    for first in range(0, total, BATCH_ROWS):
        x = np.empty((min(BATCH_ROWS, total - first), width), dtype=dtype)
        last = first + len(x)
        # (fragment, its first and last row the batch takes, the batch's row they go to).
        parts = [(number, max(first, int(end) - count) - (int(end) - count), min(last, int(end)) - (int(end) - count),
                  max(first, int(end) - count) - first)
                 for number, (end, count) in enumerate(zip(ends, counts))
                 if count and int(end) - count < last and end > first]

        def fill(part) -> List[pa.ChunkedArray]:
            number, low, high, at = part
            return _fill_rows(fragments[number], counts[number], dataset.schema, columns, condition, features, dtype,
                              piece_rows, low, high, x[at:at + high - low])

        if readers <= 1 or len(parts) <= 1:
            users = [fill(part) for part in parts]
        else:
            with ThreadPoolExecutor(max_workers=min(readers, len(parts)), thread_name_prefix="read") as pool:
                users = list(pool.map(fill, parts))
        ids = pa.chunked_array([chunk for part in users for column in part for chunk in column.chunks],
                               type=dataset.schema.field("user_id").type)
        del users
        yield ids.to_numpy(zero_copy_only=False), x
        # The batch handed over is the consumer's alone once it asks for the next.
        x = ids = None


def largest_row_group(fragments: Sequence[Any]) -> int:
    """The most bytes any row group of the fragments holds once read (their footers' count)."""
    return max([fragment.metadata.row_group(group).total_byte_size for fragment in fragments
                for group in range(fragment.metadata.num_row_groups)] or [0])


def fragment_rows(fragments: Sequence[Any], condition: ds.Expression) -> List[int]:
    """The rows under `condition` of each fragment, counted from their scope and matchable columns."""
    return [fragment.count_rows(filter=condition) for fragment in fragments]


def _fill_rows(fragment, count: int, schema: pa.Schema, columns: List[str], condition: ds.Expression,
               features: List[str], dtype, piece_rows: int, low: int, high: int, x: np.ndarray
               ) -> List[pa.ChunkedArray]:
    """Fills `x` with the features of the rows `low` to `high` of the fragment's rows under
    `condition` (`count` of them when the batches were cut), read `piece_rows` at a time, and
    gives those rows' user ids. Rows past `high` are not read unless `high` is the fragment's
    last: then the fragment must end there."""
    users, seen = [], 0
    for piece in fragment.to_batches(schema=schema, columns=columns, filter=condition, batch_size=piece_rows):
        begin, stop = max(low, seen), min(high, seen + piece.num_rows)
        if begin < stop:
            part = pa.Table.from_batches([piece.slice(begin - seen, stop - begin)])
            x[begin - low:stop - low] = feature_matrix(part, features, dtype)
            users.append(part.column("user_id"))
        seen += piece.num_rows
        if seen > count or (seen >= high and high < count):
            break
    if seen != count if high == count else seen < high:
        raise MediaDcrError.from_safe("The training data has not been prepared")
    return users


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
    pool = _scoring_pool(cpu_count())
    learners = [learner for learner in (model, evaluator) if learner is not None]
    # The boosted trees learn from every batch; a linear or nearest-neighbour model from the
    # first that can train it: once each has, the scope's other batches are read for their keys
    # (the held-out users) alone.
    boosted = ModelType(model_type) == ModelType.XGB
    cores = cpu_count() if threads is None else max(1, threads)
    batches = table.matrices(scope, label, features, matrix_dtype(ModelType(model_type).value),
                             learning=lambda: boosted or any(learner.model is None for learner in learners),
                             readers=cores)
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
        side_by_side = fits_side_by_side(model_type, [sum(map(len, balanced)) for _, balanced, _ in learning],
                                         len(features))
        fits = []
        for learner, balanced, role in learning:
            learner.threads = max(1, cores // len(learning)) if side_by_side else cores
            fits.append(pool.submit(learner.fit_balanced, balanced, label, features,
                                    draws.rng("knn_sample", role, scope, number), rounds,
                                    draws.seed("boosting", role, scope),
                                    draws.rng("row_weights", role, scope, number), matrix))
            if not side_by_side:
                fits[-1].result()
        for fit in fits:
            fit.result()
        del batch, matrix, parts
    test = pd.concat(tests, ignore_index=True) if tests else pd.DataFrame(columns=["user_id", label])
    return (model if trained else None), (evaluator if evaluated else None), test


def judged_rows(users: pd.Series, test_mask: np.ndarray, unjudged: Optional[pa.Array]) -> np.ndarray:
    """Of a batch's held-out rows (`test_mask` over its `users`), those its scope judges: all
    but the users of `unjudged` (`TrainingTable.unjudged`), looked up in Arrow among the
    held-out rows alone."""
    if unjudged is None:
        return test_mask
    at = np.flatnonzero(test_mask)
    judged = test_mask.copy()
    judged[at] = ~pc.is_in(pa.array(users.to_numpy(dtype=object)[at], type=pa.string()),
                           value_set=unjudged).to_numpy(zero_copy_only=False)
    return judged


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


def boosting_bytes(rows: float, features: int) -> float:
    """What boosted models learning from `rows` rows of `features` values hold at most:
    BOOSTING_COPIES float32 copies of those rows."""
    return rows * max(1, features) * 4 * BOOSTING_COPIES


def training_memory() -> float:
    """The memory the models learning at once may hold: PARALLEL_TRAINING_SHARE of the container's."""
    return container_memory() * PARALLEL_TRAINING_SHARE


def best_per_user(rows: pd.DataFrame, ties: Tuple[bytes, Any, Tuple]) -> pd.DataFrame:
    """One row per user, ranked best first (`privacy.ranked_order`), users of equal score in the
    keyed order `privacy.tie_order` draws from `ties` (the secret, the type's request key and the
    parts naming the ranking), so which of them a list's cut keeps is drawn afresh for every
    upload: the user's row with the highest score (ties to the row seen first), its score at
    the step the order reads (`privacy.published_scores`), its "in_overlap" set when the user is
    in the audience in any of their rows. The users are numbered once and their ids hashed once;
    one sort ranks the rows, and each user's first row in it is their best, already in rank
    order."""
    codes, users = pd.factorize(rows["user_id"], sort=False)
    if len(codes) == 0:
        return rows.reset_index(drop=True)
    seed = np.bincount(codes, weights=(rows["in_overlap"].to_numpy() > 0).astype(float)) > 0
    secret, key, parts = ties
    # Score descending, then the user's drawn key; the sort is stable, so a user's rows of
    # equal score keep their order.
    order = ranked_order(rows["score"].to_numpy(dtype=float), tie_order(users, secret, key, *parts)[codes])
    _, first = np.unique(codes[order], return_index=True)
    picked = order[np.sort(first)]
    best = rows.iloc[picked].reset_index(drop=True)
    # The lists and the held-out users' file show the scores their order reads: a raw score
    # tells differences finer than the step, such as a seed's own training row moving it.
    best["score"] = published_scores(best["score"].to_numpy(dtype=float))
    best["in_overlap"] = seed[codes[picked]].astype(int)
    return best


def _evaluate(ranking: "Ranking", noise: FigureNoise, x) -> List[Tuple[str, Dict[str, Any]]]:
    """The evaluations of a ranking's held-out rows as published. Users of equal score are ranked by their drawn tie keys;
    rates are rounded to the step the noisy held-out counts admit (`rate_step`: the seed users'
    count drawn for the group's key, the others' the ranking's `others`, its margin read for the
    sum of `others_draws` draws); the count of the held-out seed users is noised for the group's key and the
    held-out size is that count plus the others' (`published_held_out_size`, no draw of its
    own), both hidden below the minimum. Each result's data is null unless both noisy counts
    reach the minimum."""
    test, label, key = ranking.rows, ranking.label, ranking.key
    positives = int((test[label] == 1).sum())
    results = calculate_quality_for_model(test[label].to_numpy(), test["score"].to_numpy(), ranking.evaluations, x,
                                          ranking.ties)
    if not quality_shown(noise, key, positives, ranking.others):
        return [(name, {**result, "data": None}) for name, result in results]
    step = rate_step(noise, key, positives, ranking.others, ranking.others_draws)
    size = published_held_out_size(noise, key, positives, ranking.others)
    published = []
    for name, result in results:
        data = published_evaluation(result["data"], noise, {"test_set_positive_examples_size": key}, step)
        if "test_set_size" in data:
            data["test_set_size"] = size
        published.append((name, {**result, "data": data}))
    return published


def quality_hidden(quality: Optional[Dict[str, Any]]) -> bool:
    """Whether an evaluated type's quality is withheld: its evaluation of the merged held-out
    users, or of every scope when there is none, had too few held-out seed or other users."""
    if quality is None:
        return False
    post = quality.get("post_merge") or {}
    if post:
        return any(result.get("data") is None for result in post.values())
    pre = [result for results in (quality.get("pre_merge") or {}).values() for result in results]
    return bool(pre) and all(result.get("data") is None for result in pre)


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


def score_audience_type(table: TrainingTable, scopes: Sequence[str], label: str, features: List[str],
                        model_type: ModelType, evaluation: ModelEvaluationConfig, noise: FigureNoise, key=None,
                        audience: bool = True, threads: Optional[int] = None):
    """The merged scores of every user for one audience type, its model quality as published and
    the held-out users' merged scores and labels (None without an evaluation after the merge);
    None when no scope can learn a model. `key` is the type's request key: it keys the noise of
    its quality figures and of the counts that admit a scope (`scope_admitted`), and with the
    secret of `noise` every random choice of its training (`TrainingDraws`) and the users it
    holds out (`fold_key`). The merged list holds the user id, score and label of every scored
    user, best first. Without `audience` no audience model is trained and nobody but the
    held-out users is scored: the merged list then holds only the seed users of the admitted
    scopes (user id and label, no score). Each held-out row is scored once, by its scope's
    evaluation model, for the evaluations before and after the merge. Its models share
    `threads` cores (the task's, by default) to quantise their rows (`train_scope`). The
    scoring node trains every type and kind first and scores them in passes of at most
    PASS_ROWS rows (`train_audience_type`, `scored_types`, `finish_audience_type`): the same
    results."""
    trained = train_audience_type(table, scopes, label, features, model_type, evaluation, noise, key, audience,
                                  threads)
    # What the training held (batches, gathered rows, the library's copies) goes back before
    # the scoring.
    release_memory()
    result = finish_audience_type(trained, scored_types(table, [trained], features)[0])
    return None if result is None else result[:3]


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


def finish_audience_type(trained_type: TrainedType, scores: List[pa.Table]):
    """`score_audience_type`'s result for a type trained by `train_audience_type`, its models'
    `scores` (`scored_types`) given, and the noisy count of the merged held-out others with the
    draws it sums (None without a merged evaluation), which the offers' steps read."""
    table, label, features, model_type, evaluation, noise, key, trained, learned, seed_scopes = trained_type
    evaluating = bool(evaluation.pre_scope_merge or evaluation.post_scope_merge)
    # The held-out rows keep their features only for an evaluation that reads them.
    kept = embedding_columns(features) if any(e.needs_embeddings for e in (*evaluation.pre_scope_merge,
                                                                            *evaluation.post_scope_merge)) else []
    scored_parts, held = scored_rows(table, trained, label, scores)
    held_parts, rankings = [], []
    folds = fold_key(noise.secret, key)
    others = table.held_out_others(noise.secret) if evaluating else None
    for scope, test in held:
        test = test.assign(scope=scope)
        if evaluation.post_scope_merge:
            held_parts.append(test.rename(columns={label: "in_overlap"}))
        if evaluation.pre_scope_merge:
            # A scope's own figures judge the held-out users whose rows here are within the bound
            # (`TrainingTable.unjudged`), each held-out user in at most `privacy.SCOPES_PER_SEED`
            # scopes; the merge still takes every user's best row over all of them. Its held-out
            # others are the judged users of the others' fold less the type's seeds among them:
            # one draw of the scope for every type, and one of the type's seeds.
            judged = test[judged_rows(test["user_id"], np.ones(len(test), dtype=bool),
                                      table.unjudged(scope, label, folds, others.key))]
            ties = tie_order(judged["user_id"], noise.secret, key, model_type.value, EVALUATION_MODEL, scope)
            count = privacy.noisy_held_out_others(noise, others.judged.get(scope, 0),
                                                  others.judged_seeds.get((label, scope), 0), key, scope)
            rankings.append(Ranking(scope, judged, label, ties, RequestKey(key, "scope", scope),
                                    evaluation.pre_scope_merge, count, 2))
    if not seed_scopes:
        return None
    if scored_parts:
        merged = best_per_user(pd.concat(scored_parts, ignore_index=True), (noise.secret, key, (model_type.value,)))
    else:
        merged = pd.DataFrame({"user_id": table.seed_user_ids(label, seed_scopes), "in_overlap": 1})
    held_scores = None
    if evaluation.post_scope_merge and held_parts:
        # The held parts are the matchable held-out users' rows of every evaluated scope (the
        # hold-out depends on the user id and the type's fold key alone), scored by the
        # evaluation models, which never learned them; the user's best row over the scopes is
        # its merged score. A user's label is the same in every scope: whether they are in the
        # audience.
        # They are ordered best first, users of equal score in an order drawn for the upload
        # (as the scored users are): the points per reach cut this order at exactly their share
        # of the held-out users, so which of a block of tied users a point selects is drawn
        # afresh for every upload, and the size of the block moves no rate.
        # Each user of the others' fold counts in one home scope: one who is no seed of the type
        # is evaluated after the merge only where the type evaluated its home scope, so the
        # merged others are counted from one draw per home scope for every type, less the
        # type's seeds among them.
        ranking = (model_type.value, EVALUATION_MODEL)
        evaluated = [scope for scope, _ in held]
        parts = pd.concat(held_parts, ignore_index=True)
        # Each user's row keeps its scope: their embedding is that row's.
        held_out = best_per_user(parts[home_evaluated(held_parts, others.away)], (noise.secret, key, ranking))
        count = privacy.noisy_merged_others(noise, {scope: others.home.get(scope, 0) for scope in evaluated},
                                            sum(others.home_seeds.get((label, scope), 0) for scope in evaluated), key)
        rankings.append(Ranking(None, held_out, "in_overlap", tie_order(held_out["user_id"], noise.secret, key, *ranking),
                                key, evaluation.post_scope_merge, count, len(evaluated) + 1))
        held_scores = held_out[["score", "in_overlap"]]
    # The embeddings of every ranking that measures them, summed in one pass.
    embeddings = ranking_embeddings(table, rankings, kept, noise)
    pre, post, others_count = {}, {}, None
    for ranking, x in zip(rankings, embeddings):
        evaluated = _evaluate(ranking, noise, x)
        if ranking.scope is None:
            post, others_count = dict(evaluated), (ranking.others, ranking.others_draws)
            continue
        for name, result in evaluated:
            pre.setdefault(name, []).append({**result, "scope": ranking.scope})
    quality = {"pre_merge": pre, "post_merge": post} if evaluating else None
    if quality is not None and learned:
        # The users each scope's nearest-neighbour evaluation model learned from, a count of
        # users like any other.
        quality["sample_size"] = {scope: published_quality_count(noise, "sample_size", RequestKey(key, "scope", scope),
                                                                 sample_size(ids))
                                  for scope, ids in learned.items()}
    return merged, quality, held_scores, others_count


def home_evaluated(parts: Sequence[pd.DataFrame], away: Dict[str, pa.Array]) -> np.ndarray:
    """Over the held-out rows of the evaluated scopes (`parts`, one frame per scope: user_id,
    "in_overlap", "scope"), concatenated: true for a seed user's rows, and for the rows of a
    user of the others' fold whose home scope is among them (its rows there not in the scope's
    `away`, `HeldOutOthers`). Looked up in Arrow, each part among its own scope's ids."""
    homes, seeds = [], []
    for part in parts:
        seed = part["in_overlap"].to_numpy() == 1
        here = ~seed
        scope = part["scope"].iloc[0] if len(part) else None
        if scope in away and here.any():
            users = pa.array(part["user_id"].to_numpy(dtype=object)[here], type=pa.string())
            here[here] = ~pc.is_in(users, value_set=away[scope]).to_numpy(zero_copy_only=False)
        homes.append(part["user_id"].to_numpy(dtype=object)[here])
        seeds.append(seed)
    users = pa.array(np.concatenate([part["user_id"].to_numpy(dtype=object) for part in parts]), type=pa.string())
    home = pc.is_in(users, value_set=pa.array(np.concatenate(homes), type=pa.string())).to_numpy(zero_copy_only=False)
    return np.concatenate(seeds) | home


def scoring_entries(trained: Sequence[Tuple[str, Optional[BatchModel], Optional[BatchModel], pd.DataFrame]]
                    ) -> List[ScoringEntry]:
    """What scores the trained scopes ((scope, audience model, evaluation model, held-out users)
    each): every row of each scope with an audience model, then per evaluated scope its
    held-out rows, scored by its evaluation model."""
    entries = [model.entry(scope) for scope, model, _, _ in trained if model is not None]
    return entries + [evaluator.entry(scope, pa.array(test["user_id"].to_numpy(dtype=object), type=pa.string()))
                      for scope, _, evaluator, test in trained if evaluator is not None]


def scored_types(table: TrainingTable, types: Sequence[TrainedType], features: List[str]) -> List[List[pa.Table]]:
    """Per trained type, the (user_id, score) of each of its `scoring_entries`, in the table's
    order, scored by the executors of the table's Spark session (by the driver without one,
    `batch_scoring.spark_scores`). A pass reads the whole table: the types, kinds and scopes
    are scored in as few passes as hold at most PASS_ROWS scored rows each (one type at least),
    so the scores a pass brings back to the driver, and the engine's heap that carries them,
    are bounded whatever the number of types."""
    found: List[List[pa.Table]] = []
    for group in _passes(table, types):
        entries = [scoring_entries(trained.trained) for trained in group]
        scores = spark_scores(table.spark, table.dataset.files, [entry for part in entries for entry in part],
                              features)
        # What comes next (the next pass, the driver's rankings) runs beside the heap the
        # scoring grew.
        release_jvm_memory(table.spark)
        bounds = np.cumsum([0] + [len(part) for part in entries])
        found += [scores[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    return found


def _passes(table: TrainingTable, types: Sequence[TrainedType]) -> List[List[TrainedType]]:
    """The trained types in consecutive groups of at most PASS_ROWS scored rows (a scope's
    matchable users for an audience model, its held-out users for an evaluation model), a type
    that scores more alone."""
    groups: List[List[TrainedType]] = []
    held = PASS_ROWS
    for trained in types:
        rows = sum((sum(table.class_counts(trained.label, scope)) if model is not None else 0)
                   + (len(test) if evaluator is not None else 0)
                   for scope, model, evaluator, test in trained.trained)
        if not groups or held + rows > PASS_ROWS:
            groups.append([])
            held = 0
        groups[-1].append(trained)
        held += rows
    return groups


def scored_rows(table: TrainingTable, trained: Sequence[Tuple[str, Optional[BatchModel], Optional[BatchModel],
                                                                 pd.DataFrame]],
                label: str, scores: Sequence[pa.Table]) -> Tuple[List[pd.DataFrame], List[Tuple[str, pd.DataFrame]]]:
    """The scores of the trained scopes, `scores` those of their `scoring_entries`: the user id,
    score and label ("in_overlap") of every row of each scope with an audience model, and per
    evaluated scope its held-out rows (user id, score and `label`) scored by its evaluation
    model, each in the table's order."""
    audience = [model for _, model, _, _ in trained if model is not None]
    evaluated = [(scope, evaluator) for scope, _, evaluator, _ in trained if evaluator is not None]
    parts = [_labelled(table, found, label, "in_overlap", model) for model, found in zip(audience, scores)]
    held = [(scope, _labelled(table, found, label, label, evaluator))
            for (scope, evaluator), found in zip(evaluated, scores[len(audience):])]
    return parts, held


def _labelled(table: TrainingTable, scores: pa.Table, label: str, name: str, model: BatchModel) -> pd.DataFrame:
    """User id, score (of the type the model's own scoring gives) and `label` as `name`."""
    users = scores.column("user_id").to_numpy(zero_copy_only=False)
    values = scores.column("score").to_numpy().astype(score_dtype(model.model_type.value))
    return pd.DataFrame({"user_id": users, "score": values,
                         name: table._is_seed(users, label).astype(np.int64)})


class Ranking(NamedTuple):
    """One ranking of held-out users to evaluate: its scope (None after the merge), their rows
    (user id, score, the 0/1 `label` and "scope", the scope of each row), the drawn tie keys
    `ties`, the group key of its figures, the evaluations it is measured by, and the noisy
    count of its held-out others (`privacy.noisy_held_out_others` or `noisy_merged_others`)
    with the number of draws it sums, whose spread a margin reads (`privacy.summed_scale`)."""
    scope: Optional[str]
    rows: pd.DataFrame
    label: str
    ties: np.ndarray
    key: Any
    evaluations: Sequence[Any]
    others: int
    others_draws: int


def ranking_embeddings(table: TrainingTable, rankings: Sequence[Ranking], embedded: Sequence[str],
                       noise: FigureNoise) -> List[Any]:
    """What each ranking's evaluations read of the held-out users' embeddings `embedded`: where
    a distance to the embedding is measured and published, its `RankingSums`, summed in one
    pass over the table for every such ranking (`batch_scoring.embedding_sums`, each row's
    segment found from its place in the ranking); an empty matrix where no column is an
    embedding's; else None. A ranking whose quality is hidden costs no pass over the
    embeddings."""
    found: List[Any] = [np.zeros((len(ranking.rows), 0)) if not embedded else None for ranking in rankings]
    if not embedded:
        return found
    entries, measured = [], []
    for number, ranking in enumerate(rankings):
        positives = int((ranking.rows[ranking.label] == 1).sum())
        if (not any(e.needs_embeddings for e in ranking.evaluations)
                or not quality_shown(noise, ranking.key, positives, ranking.others)):
            continue
        rows = len(ranking.rows)
        bounds = ModelEvaluationDistanceToEmbedding.bounds(rows)
        places = np.empty(rows, dtype=np.int64)
        places[ranked_order(ranking.rows["score"].to_numpy(), ranking.ties)] = np.arange(rows)
        scopes = ranking.rows["scope"].to_numpy(dtype=object)
        users = ranking.rows["user_id"].to_numpy(dtype=object)
        for scope in pd.unique(scopes):
            mine = scopes == scope
            entries.append(SumsEntry(len(measured), str(scope), pa.array(users[mine], type=pa.string()),
                                     places[mine], bounds[:-1]))
        measured.append((number, rows, bounds))
    if not entries:
        return found
    sums = embedding_sums(table.spark, table.dataset.files, entries, list(embedded), len(measured))
    release_jvm_memory(table.spark)
    for (number, rows, bounds), (totals, counts) in zip(measured, sums):
        if not np.array_equal(counts, np.diff(bounds)):
            # Every ranked row is summed once, in its segment: anything else is a fault.
            raise MediaDcrError.from_safe("The held-out users' embeddings do not match their ranking")
        found[number] = RankingSums(rows, bounds, totals)
    return found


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


def in_parallel(work, count: int, workers: int) -> List[Any]:
    """[work(0), ..., work(count - 1)], up to `workers` of them at a time in threads. Each
    result depends on its own draws alone (`TrainingDraws`), never on what ran beside it."""
    if workers <= 1 or count <= 1:
        return [work(number) for number in range(count)]
    with ThreadPoolExecutor(max_workers=min(workers, count), thread_name_prefix="type") as pool:
        return list(pool.map(work, range(count)))


def published_seed_count(noise: FigureNoise, key, seeds: int, minimum: int = MIN_PUBLISHED_SIZE) -> int:
    """The seed audience's size as published: its figure's noise drawn for the type's key (the
    digest of its uploaded ids, never its name), an empty seed's too, and 0 below the minimum. A
    type's offers and its model quality are published only when this is not 0."""
    size = noise.count(SEED_FIGURE, key, seeds)
    return size if size >= minimum else 0


def top_users(merged: pd.DataFrame, top_x_ratio: float) -> Tuple[pd.DataFrame, int]:
    """The best int(ratio x users) rows, plus as many non-seed rows after them as seed rows among them."""
    target = int(top_x_ratio * len(merged))
    head = merged.iloc[:target]
    seeds = int(head["in_overlap"].sum())
    tail = merged.iloc[target:]
    extra = tail[tail["in_overlap"] == 0].iloc[:seeds]
    return pd.concat([head, extra]), seeds


def load_training_data(training_data_dir_path: str) -> Tuple[Dict[str, Any], TrainingTable]:
    """The index of `prepare_training_data`'s output and its training table with the seed users
    of every label."""
    index_path = os.path.join(training_data_dir_path, TRAINING_INDEX)
    data_path = os.path.join(training_data_dir_path, TRAINING_DATA)
    if not os.path.exists(index_path) or not os.path.exists(data_path):
        raise MediaDcrError.from_safe("No training data found for scoring users")
    with open(index_path) as index_file:
        index = json.load(index_file)
    labels_path = os.path.join(training_data_dir_path, os.path.basename(str(index.get("labels_file"))))
    if not os.path.exists(labels_path):
        raise MediaDcrError.from_safe("No training data found for scoring users")
    labels = ds.dataset(labels_path, format="parquet").to_table(columns=["user_id", "label"]).to_pandas()
    return index, TrainingTable.of_frame(ds.dataset(data_path, format="parquet"), labels)


@with_timer_report
@timed("score_users")
def score_users(output_dir: str, training_data_dir_path: str, ss: Optional[SparkSession] = None,
                model_evaluation_config: Optional[ModelEvaluationConfig] = None,
                model_types: Optional[Sequence[ModelType]] = None, store_scored_users: bool = True,
                top_x_ratio: float = 0.3, timer_ref=None) -> None:
    if not 0 <= top_x_ratio <= 1:
        raise MediaDcrError.from_safe("The share of users to keep must lie between 0 and 1")
    evaluation = model_evaluation_config or ModelEvaluationConfig()
    # The secret is read before any work, with or without an evaluation: bound to the
    # publisher's data the training table was built from, it keys every random choice of
    # training and the noisy counts that admit a scope, as well as the noise of the model
    # quality's counts.
    FigureNoise(True)
    index, table = load_training_data(training_data_dir_path)
    # The executors of the session score the rows; the driver keeps the models and the scores.
    table.spark = ss
    # The models learn in the driver, beside the JVM's heap: what earlier jobs left free in it
    # goes back first.
    release_jvm_memory(ss)
    digests = digests_from_entry(index.get("publisher_data"))
    noise = FigureNoise(True, data=publisher_data(digests))
    table.bind(noise.secret)
    features = index["feature_columns"]
    entries, shown = [], {}
    kinds = [ModelType(kind) for kind in (model_types or [ModelType.XGB])]
    # A scoring that fails leaves none of its lists of users behind.
    with fail_closed([]) as written:
        audiences = index["audience_type_columns"]
        uploads = [upload_from_entry(audience.get("upload")) for audience in audiences]
        keys = [type_key(upload, audience["full_name"]) for upload, audience in zip(uploads, audiences)]
        models = 2 if store_scored_users and (evaluation.pre_scope_merge or evaluation.post_scope_merge) else 1
        trainings = []
        for model_type in kinds:
            model_type = ModelType(model_type)
            workers = parallel_types(table, index["scopes"], features, models, model_type)
            # The task's cores, shared by the types learning side by side.
            cores = max(1, cpu_count() // max(1, min(workers, len(audiences))))

            def trained(number: int, kind: ModelType = model_type, threads: int = cores):
                return train_audience_type(table, index["scopes"], audiences[number]["one_hot_column"], features,
                                           kind, evaluation, noise, keys[number], audience=store_scored_users,
                                           threads=threads)

            trainings.append((model_type, workers, in_parallel(trained, len(audiences), workers)))
        # What the training held goes back before the scoring; every kind's and type's rows are
        # scored in passes of at most PASS_ROWS rows over the table (`scored_types`).
        release_memory()
        scores = iter(scored_types(table, [trained for _, _, types in trainings for trained in types], features))
        for model_type, workers, types in trainings:
            scored = [next(scores) for _ in types]
            results = in_parallel(lambda number: finish_audience_type(types[number], scored[number]), len(types),
                                  workers)
            for audience, upload, key, result in zip(audiences, uploads, keys, results):
                if result is None:
                    continue
                merged, quality, held_scores, others_count = result
                label = audience["one_hot_column"]
                if quality is not None and label not in shown:
                    shown[label] = bool(published_seed_count(noise, key, int(merged["in_overlap"].sum())))
                if quality is not None and (not shown[label] or quality_hidden(quality)):
                    quality, held_scores = {}, None  # evaluated, but not published
                kept = seeds = path = seed_path = test_path = None
                if store_scored_users:
                    kept, seeds = top_users(merged, top_x_ratio)
                    name = f"{model_type.value.lower()}_audience-{audience['number']}.csv"
                    path, seed_path = "scored-users_" + name, "seed-users_" + name
                    written += [os.path.join(output_dir, file) for file in (path, seed_path)]
                    kept.to_csv(written[-2], header=False, index=False)
                    # The seed users (all of them, not only those kept) give the digest of the seed
                    # audience whose size is published with noise.
                    merged.loc[merged["in_overlap"] == 1, ["user_id"]].to_csv(written[-1], header=False, index=False)
                    if held_scores is not None:
                        # The held-out users' scores and labels, in their drawn ranking, give the
                        # points of the ROC curve per reach.
                        test_path = "test-set_" + name
                        written.append(os.path.join(output_dir, test_path))
                        held_scores.to_csv(written[-1], header=False, index=False)
                # What the offers' steps read of the held-out others (an internal record, never
                # published): their noisy count and the draws it sums.
                recorded = others_count if test_path is not None else (None, None)
                entries.append({
                    HELD_OUT_OTHERS: recorded[0],
                    HELD_OUT_OTHERS_DRAWS: recorded[1],
                    "path": path,
                    "seed_users_path": seed_path,
                    "test_set_path": test_path,
                    "audience_type": audience["full_name"],
                    "model_name": model_type.value,
                    "num_users": None if kept is None else len(kept),
                    "publisher_population_size": index["total_num_users_across_scopes"],
                    "model_quality": quality,
                    "num_audience_users_in_overlap": seeds,
                    # What the offer is made of: the users ranked and the best of them kept.
                    SCORED_COUNT: None if kept is None else len(merged),
                    TOP_COUNT: None if kept is None else int(top_x_ratio * len(merged)),
                    "upload": upload_entry(upload),
                })
        written.append(os.path.join(output_dir, "scored_users.json"))
        with open(written[-1], "w") as scored_file:
            json.dump({"scored_users": entries, "publisher_data": digests_entry(digests),
                       "model_names": [kind.value for kind in kinds],
                       "audience_types": [audience["full_name"] for audience in index["audience_type_columns"]]},
                      scored_file, indent=2)
    get_logger().info("Scored users for %d audience types and models", len(entries))


def read_scored_index(scored_users_dir: Optional[str]) -> Dict[str, Any]:
    path = None if scored_users_dir is None else os.path.join(scored_users_dir, "scored_users.json")
    if path is None or not os.path.exists(path):
        raise MediaDcrError.from_safe("No input directory with scored users specified")
    with open(path) as scored_file:
        return json.load(scored_file)


def read_scored_users(scored_users_dir: Optional[str]) -> List[Dict[str, Any]]:
    return read_scored_index(scored_users_dir)["scored_users"]


def scored_noise(scored_users_dir: Optional[str]) -> FigureNoise:
    """The noise of the figures drawn again over a scoring's output (seed sizes, held-out
    counts): bound to the publisher's data the scoring recorded, so each draw is the one the
    scoring made."""
    digests = digests_from_entry(read_scored_index(scored_users_dir).get("publisher_data"))
    return FigureNoise(True, data=publisher_data(digests))


@with_timer_report
@timed("retrieve_model_quality_report")
def retrieve_model_quality_report(output_dir: str, scored_users_dir: str, timer_ref=None) -> None:
    """Writes "model_quality.json": every audience type of the upload per model kind; where the
    room hides absolute values (the configuration the script loaded), each quality as
    `quality_figures.hidden_quality` withholds it."""
    report = model_quality_report(read_scored_index(scored_users_dir), by_model=True, hidden=hides_absolute_values())
    if report is None:
        raise MediaDcrError.from_safe("No model performance report found in result of score_users")
    with open(os.path.join(output_dir, "model_quality.json"), "w") as report_file:
        json.dump(report, report_file, indent=2)

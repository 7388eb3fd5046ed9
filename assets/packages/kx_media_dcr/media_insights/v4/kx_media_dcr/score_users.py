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

The nodes' entries are here (`score_users`, `retrieve_model_quality_report`); the stages they
run are modules of their own:

- `training_table`: the training table, written by `prepare_training_data` and read back as a
  `TrainingTable`, with its `HeldOutOthers`;
- `scope_reading`: a scope's rows read from the table's Arrow pieces, in batches and matrices;
- `batch_model`: the model learned batch by batch (`BatchModel`) and its boosting data;
- `thread_pools`: the threads that score slices and train types side by side;
- `memory_shares`: the memory the models learning at once may hold;
- `scope_training`: the admission and training of a type's scopes (`scope_admitted`, `train_scope`);
- `type_scoring`: the trained types scored by the executors, in passes of bounded rows;
- `user_rankings`: the rankings of users (`Ranking`, `best_per_user`, `top_users`);
- `type_evaluation`: a type's evaluation and quality (`finish_audience_type`); whether a
  type's quality is withheld is the quality figures' (`quality_hidden`).

A constant a test or a node changes is changed in the module that reads it, not here.
"""
import json
import os
from typing import Any, Dict, List, Optional, Sequence

from pyspark.sql import SparkSession

from .batch_scoring import release_memory
from .config import hides_absolute_values
from .error import MediaDcrError
from .logger import get_logger
from .model_quality import ModelEvaluationConfig
from .node_failures import fail_closed
from .overlap import digests_entry, digests_from_entry, publisher_data, type_key, upload_entry, upload_from_entry
from .privacy import FigureNoise
from .quality_figures import (HELD_OUT_OTHERS, HELD_OUT_OTHERS_DRAWS, SCORED_COUNT, TOP_COUNT, model_quality_report,
                              quality_hidden)
from .timing import timed, with_timer_report
from .utils import cpu_count, release_jvm_memory
from .batch_model import ModelType
from .scope_training import parallel_types, train_audience_type
from .thread_pools import in_parallel
from .training_table import TrainingTable, load_training_data
from .type_evaluation import finish_audience_type
from .type_scoring import scored_types
from .user_rankings import top_users

# The names callers, the room scripts and the tests reach as `score_users.X`, from the stages'
# modules and the package's.
from . import embedding_rows, privacy, seed_bound  # noqa: F401
from .batch_model import (BALANCED_SHARE, GATHER_ROWS, MAX_SCALE, ROUNDS_PER_BATCH, BatchModel,  # noqa: F401
                          TrainingDraws, _boosting_data, balance, joined_trees, scale_up)
from .batch_scoring import (ScoringEntry, SumsEntry, embedding_sums, feature_matrix, matrix_dtype,  # noqa: F401
                            score_dtype, slice_scores, spark_scores)
from .cores import BOOSTING_THREADS  # noqa: F401
from .learning_sample import knn_training_sample, sample_size  # noqa: F401
from .memory_shares import (BOOSTING_COPIES, PARALLEL_TRAINING_SHARE, boosting_bytes,  # noqa: F401
                            training_memory)
from .model_quality import (FOLDS, ModelEvaluationDistanceToEmbedding, RankingSums,  # noqa: F401
                            calculate_quality_for_model, embedding_columns)
from .overlap import overlap_data  # noqa: F401
from .privacy import (PAST_BOUND, RequestKey, published_scores, ranked_order, row_weights,  # noqa: F401
                      tie_order)
from .quality_figures import (published_evaluation, published_held_out_size, published_quality_count,  # noqa: F401
                              quality_shown, rate_step)
from .scope_reading import (BATCH_ROWS, PIECE_VALUES, READ_COPIES, fragment_rows, largest_row_group,  # noqa: F401
                            scope_batches, scope_condition, scope_matrices, scope_pieces, scope_tables)
from .scope_training import (AUDIENCE_MODEL, EVALUATION_MODEL, MIN_CLASS_ROWS, ROUND_BUDGET_ROWS,  # noqa: F401
                             SCOPE_SEED_FIGURE, TEST_SHARE, TrainedType, fits_side_by_side, fold_key, held_out,
                             rounds_per_batch, scope_admitted, train_scope)
from .stored_embeddings import EMBEDDING, feature_rows, stored_columns  # noqa: F401
from .thread_pools import MIN_SLICE_ROWS, parallel_scores  # noqa: F401
from .training_table import (NO_SCOPE, RELEASED_BYTES, ROW, TRAINING_DATA, TRAINING_INDEX,  # noqa: F401
                             TRAINING_LABELS, HeldOutOthers, prepare_training_data, seed_labels, with_scope)
from .type_evaluation import _evaluate, home_evaluated, judged_rows  # noqa: F401
from .type_scoring import PASS_ROWS, scored_rows, scoring_entries  # noqa: F401
from .user_rankings import Ranking, best_per_user, ranking_embeddings  # noqa: F401
from .utils import container_memory, stage_parquet, write_parquet, zero_filled  # noqa: F401

# The published size of a seed audience and its minimum: a type is offered, and its model
# quality published, only when the seed's noisy size reaches it.
SEED_FIGURE = "seed_audience_size"
MIN_PUBLISHED_SIZE = 150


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
    table.forget_first()
    release_memory()
    result = finish_audience_type(trained, scored_types(table, [trained], features)[0])
    return None if result is None else result[:3]


def published_seed_count(noise: FigureNoise, key, seeds: int, minimum: int = MIN_PUBLISHED_SIZE) -> int:
    """The seed audience's size as published: its figure's noise drawn for the type's key (the
    digest of its uploaded ids, never its name), an empty seed's too, and 0 below the minimum. A
    type's offers and its model quality are published only when this is not 0."""
    size = noise.count(SEED_FIGURE, key, seeds)
    return size if size >= minimum else 0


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
        table.forget_first()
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

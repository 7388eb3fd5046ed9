"""The scoring of trained audience types by the executors: what scores each trained scope
(`scoring_entries`), the types scored in passes of at most PASS_ROWS rows over the table
(`scored_types`), and their scores read back as labelled rows (`scored_rows`)."""
from typing import List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
import pyarrow as pa

from .batch_model import BatchModel
from .batch_scoring import ScoringEntry, score_dtype, spark_scores
from .scope_training import TrainedType
from .training_table import TrainingTable
from .utils import release_jvm_memory

# The most rows one pass of the executors scores for the types it takes (`scored_types`): at
# 10^6 users of 1,024 values, three types' 3.6 million scores in one pass grew the engine's
# heap to 4.3 GB, against 0.6 GB for one type's 1.2 million.
PASS_ROWS = 1_000_000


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

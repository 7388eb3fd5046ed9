"""How well a lookalike model finds the seed users it did not train on, at each reach."""
import json
import math
import os
from typing import List

import numpy as np
import pyarrow.parquet as pq

from .error import MediaDcrError
from .rounding import round_audience_size
from .segmentation import SCORED_USERS

LOOKALIKE_AUDIENCE_STATISTICS = "lookalike_audience_statistics.json"
REACHES = tuple(range(1, 31))


def area_under_roc(scores: np.ndarray, labels: np.ndarray) -> float:
    """The chance that a random positive scores above a random negative (ties count half),
    from the ranks of the scores: one sort, no pairwise comparison."""
    positives = int(labels.sum())
    negatives = len(labels) - positives
    if positives == 0 or negatives == 0:
        return 0.5
    # Average ranks over runs of equal scores: a run of `count` equal scores ending at rank
    # `end` (ranks from 1) shares the rank end - (count - 1) / 2.
    _, run, counts = np.unique(scores, return_inverse=True, return_counts=True)
    ranks = (np.cumsum(counts) - (counts - 1) / 2)[run.reshape(-1)]
    rank_sum = ranks[labels.astype(bool)].sum()
    return float((rank_sum - positives * (positives + 1) / 2) / (positives * negatives))


def reach_statistics(scores: np.ndarray, labels: np.ndarray, reaches=REACHES) -> List[dict]:
    """Per reach: the rounded audience size, and the share of it that is held-out seed users
    (precision) and the share of held-out seed users it finds (recall)."""
    order = np.lexsort((np.arange(len(scores)), -scores))
    found = np.cumsum(labels[order])
    positives = int(labels.sum())
    rows = []
    for reach in reaches:
        size = math.ceil(len(scores) * reach / 100)
        hits = int(found[size - 1]) if size else 0
        rows.append({"reach": reach, "audience_size": round_audience_size(size),
                     "precision": hits / size if size else 0.0, "recall": hits / positives if positives else 0.0})
    return rows


def lookalike_audience_statistics(scored_users_dir: str, hide_absolute_values: bool = False) -> dict:
    """The statistics of the scored users (user_id, score, is_test_seed and, optionally,
    is_seed) that the scoring left in `scored_users_dir`."""
    path = os.path.join(scored_users_dir, SCORED_USERS)
    if not os.path.exists(path):
        raise MediaDcrError.from_safe("The users have not been scored")
    try:
        table = pq.read_table(path)
        scores = np.asarray(table.column("score").to_numpy(zero_copy_only=False), dtype=float)
        held_out = np.asarray(table.column("is_test_seed").to_numpy(zero_copy_only=False), dtype=bool)
        # Seed users the model learned from are no candidates: they are left out of the measure.
        if "is_seed" in table.column_names:
            keep = held_out | ~np.asarray(table.column("is_seed").to_numpy(zero_copy_only=False), dtype=bool)
            scores, held_out = scores[keep], held_out[keep]
    except (OSError, KeyError, ValueError, TypeError):
        raise MediaDcrError.from_safe("The scored users hold no usable scores") from None
    labels = held_out.astype(int)
    if len(scores) == 0 or not np.all(np.isfinite(scores)):
        raise MediaDcrError.from_safe("The scored users hold no usable scores")
    rows = reach_statistics(scores, labels)
    if hide_absolute_values:
        for row in rows:
            row["audience_size"] = None
    return {
        "number_of_scored_users": None if hide_absolute_values else round_audience_size(len(scores)),
        "number_of_test_seed_users": None if hide_absolute_values else round_audience_size(int(labels.sum())),
        "auc": area_under_roc(scores, labels),
        "reach_statistics": rows,
    }


def get_lookalike_audience_statistics(scored_users_dir: str, output_dir: str, hide_absolute_values: bool = False) -> dict:
    """Writes "lookalike_audience_statistics.json" from the scored users in `scored_users_dir`."""
    result = lookalike_audience_statistics(scored_users_dir, hide_absolute_values)
    with open(os.path.join(output_dir, LOOKALIKE_AUDIENCE_STATISTICS), "w") as target:
        json.dump(result, target)
    return result

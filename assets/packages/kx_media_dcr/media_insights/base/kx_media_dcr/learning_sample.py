"""What a nearest-neighbour model learns from, the same in every package that trains one.

A nearest-neighbour model keeps every row it learns from and compares each scored user with
them, so scoring costs (users scored) x (rows learned). It learns from a seeded sample of the
balanced training rows, stratified by class, of at most KNN_SAMPLE_SIZE rows: scoring then
grows linearly with the users whatever their number. Its published `sample_size` is the
number of distinct users in that sample (an up-sampled user counts once). Where it learns from
distinct users, not balanced rows (the lookalike computes), the sample is balanced instead
(`balanced_sample`).
"""
from typing import Sequence

import numpy as np
import pandas as pd

# The most rows a nearest-neighbour model learns from.
KNN_SAMPLE_SIZE = 4000


def knn_training_sample(parts: Sequence[pd.DataFrame], rng: np.random.Generator,
                        limit: int = KNN_SAMPLE_SIZE) -> pd.DataFrame:
    """The rows of the class parts (one frame per class, as balancing gives them) that a
    nearest-neighbour model learns from: all of them when they are at most `limit`, else from
    each class a sample without replacement, drawn from `rng`, of its share of `limit` (at least
    one row), in the parts' order."""
    total = sum(len(part) for part in parts)
    if total > limit:
        parts = [part.iloc[np.sort(rng.choice(len(part), size=max(1, int(limit * len(part) / total)),
                                              replace=False))] if len(part) else part for part in parts]
    return pd.concat(parts)


def balanced_sample(labels: np.ndarray, rng: np.random.Generator, limit: int = KNN_SAMPLE_SIZE) -> np.ndarray:
    """The positions, ascending, of the rows (one a user, labels 1 for a seed) that a
    nearest-neighbour model learns from where it learns from distinct users, which no balancing
    repeats: all of them when they are at most `limit`, else the seeds up to half of `limit` and
    other users for the rest, each class drawn from `rng` without replacement. A sample
    stratified by class kept the seeds' share, and a seed of 4% of the users was 160 seeds of
    4,000, whose tenth nearest lay far from most users: the model lost 0.02 to 0.03 of area
    against one of 2,000 seeds."""
    labels = np.asarray(labels)
    if len(labels) <= limit:
        return np.arange(len(labels))
    seeds, others = np.flatnonzero(labels == 1), np.flatnonzero(labels != 1)
    kept = min(len(seeds), limit // 2)
    taken = [rng.choice(seeds, kept, replace=False), rng.choice(others, min(len(others), limit - kept), replace=False)]
    return np.sort(np.concatenate(taken))


def sample_size(user_ids: pd.Series) -> int:
    """The number of distinct users a model learned from."""
    return int(pd.Series(user_ids).nunique())

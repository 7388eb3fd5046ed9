"""The users held out of training to measure a model, and the noisy counts of a type's others.

A type's seeds are held out by a fold keyed with its upload; its other users by one fold of the
task's secret alone (`others_fold_key`), the same in every type, list and upload. The counts the
gates and evaluations read of a group's other users start from one draw of the publisher's data
per group (`noisy_others`), less the type's own noisy count of its seeds, so a person no type
holds enters them once however many types are measured.
"""
from typing import Any, Dict, Mapping, Sequence

import numpy as np

from .contribution_bounds import seeds_past_bound
from .requester_keys import PUBLISHER_REQUEST, RequestKey
from .training_folds import TrainingDraws, keyed_folds, spark_keyed_fold


# The noisy count of the users a gate on a type's other users starts from, per scope (media
# insights, lookalike) or of the whole scored table (AB): a figure of the publisher's data alone.
SCOPE_USERS_FIGURE = "lookalike.scope_users"
SCORED_USERS_FIGURE = "lookalike.scored_users"


def noisy_others(noise: "FigureNoise", figure: str, users: int, noisy_seeds: int, *parts) -> int:
    """The noisy count of a group's users other than one type's seeds, on which a gate decides
    whether the type has enough of them to learn from: the group's users (`users`, every one of
    them, seeds past a bound included) counted once for the publisher's data, a draw of `figure`
    keyed by the publisher's data and the group's `parts` alone, less the type's own noisy count
    of its seeds (`noisy_seeds`). That draw is the same in every type, list and upload, so a
    person whom a type does not hold enters it once, however many types and uploads are gated on
    the group; a seed moves the type's own seed count besides."""
    return noise.count(figure, RequestKey(PUBLISHER_REQUEST, *parts), users) - noisy_seeds


# The held-out users of an evaluation. A type's seeds are held out by a fold keyed with its
# upload, so that a near-copy upload holds out afresh. Its other users (every matchable user the
# type does not hold) are held out by one fold of the task's secret alone, the same in every
# type, list and upload: a person whom no type holds is held out everywhere or nowhere, and the
# counts of the held-out others start from draws of the publisher's data, once per scope,
# however many types are evaluated on it. The count of a scope's held-out others is the users of
# the others' fold its own figures judge ("held_out.scope_users", keyed by the publisher's data
# and the scope) less the type's seeds among them ("held_out.fold_seeds", keyed by the type);
# after the merge, each user of the others' fold is counted in one home scope (the first of its
# judged scopes), the merged others being those whose home scope the type evaluated: the sum of
# those scopes' "held_out.home_users" less the type's seeds among them.
HELD_OUT_SCOPE_FIGURE = "held_out.scope_users"
HELD_OUT_HOME_FIGURE = "held_out.home_users"
HELD_OUT_SEEDS_FIGURE = "held_out.fold_seeds"
_OTHERS_FOLD = "held_out_others"


def others_fold_key(secret: bytes) -> bytes:
    """The key of the held-out fold of every type's other users (`held_out_rows`): a draw from
    the task's secret alone, so every type, list and upload holds out the same other users."""
    return TrainingDraws(secret, PUBLISHER_REQUEST).key(_OTHERS_FOLD)


def held_out_rows(ids, seeds, seed_fold_key: bytes, others_key: bytes, folds: int = 5) -> np.ndarray:
    """True for the rows held out of training to measure a model: a seed's row (`seeds` true)
    where its id falls in fold 0 of `keyed_folds` under the type's `seed_fold_key`, any other
    row where its id does under `others_key` (`others_fold_key`). A user is held out in every
    scope or in none, for each label it has."""
    ids = np.asarray(ids, dtype=object)
    seeds = np.asarray(seeds, dtype=bool)
    held = np.zeros(len(ids), dtype=bool)
    if len(ids) == 0:
        return held
    others = ~seeds
    if others.any():
        held[others] = keyed_folds(ids[others], others_key, folds) == 0
    if seeds.any():
        held[seeds] = keyed_folds(ids[seeds], seed_fold_key, folds) == 0
    return held


def spark_held_out(id_column, seed_column, seed_fold_key: bytes, others_key: bytes, folds: int = 5):
    """The Spark column of `held_out_rows`' rule (true where held out), `seed_column` a boolean
    column."""
    from pyspark.sql import functions as F

    return F.when(seed_column, spark_keyed_fold(id_column, seed_fold_key, folds) == 0) \
        .otherwise(spark_keyed_fold(id_column, others_key, folds) == 0)


def home_past_bound(held_ids: Mapping[str, Sequence], secret: bytes) -> Dict[str, np.ndarray]:
    """Per scope that loses any, the positions among `held_ids[scope]` (the ids of a scope's
    users of the others' fold) of those whose home scope is another: the first of the scopes
    `judged_past_bound` keeps (one scope of each user, by the id, its scopes and the secret)."""
    return seeds_past_bound(held_ids, secret, 1)


def noisy_held_out_others(noise: "FigureNoise", users: int, fold_seeds: int, key, scope) -> int:
    """The noisy count of one scope's held-out others for the type of request key `key`: the
    scope's users of the others' fold that its figures judge (`users`), drawn once for the
    publisher's data and the scope, less the type's noisy count of its seeds among them
    (`fold_seeds`)."""
    seeds = noise.count(HELD_OUT_SEEDS_FIGURE, RequestKey(key, "scope", scope), fold_seeds)
    return noisy_others(noise, HELD_OUT_SCOPE_FIGURE, users, seeds, "scope", scope)


def noisy_merged_others(noise: "FigureNoise", home_users: Mapping[Any, int], fold_seeds: int, key) -> int:
    """The noisy count of the held-out others after the merge for the type of request key
    `key`: the users of the others' fold whose home scope the type evaluated, each scope's
    (`home_users[scope]`) drawn once for the publisher's data and the scope, summed, less the
    type's noisy count of its seeds among them (`fold_seeds`). Its noise is the sum of
    `len(home_users) + 1` draws (`summed_scale`)."""
    users = sum(noise.count(HELD_OUT_HOME_FIGURE, RequestKey(PUBLISHER_REQUEST, "scope", scope), int(count))
                for scope, count in sorted(home_users.items(), key=lambda item: str(item[0])))
    return users - noise.count(HELD_OUT_SEEDS_FIGURE, RequestKey(key, "merged"), fold_seeds)

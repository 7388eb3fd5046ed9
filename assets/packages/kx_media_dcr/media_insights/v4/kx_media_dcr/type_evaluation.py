"""The evaluation of a trained and scored audience type: its rankings of held-out users, per
scope and after the merge of its scopes (`finish_audience_type`; the users a scope judges
`judged_rows`, the merged others counted in their home scope `home_evaluated`), each measured
and published on noisy counts (`_evaluate`)."""
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from . import privacy
from .learning_sample import sample_size
from .model_quality import calculate_quality_for_model, embedding_columns
from .privacy import FigureNoise, RequestKey, tie_order
from .quality_figures import (published_evaluation, published_held_out_size, published_quality_count, quality_shown,
                              rate_step)
from .scope_training import EVALUATION_MODEL, TrainedType, fold_key
from .type_scoring import scored_rows
from .user_rankings import Ranking, best_per_user, ranking_embeddings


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

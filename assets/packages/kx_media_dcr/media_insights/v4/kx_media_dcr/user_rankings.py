"""The rankings of a scoring: each user's best row, ranked best first with ties in a keyed order
(`best_per_user`), the head of a ranking kept as a list (`top_users`), and a ranking of held-out
users to evaluate (`Ranking`) with the sums of their embeddings it reads
(`ranking_embeddings`)."""
from typing import Any, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
import pyarrow as pa

from .batch_scoring import SumsEntry, embedding_sums
from .error import MediaDcrError
from .model_quality import ModelEvaluationDistanceToEmbedding, RankingSums
from .privacy import FigureNoise, published_scores, ranked_order, tie_order
from .quality_figures import quality_shown
from .training_table import TrainingTable
from .utils import release_jvm_memory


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


def top_users(merged: pd.DataFrame, top_x_ratio: float) -> Tuple[pd.DataFrame, int]:
    """The best int(ratio x users) rows, plus as many non-seed rows after them as seed rows among them."""
    target = int(top_x_ratio * len(merged))
    head = merged.iloc[:target]
    seeds = int(head["in_overlap"].sum())
    tail = merged.iloc[target:]
    extra = tail[tail["in_overlap"] == 0].iloc[:seeds]
    return pd.concat([head, extra]), seeds

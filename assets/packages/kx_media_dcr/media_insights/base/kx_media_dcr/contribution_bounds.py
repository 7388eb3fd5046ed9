"""The bounds on what one person contributes to one upload's figures, applied before any noise.

One id counts in at most TYPES_PER_ID of an upload's audience types (`kept_memberships`, in
SQLite, pandas and Spark forms), and one seed user's rows train, gate and are judged in at most
SCOPES_PER_SEED of the publisher's scopes (`kept_seed_scopes`). Each choice is a hash keyed with
the task's secret of the id and its types or scopes alone, never of the other ids or of which
matched, so the same upload keeps the same memberships and a requester cannot tell which.
"""
import hashlib
from typing import Dict, Iterable, Mapping, Optional, Sequence

import numpy as np

from .error import MediaDcrError
from .member_digests import _as_text
from .secret_keys import _SCOPES_DOMAIN, _TYPES_DOMAIN, SECRET_MISSING, task_secret

# How many of the publisher's scopes one seed user's row trains and gates in, for one audience
# type. Each scope learns its own model and draws its own gate and bound ("lookalike.scope_seed",
# the counts of seeds of the model's parts), keyed by the users each count holds; a publisher's
# data of many scopes, each leaving the seed's part a distinct set of users, would make one
# request as many decisions on that seed as there are scopes. Past the bound, the seed's rows of
# its other scopes are left out of the type's training, gates and evaluations (as if the user
# were not matchable there; they are still scored), so one upload's models rest on at most this
# many scopes of each seed. Two: a publisher of one or two scopes loses nothing, and two
# decisions at a keep rate of about 48% against 31% leave the one-sided Fisher p of about 20
# targets above 0.01 (the cost at more scopes is measured in the reference's privacy section).
SCOPES_PER_SEED = 2


def _scopes_key(secret: bytes) -> str:
    return hashlib.sha256(_SCOPES_DOMAIN + task_secret(secret)).hexdigest()[:16]


def kept_seed_scopes(ids, scopes, secret: bytes, per_seed: int = SCOPES_PER_SEED) -> np.ndarray:
    """Which of the (seed id, scope) rows of one audience type train: for each id, the rows of
    its `per_seed` scopes of the smallest hash of (id, scope) keyed with the task's secret (a
    pair given twice is kept or dropped whole). The choice reads the secret, the id and its
    scopes alone, never the upload or which other ids matched, so every type and every upload
    keeps the same scopes of a user, and a requester who knows its ids cannot tell which. Only
    the ids of more than `per_seed` scopes are hashed: an ordinary publisher's data costs one
    count per id. Refuses, with the safe text of a missing secret, a secret that is not one."""
    if not isinstance(secret, (bytes, bytearray)) or len(secret) < 4:
        raise MediaDcrError.from_safe(SECRET_MISSING)
    import pandas as pd

    id_texts, scope_texts = _as_text(ids), _as_text(scopes)
    kept = np.ones(len(id_texts), dtype=bool)
    if len(id_texts) == 0:
        return kept
    codes = pd.factorize(id_texts)[0]
    scope_codes, scope_names = pd.factorize(scope_texts)
    # The distinct scopes of each id: a pair given twice counts once.
    pairs = codes.astype(np.int64) * len(scope_names) + scope_codes
    distinct_pairs = np.unique(pairs)
    many = np.bincount(distinct_pairs // len(scope_names), minlength=codes.max() + 1) > per_seed
    chosen = np.flatnonzero(many[codes])
    if len(chosen) == 0:
        return kept
    key = _scopes_key(secret)
    id_hashes = pd.util.hash_array(id_texts[chosen], hash_key=key, categorize=False)
    scope_hashes = pd.util.hash_array(np.asarray(scope_names, dtype=object), hash_key=key, categorize=False)
    # Both halves are keyed; the mix of their exclusive or orders an id's scopes by a draw
    # nobody without the secret can tell.
    draws = pd.util.hash_array(id_hashes ^ scope_hashes[scope_codes[chosen]])
    sub_codes, sub_scopes = codes[chosen], scope_codes[chosen]
    order = np.lexsort((sub_scopes, draws, sub_codes))
    sorted_codes, sorted_scopes = sub_codes[order], sub_scopes[order]
    first_of_id = np.r_[True, sorted_codes[1:] != sorted_codes[:-1]]
    new_pair = first_of_id | np.r_[True, sorted_scopes[1:] != sorted_scopes[:-1]]
    pair_number = np.cumsum(new_pair)
    rank = pair_number - pair_number[first_of_id][np.cumsum(first_of_id) - 1]
    kept[chosen[order]] = rank < per_seed
    return kept


# The column marking, in a scope's rows, those of seed users past the bound on the scopes a seed
# learns in: a type's gates, support counts and training leave them out; they are still scored.
PAST_BOUND = "past_bound"


def learned_rows(frame):
    """The rows of a scope's frame a model learns from or a gate counts: all but those marked
    PAST_BOUND."""
    return frame[~frame[PAST_BOUND].to_numpy()] if PAST_BOUND in frame.columns else frame


def seeds_past_bound(seed_ids: Mapping[str, Sequence], secret: bytes,
                     per_seed: int = SCOPES_PER_SEED) -> Dict[str, np.ndarray]:
    """Per scope that loses any, the positions among its seed rows (`seed_ids[scope]`: one type's
    seed ids as the scope's rows hold them) of those past the bound (`kept_seed_scopes`)."""
    names = list(seed_ids)
    lengths = [len(seed_ids[name]) for name in names]
    if not sum(lengths):
        return {}
    ids = np.concatenate([np.asarray(seed_ids[name], dtype=object) for name in names])
    kept = kept_seed_scopes(ids, np.repeat(np.array(names, dtype=object), lengths), secret, per_seed)
    past, start = {}, 0
    for name, length in zip(names, lengths):
        dropped = np.flatnonzero(~kept[start:start + length])
        start += length
        if len(dropped):
            past[name] = dropped
    return past


def judged_past_bound(held_out_ids: Mapping[str, Sequence], secret: bytes,
                      per_user: int = SCOPES_PER_SEED) -> Dict[str, np.ndarray]:
    """Per scope that loses any, the positions among its held-out rows (`held_out_ids[scope]`:
    the ids of the users whose held-out rows its own figures read, as its rows hold them) of
    the users whom its evaluation leaves out. A held-out user is judged in every scope that holds it, so a
    publisher's data of many scopes would make each scope's held-out counts and rates one more
    figure of that user; each held-out user, seed or not, is judged in at most `per_user`
    scopes. The choice is `kept_seed_scopes`' over the scopes that hold the user, which read
    the id, its scopes and the secret alone: a seed and the same user as one of the others are
    judged in the same scopes, so the label never changes which scope counts the user, and a
    seed is judged in the scopes it trains in. Past its scopes, a user's rows are left out of
    that scope's own held-out counts, rates and curves, as if it were not there. The figures
    after the merge are not per scope: they count a user once, by its best score over every
    scope, whichever scopes judge it."""
    return seeds_past_bound(held_out_ids, secret, per_user)


# How many of one upload's audience types one id counts in. An upload may hold up to
# MAX_AUDIENCE_TYPES types, and nothing else stops a requester from placing one person in many
# near-copies of one type (the same users, the target and one id of its own each), each a
# decision of the noisy rules: one upload would be worth as many requests. Past the bound, an
# id's other memberships are dropped as the upload is read, before matching, so everything one
# upload publishes rests on at most this many types of each person. Two: one decision keeps a
# tied part for about 48% of members against 31% of ids of nobody, so two or three of them
# leave the one-sided Fisher p of about 20 targets above 0.01, where 64 did not; an ordinary
# upload, whose users are in one to five types, loses the memberships past the second of an id
# (the cost is measured in the reference's privacy section).
TYPES_PER_ID = 2


def _types_key(secret: bytes) -> str:
    return hashlib.sha256(_TYPES_DOMAIN + task_secret(secret)).hexdigest()[:16]


def _membership_texts(ids, types) -> np.ndarray:
    """One text per (id, type) pair, the id's length first so no two pairs give the same text."""
    id_texts, type_texts = _as_text(ids), _as_text(types)
    return np.array([f"{len(i)}:{i}{t}" for i, t in zip(id_texts, type_texts)], dtype=object)


def kept_memberships(ids, types, secret: bytes, per_id: int = TYPES_PER_ID) -> np.ndarray:
    """Which of the (id, type) pairs of one upload count: for each id, the `per_id` types of the
    smallest hash of (id, type) keyed with the secret (a pair given twice counts once, both rows
    kept or both dropped). The choice depends on the upload and the secret alone, never on
    which ids matched, so the same upload keeps the same pairs."""
    id_texts = _as_text(ids)
    if len(id_texts) == 0:
        return np.zeros(0, dtype=bool)
    import pandas as pd

    hashes = pd.util.hash_array(_membership_texts(id_texts, types), hash_key=_types_key(secret), categorize=False)
    codes = pd.factorize(id_texts)[0]
    order = np.lexsort((hashes, codes))
    sorted_codes, sorted_hashes = codes[order], hashes[order]
    first_of_id = np.r_[True, sorted_codes[1:] != sorted_codes[:-1]]
    new_pair = first_of_id | np.r_[True, sorted_hashes[1:] != sorted_hashes[:-1]]
    pair_number = np.cumsum(new_pair)
    rank = pair_number - pair_number[first_of_id][np.cumsum(first_of_id) - 1]
    kept = np.empty(len(id_texts), dtype=bool)
    kept[order] = rank < per_id
    return kept


def drop_types_past_bound(cursor, pairs_query: str, table: str, secret: bytes,
                          per_id: int = TYPES_PER_ID) -> Dict[str, int]:
    """Deletes from the SQLite table `table` (a name of the package's own) the rows of the pairs
    `kept_memberships` drops; `pairs_query` selects (rowid, id text, type text) of its rows,
    those of ids of more than `per_id` types at least, with `per_id` as its one parameter.
    Returns the rows deleted per type text (types of none left out), counted as they are chosen."""
    rows = cursor.execute(pairs_query, (per_id,)).fetchall()
    if not rows:
        return {}
    rowids, ids, types = zip(*rows)
    kept = kept_memberships(ids, types, secret, per_id)
    dropped = [(rowid,) for rowid, keep in zip(rowids, kept) if not keep]
    per_type: Dict[str, int] = {}
    for audience_type, keep in zip(types, kept):
        if not keep:
            per_type[audience_type] = per_type.get(audience_type, 0) + 1
    cursor.executemany(f"DELETE FROM {table} WHERE rowid = ?", dropped)
    return per_type


# The key, in the ingestion report of the audiences (every lineage's), of the memberships (an
# id's distinct types) the bound of types an id counts in drops as the upload is read, per type.
DROPPED_MEMBERSHIPS = "memberships_dropped_per_type"


def dropped_memberships(types: Iterable[Optional[str]], dropped: Mapping[str, int]) -> Dict[str, int]:
    """The ingestion report's entry `DROPPED_MEMBERSHIPS`: for every type of the upload (`types`,
    each named once or more), in text order, how many of its memberships the bound dropped
    (`dropped`, per type, as the SQL or Spark form of `kept_memberships` counted them), 0 where
    it dropped none. It is an exact function of the upload and the task's secret alone, never of
    the publisher's data or of which ids matched, so the advertiser is told it exactly: a
    type's memberships kept and dropped add up to those uploaded. The drop after matching (a
    publisher user of several matching ids in more types than the bound) is not told: it
    depends on the publisher's data."""
    return {audience_type: int(dropped.get(audience_type, 0))
            for audience_type in sorted({one for one in types if one is not None})}


def spark_types_past_bound(frame, secret: bytes, id_column: str = "matching_id", type_column: str = "audience_type",
                           per_id: int = TYPES_PER_ID):
    """`frame` with the memberships `kept_memberships`' rule drops turned into rows of a missing
    id, in Spark: a rank of each id's types by Spark's 64-bit hash of (id, type) keyed with the
    secret (so a choice from Spark is compared only with choices from Spark), over a window of
    the id. A missing id never matches and names nobody, as an empty one of the upload does, and
    its row keeps the type one of the upload's types: a type whose every id keeps others is still
    listed, with the figures of a type of nobody."""
    return spark_bounded(spark_kept_flags(frame, secret, id_column, type_column, per_id), id_column)


# The column `spark_kept_flags` adds: whether the row's membership counts.
SPARK_KEPT = "_type_kept"


def spark_kept_flags(frame, secret: bytes, id_column: str = "matching_id", type_column: str = "audience_type",
                     per_id: int = TYPES_PER_ID):
    """`frame` with the column SPARK_KEPT: whether `kept_memberships`' rule, in Spark (the rank
    `spark_types_past_bound` takes), keeps the row's membership; a row of a missing id is kept.
    `spark_bounded` turns the flags into the bounded frame, and `spark_dropped_memberships`
    counts the memberships dropped from the same flags, so that the choice is made once."""
    from pyspark.sql import functions as F

    rank = "_types_rank"
    kept = F.col(id_column).isNull() | (F.col(rank) <= per_id)
    return (frame.withColumn(rank, _spark_types_rank(id_column, type_column, secret))
            .withColumn(SPARK_KEPT, kept).drop(rank))


def spark_bounded(flagged, id_column: str = "matching_id"):
    """The frame `spark_kept_flags` flagged, each membership it drops a row of a missing id."""
    from pyspark.sql import functions as F

    return (flagged.withColumn(id_column, F.when(F.col(SPARK_KEPT), F.col(id_column))).drop(SPARK_KEPT)
            .dropDuplicates())


def spark_dropped_memberships(flagged, type_column: str = "audience_type"):
    """The aggregation of the frame `spark_kept_flags` flagged (one row a distinct membership)
    into one row per type: its rows ("rows") and the memberships dropped ("dropped"), for
    `dropped_memberships`."""
    from pyspark.sql import functions as F

    return flagged.groupBy(type_column).agg(F.count(F.lit(1)).alias("rows"),
                                            F.count_if(~F.col(SPARK_KEPT)).alias("dropped"))


def spark_user_types_past_bound(matched, secret: bytes, user_column: str = "user_id",
                                type_column: str = "audience_type", per_user: int = TYPES_PER_ID):
    """`matched`, the (publisher user, type) pairs one upload matched (a row a pair), without
    the pairs past the bound of types one user counts in: for each user, the `per_user` types of
    the smallest keyed hash of (user, type), the rank `spark_types_past_bound` takes of an id's
    types. A user whom several matching ids name counts in as many types as a user of one id,
    however many types the upload places each of its ids in; a user matched by its own id alone
    keeps the types its id kept. A type whose users all keep others stays one of the upload's
    types (the types are those uploaded), with the figures of a type of nobody. A row of no
    user names nobody and is kept as it is."""
    from pyspark.sql import functions as F

    rank = "_user_types_rank"
    kept = F.col(user_column).isNull() | (F.col(rank) <= per_user)
    return matched.withColumn(rank, _spark_types_rank(user_column, type_column, secret)).where(kept).drop(rank)


def _spark_types_rank(id_column: str, type_column: str, secret: bytes):
    """The rank of each row's type among the types of its id (or user), by Spark's 64-bit hash
    of (id, type) keyed with the secret, the type's name breaking a tie."""
    from pyspark.sql import Window
    from pyspark.sql import functions as F

    draw = F.xxhash64(F.lit(_types_key(secret)), F.col(id_column).cast("string"), F.col(type_column).cast("string"))
    return F.dense_rank().over(Window.partitionBy(id_column).orderBy(draw, F.col(type_column)))

"""Lookalike scoring and audience sizes.

For every advertiser audience type the publisher users matched to it are the
seed; one model per scope (see `train_model`) learns to tell them from the
other matchable users, scores every relevant publisher user, and the ranked users of all scopes are
merged into the best TOP_X_RATIO of the publisher population. Activated
audiences are cut from these lists at the requested reach (`activated_lists`, whose entries
this module re-exports); one of fewer than AUDIENCE_MINIMUM users is refused, as every user
list is.
"""
import heapq
import json
import os
import time
from typing import Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from xgboost import XGBRegressor

from . import db, model_noise, offer, privacy, publisher_data, seed_bound, strict_input
# The activated lists and the users files live in modules of their own; their entries stay
# reachable here, where the package, the rooms' scripts and the computes' revisions name them.
from .activated_lists import (ACTIVATED_AUDIENCE_USERS_FILE, ACTIVATION_REQUEST, NOT_PUBLISHED,  # noqa: F401
                              REQUESTED_AUDIENCE, TOO_FEW_USERS, activation_request, create_activated_audiences,
                              list_size as _list_size, published_users_file)
from .privacy import PAST_BOUND, learned_rows
from .error import MediaDcrError
from .embeddings import VECTOR_DTYPE, check_vector, embedding_width, scope_vectors, vector_of
from .ingest import check_audience_types
from .logger import logger
from .noisy_counts import (NOISE_SCALE, REQUEST_TABLE, MemberCounts, TrainingDraws, fail_closed, ids_digest,
                           scope_admits)
from .user_files import REQUEST_DIGEST, SCORED_USERS_FILE  # noqa: F401
from .user_files import scored_entries as _scored_users, write_json as _write_json, write_users as _write_users

__all__ = [
    "score_users",
    "prepare_training_data",
    "train_models",
    "train_model",
    "scale_up",
    "predict_audience_types_and_merge_scopes",
    "create_proportual_merge",
    "read_training_data",
    "create_activated_audiences",
    "compute_audience_sizes",
]

TOP_X_RATIO = 0.3
MIN_SEED_SIZE = 100
MIN_COUNTERFACTUAL_SIZE = 100
MIN_CLASS_SIZE = 2
MAX_SCALE_FACTOR = 10
MODEL_NAME = "XGB"
NO_SCOPE = "NO_SCOPE"
# Every random choice (resampling, the rows' weights, model fitting) is drawn from the secret,
# the request digest of the seed and the publisher's data (`TrainingDraws`): one upload gives
# one output, and a change of the upload retrains afresh whichever of its ids matched. The
# resampling draws only where a class is scaled by a fraction or cut; the rows' weights
# (`privacy.row_weights`) are drawn for every training, whatever the classes' ratio.

SCOPES_FILE = "scopes.json"
AUDIENCE_SIZES_FILE = "audience_sizes.json"
LABEL = "__label"

_UINT8_PREFIXES = ("at_", "s_", "age_", "gender_", "matchable")


# ---------------------------------------------------------------------------
# Training data


def _numbers(cur, query: str) -> List[int]:
    return [row[0] for row in cur.execute(query).fetchall()]


def _encode_flags(cur, table: str, source: str, flags: Sequence[Tuple[str, str, List[int]]]) -> List[str]:
    """Creates `table` (user_id, one 0/1 column per value) from `source`
    grouped by user; `flags` lists (column prefix, source column, values).
    Values are bound parameters; column names are the package's own."""
    expressions, parameters, names = [], [], []
    for prefix, column, values in flags:
        for i, value in enumerate(values):
            names.append(f"{prefix}_{i}")
            expressions.append(f"MAX({column} = ?) AS {prefix}_{i}")
            parameters.append(value)
    select = ", ".join(["user_id"] + expressions)
    db.execute(cur, f"CREATE TABLE {table} AS SELECT {select} FROM {source} GROUP BY user_id", *parameters)
    return names


def _encode_audiences(cur, numbers: List[int]) -> List[str]:
    """Creates `audiences_encoded` (user_id, one 0/1 column "at_<k>" per audience type, in the
    order of `numbers`) with a row for every user matched to any of them, from the overlap's
    `merged` pairs; returns the column names. Built from the distinct (user, type) pairs in one
    pass, so the work follows the pairs and the table, not the pairs times the types (a column
    per type taken over every pair took the square of the types)."""
    names = [f"at_{k}" for k in range(len(numbers))]
    column_of = {number: k for k, number in enumerate(numbers)}
    db.create_table(cur, "audiences_encoded", [("user_id", "TEXT")] + [(name, "INTEGER") for name in names])
    statement = f"INSERT INTO audiences_encoded VALUES ({', '.join('?' * (len(names) + 1))})"
    reader = cur.connection.cursor()
    pairs = reader.execute("SELECT DISTINCT user_id, audience_type FROM merged.merged ORDER BY user_id")

    def rows():
        user, flags = None, None
        for member, number in pairs:
            if member != user:
                if flags is not None:
                    yield (user, *flags)
                user, flags = member, [0] * len(names)
            flags[column_of[number]] = 1
        if flags is not None:
            yield (user, *flags)

    cur.executemany(statement, rows())
    reader.close()
    cur.connection.commit()
    db.execute(cur, "CREATE INDEX audiences_encoded_user_id_index ON audiences_encoded (user_id)")
    return names


def prepare_training_data(
    cur,
    db_path: str,
    segments_file: str,
    merged_db_path: str,
    relevant_users_path: str,
    matching_db_path: str,
    output_dir: str = "/output",
    demographics_file: Optional[str] = None,
    embeddings_file: Optional[str] = None,
) -> List[Tuple[str, int]]:
    """Writes one training file per scope and "scopes.json"; returns the
    (audience-type text, number) pairs sorted by text."""
    return _prepare_training_data(cur, db_path, segments_file, merged_db_path, relevant_users_path, matching_db_path,
                                  output_dir, demographics_file, embeddings_file)


def _prepare_training_data(cur, db_path, segments_file, merged_db_path, relevant_users_path, matching_db_path,
                           output_dir, demographics_file, embeddings_file,
                           written: Optional[List[str]] = None) -> List[Tuple[str, int]]:
    """`prepare_training_data`; each training file's path goes into `written` (when given)
    before it is written, for a caller that removes them on failure."""
    written = [] if written is None else written
    start = time.time()
    num_embeddings = None
    segment_columns: List[str] = []
    demographic_columns: List[str] = []
    # The publisher's datasets read, by the digests their ingestion kept: they key every draw.
    digests: Dict[str, privacy.DataDigest] = {}
    if embeddings_file:
        db.attach(cur, embeddings_file, "embeddings")
        digests.update(publisher_data.read(cur, ["embeddings"]))
        num_embeddings = embedding_width(cur, "embeddings")
        strict_input.check_embedding_width(num_embeddings, "The ingested embeddings")
        total = cur.execute("SELECT COUNT(DISTINCT user_id) FROM embeddings.embeddings").fetchone()[0]
        scopes = [row[0] for row in cur.execute("SELECT DISTINCT scope FROM embeddings.embeddings ORDER BY scope")]
    else:
        db.attach(cur, segments_file, "segments")
        digests.update(publisher_data.read(cur, ["segments"]))
        segments = _numbers(cur, "SELECT segment FROM segments.segment_map ORDER BY segment")
        segment_columns = _encode_flags(cur, "segments_encoded", "segments.segments", [("s", "segment", segments)])
        db.execute(cur, "CREATE INDEX segements_encoded_user_id_index ON segments_encoded (user_id)")
        total = cur.execute("SELECT COUNT(DISTINCT user_id) FROM segments.segments").fetchone()[0]
        cur.execute("DETACH DATABASE segments")
        if demographics_file:
            db.attach(cur, demographics_file, "demographics")
            digests.update(publisher_data.read(cur, ["demographics"]))
            ages = _numbers(cur, "SELECT age FROM demographics.age_mapping ORDER BY age")
            genders = _numbers(cur, "SELECT gender FROM demographics.gender_mapping ORDER BY gender")
            demographic_columns = _encode_flags(
                cur, "demographics_encoded", "demographics.demographics", [("age", "age", ages), ("gender", "gender", genders)]
            )
            db.execute(cur, "CREATE INDEX demographics_encoded_user_id_index ON demographics_encoded (user_id)")
            cur.execute("DETACH DATABASE demographics")
        scopes = [NO_SCOPE]
    logger.debug("Total number of users across scopes: %d", total)

    db.attach(cur, merged_db_path, "merged")
    audience_types = sorted(cur.execute("SELECT audience_type_str, audience_type FROM merged.audience_type_map").fetchall())
    check_audience_types(len(audience_types))
    audience_columns = _encode_audiences(cur, [number for _, number in audience_types])
    requests = _audience_requests(cur, audience_types)
    cur.execute("DETACH DATABASE merged")
    db.attach(cur, matching_db_path, "matching")
    db.attach(cur, relevant_users_path, "relevant_users")
    digests.update(publisher_data.read(cur, ["matching", "relevant_users"]))
    # The matchable users, read from the matching table once for every scope.
    db.execute(cur, "CREATE TABLE matchable_users (user_id TEXT PRIMARY KEY) WITHOUT ROWID")
    db.execute(cur, "INSERT OR IGNORE INTO matchable_users SELECT user_id FROM matching.publisher")

    scope_entries = {}
    for k, scope in enumerate(scopes):
        scope_start = time.time()
        if embeddings_file:
            if not num_embeddings:
                raise MediaDcrError.from_safe("Number of embeddings must be defined and >0")
            db.execute(
                cur,
                "CREATE TABLE relevant_publisher_user_ids AS SELECT DISTINCT user_id "
                "FROM relevant_users.relevant_publisher_user_ids_by_scope WHERE scope IS ?",
                scope,
            )
            _filter_embeddings(cur, scope)
            features = ["f.vector AS vector"]
            joins = "LEFT JOIN embeddings_filtered f ON f.user_id = r.user_id "
        else:
            if not segment_columns:
                raise MediaDcrError.from_safe("Segment column must have been one-hot encoded at this point")
            if demographics_file and not demographic_columns:
                raise MediaDcrError.from_safe("Demographics columns must have been one-hot encoded at this point")
            db.execute(
                cur,
                "CREATE TABLE relevant_publisher_user_ids AS "
                "SELECT user_id FROM relevant_users.relevant_publisher_user_ids",
            )
            features = [f"COALESCE(s.{c}, 0) AS {c}" for c in segment_columns]
            joins = "LEFT JOIN segments_encoded s ON s.user_id = r.user_id "
            if demographic_columns:
                features += [f"COALESCE(d.{c}, 0) AS {c}" for c in demographic_columns]
                joins += "LEFT JOIN demographics_encoded d ON d.user_id = r.user_id "
        select = ", ".join(
            ["r.user_id AS user_id", "(p.user_id IS NOT NULL) AS matchable"]
            + [f"COALESCE(a.{c}, 0) AS {c}" for c in audience_columns]
            + features
        )
        db.execute(
            cur,
            f"CREATE TABLE training_data AS SELECT {select} FROM main.relevant_publisher_user_ids r "
            "LEFT JOIN matchable_users p ON p.user_id = r.user_id "
            "LEFT JOIN audiences_encoded a ON a.user_id = r.user_id " + joins,
        )
        columns = [row[1] for row in cur.execute("PRAGMA table_info(training_data)")]
        prematch = cur.execute("SELECT COUNT(*) FROM training_data").fetchone()[0]
        # The users of any audience: those of `audiences_encoded`, counted by membership.
        postmatch = cur.execute("SELECT COUNT(*) FROM training_data "
                                "WHERE user_id IN (SELECT user_id FROM audiences_encoded)").fetchone()[0]
        file_name = f"training_data_scope_{k}.csv"
        cur.connection.commit()
        written.append(os.path.join(output_dir, file_name))
        extra = {}
        if embeddings_file:
            # The embeddings go to a matrix file of their own (a row per training row, in the
            # same order); the training file holds every other column.
            columns = columns[:-1]
            db.write_csv_file(db_path, written[-1],
                              f"SELECT {', '.join(columns)} FROM training_data ORDER BY rowid")
            extra[EMBEDDINGS_FILE] = f"training_data_scope_{k}.npy"
            written.append(os.path.join(output_dir, extra[EMBEDDINGS_FILE]))
            _write_vectors(cur, written[-1], prematch, num_embeddings)
            columns += [f"e{i}" for i in range(num_embeddings)]
        else:
            db.write_csv_file(db_path, written[-1], "SELECT * FROM training_data")
        logger.debug("Wrote %d rows of training data in %d seconds for scope '%s'.", prematch, int(time.time() - scope_start), scope)
        scope_entries[scope] = {
            "file": file_name,
            "columns": columns,
            "prematch_count": prematch,
            "postmatch_count": postmatch,
            "audience_type_columns": {text: column for (text, _), column in zip(audience_types, audience_columns)},
            **extra,
        }
        for table in ("training_data", "relevant_publisher_user_ids"):
            cur.execute(f"DROP TABLE {table}")
        cur.execute("DROP TABLE IF EXISTS embeddings_filtered")
    _write_json(
        os.path.join(output_dir, SCOPES_FILE),
        {"total_num_users_across_scopes": total, "scopes": scope_entries, REQUESTS: requests,
         publisher_data.SCOPES_KEY: publisher_data.to_json(digests)},
    )
    cur.execute("DETACH DATABASE matching")
    cur.execute("DETACH DATABASE relevant_users")
    if embeddings_file:
        cur.execute("DETACH DATABASE embeddings")
    for table in ("audiences_encoded", "segments_encoded", "demographics_encoded", "matchable_users"):
        cur.execute(f"DROP TABLE IF EXISTS {table}")
    cur.connection.commit()
    logger.debug("Preparation of training data is finished after %d seconds", int(time.time() - start))
    return [(text, number) for text, number in audience_types]


# The key of a scope's entry in "scopes.json" naming its matrix of embeddings (see
# `_write_vectors`), where the publisher's users have embeddings.
EMBEDDINGS_FILE = "embeddings_file"


def _filter_embeddings(cur, scope: Optional[str]) -> None:
    """Creates `embeddings_filtered` (user_id, vector) of the scope's embeddings rows."""
    db.execute(cur, "CREATE TABLE embeddings_filtered (user_id TEXT, vector BLOB)")
    cur.executemany("INSERT INTO embeddings_filtered VALUES (?, ?)", scope_vectors(cur, "embeddings", scope))
    db.execute(cur, "CREATE INDEX embeddings_filtered_user_id_index ON embeddings_filtered (user_id)")


def _write_vectors(cur, path: str, rows: int, width: int) -> None:
    """Writes the vectors of `training_data`, in the order of its rows, as a matrix of
    `VECTOR_DTYPE` in NumPy's file format, a batch of rows at a time (a user without embeddings
    has NaN values)."""
    matrix = np.lib.format.open_memmap(path, mode="w+", dtype=VECTOR_DTYPE, shape=(rows, width))
    reader = cur.connection.cursor()
    try:
        position = 0
        stored = reader.execute("SELECT vector FROM training_data ORDER BY rowid")
        while True:
            batch = stored.fetchmany(max(1, (1 << 20) // max(width, 1)))
            if not batch:
                break
            for (vector,) in batch:
                check_vector(vector, width)
                matrix[position] = vector_of(vector, width)
                position += 1
        matrix.flush()
    finally:
        reader.close()
        del matrix


# The key in "scopes.json" of the digest of the ids uploaded for each audience (hexadecimal,
# the scored users' entries hold it under REQUEST_DIGEST): it keys the noise of every count of
# the audience's seed.
REQUESTS = "audience_type_requests"


def _audience_requests(cur, audience_types) -> Dict[str, str]:
    """The request digest of every audience type (by its text) that the overlap stored."""
    if not cur.execute("SELECT 1 FROM merged.sqlite_master WHERE name = ?", (REQUEST_TABLE,)).fetchone():
        return {}
    stored = dict(cur.execute(f"SELECT audience_type, digest FROM merged.{REQUEST_TABLE}").fetchall())
    return {text: stored[number].hex() for text, number in audience_types if number in stored}


def _seed_request(requests: Optional[Dict[str, str]], audience: str, seed_ids) -> bytes:
    """The request digest of an audience's seed: the digest of the ids uploaded for it, which
    the preparation hands on. Training data prepared elsewhere has none, and then the seed's
    own users stand for the request."""
    text = (requests or {}).get(audience)
    return bytes.fromhex(text) if text else ids_digest(seed_ids)


def scoring_noise(noise: privacy.FigureNoise, scopes_info: dict) -> privacy.FigureNoise:
    """The scoring's noise (its secret read before any work) keyed by the publisher's data that
    the training data were prepared from (their digests in "scopes.json"): the gates, the
    held-out users, every sample, split and seed of training and the quality's draws follow a
    refresh of the data, and stay the same for the same rows. Training data without them are
    refused."""
    return publisher_data.bound(noise, publisher_data.from_json(scopes_info, "training data"))


def read_training_data(path: str, column_names: List[str], embeddings_path: Optional[str] = None) -> pd.DataFrame:
    """A training file as a data frame with the columns' types; with `embeddings_path` (the
    scope's matrix of embeddings), the embedding columns ("e0", ...) are that matrix's and the
    training file holds the columns before them."""
    if embeddings_path is None:
        return _read_training_csv(path, column_names)
    matrix = np.load(embeddings_path, allow_pickle=False)
    width = matrix.shape[1] if matrix.ndim == 2 else -1
    names = column_names[len(column_names) - width:] if 0 < width <= len(column_names) else []
    if matrix.dtype != VECTOR_DTYPE or names != [f"e{i}" for i in range(width)]:
        raise MediaDcrError.from_safe("The training data's embeddings do not fit its columns")
    frame = _read_training_csv(path, column_names[:len(column_names) - width])
    if len(frame) != len(matrix):
        raise MediaDcrError.from_safe("The training data's embeddings do not fit its columns")
    return pd.concat([frame, pd.DataFrame(matrix, columns=names, copy=False)], axis=1)


def _read_training_csv(path: str, column_names: List[str]) -> pd.DataFrame:
    start = time.time()
    dtypes = {}
    for name in column_names:
        if name == "user_id":
            dtypes[name] = str
        elif name.startswith(_UINT8_PREFIXES):
            dtypes[name] = np.uint8
        else:
            dtypes[name] = np.float64
    if os.path.getsize(path) == 0:
        frame = pd.DataFrame({name: pd.Series(dtype=dtype) for name, dtype in dtypes.items()})
    else:
        frame = pd.read_csv(path, header=None, names=column_names, dtype=dtypes, keep_default_na=False, na_values=[""])
        frame["user_id"] = frame["user_id"].fillna("")
    logger.debug("Read training data from '%s' in %d seconds", path, int(time.time() - start))
    return frame


# ---------------------------------------------------------------------------
# Models


def _is_audience_column(name: str) -> bool:
    return name.startswith("at_")


def feature_columns(frame: pd.DataFrame) -> List[str]:
    """The model's inputs: every column but the user id, the audience flags,
    `matchable`, the mark of rows past the scopes' bound and the label."""
    return [c for c in frame.columns if c not in ("user_id", "matchable", PAST_BOUND, LABEL)
            and not _is_audience_column(c)]


def scale_up(input_df: pd.DataFrame, scale_factor: float, *, random_state: Optional[int] = None) -> pd.DataFrame:
    """`input_df` repeated by the whole part of the factor, followed by a sample without
    replacement for its fractional part, drawn with `random_state` (the scoring passes its
    keyed seed; None draws afresh)."""
    whole = int(scale_factor)
    extra = int(len(input_df) * (scale_factor - whole))
    parts = [input_df] * whole
    if extra > 0:
        parts.append(input_df.sample(n=extra, replace=False, random_state=random_state))
    if not parts:
        return input_df.iloc[0:0]
    return pd.concat(parts, ignore_index=True)


def _training_rows(input_df: pd.DataFrame, target_audience_column: str):
    """(the model's inputs with the audience's label and the user id, the inputs' names); the
    rows are None when the seed or the counterfactual has fewer than MIN_CLASS_SIZE users."""
    features = feature_columns(input_df)
    data = input_df[features].copy()
    data[LABEL] = (input_df[target_audience_column] == 1).astype(np.uint8).to_numpy()
    # The users of the rows, whose digests key the noise of the bound's counts (`seed_bound`).
    data["user_id"] = input_df["user_id"].to_numpy()
    s = int(data[LABEL].sum())
    c = len(data) - s
    # Whether the seed is large enough was decided on its noisy count (see `train_models`);
    # a class this small has nothing to learn from (or too few users for the splits). This
    # exact check decides alone only where a noisy count of 100 or more stood on an exact
    # count under MIN_CLASS_SIZE: noise of scale 5 adds 90 or more about once in 10^8 draws
    # (98 or more once in 10^9), so it tells nothing the noisy gate hides.
    if min(s, c) < MIN_CLASS_SIZE:
        return None, features
    return data, features


def _resampled(seed: pd.DataFrame, counterfactual: pd.DataFrame, draws: TrainingDraws) -> pd.DataFrame:
    """The training rows with the smaller class enlarged (at most tenfold) and a
    counterfactual of ten or more times the seed cut to ten times."""
    s, c = len(seed), len(counterfactual)
    if s >= c:
        enlarged = scale_up(counterfactual, min(s / c, MAX_SCALE_FACTOR), random_state=draws.seed("scale_up"))
        return pd.concat([enlarged, seed], ignore_index=True)
    ratio = c / s
    factor = min(ratio, MAX_SCALE_FACTOR)
    enlarged_seed = scale_up(seed, factor, random_state=draws.seed("scale_up"))
    if ratio >= MAX_SCALE_FACTOR:
        counterfactual = counterfactual.sample(n=int(factor * s), replace=False,
                                               random_state=draws.seed("counterfactual_sample"))
    return pd.concat([enlarged_seed, counterfactual], ignore_index=True)


def train_model(input_df: pd.DataFrame, target_audience_column: str, other_audience_columns, audience: str, scope: str,
                *, draws: Optional[TrainingDraws] = None):
    """A gradient-boosted tree model that scores membership of the audience, or None when
    the seed or the counterfactual has fewer than two users. Its random choices (the
    resampling and every row's weight) come from `draws` (the scoring's, keyed by the seed's
    upload, the publisher's data and the scope; keyed by the task's secret alone when not
    given)."""
    start = time.time()
    draws = draws or TrainingDraws.of_task(scope)
    input_df = learned_rows(input_df)
    data, features = _training_rows(input_df, target_audience_column)
    if data is None:
        return None
    training = _resampled(data[data[LABEL] == 1], data[data[LABEL] == 0], draws)
    # A logistic loss, as every lineage's boosted model: its scores stay within 0 and 1, where
    # what one seed's row still moves under the bound lies below the rank step.
    model = XGBRegressor(objective="reg:logistic", random_state=draws.seed("boosting"),
                         min_child_weight=seed_bound.LEAST_CHILD_WEIGHT, **model_noise.boosted_shape())
    weights = draws.row_weights(len(training))
    model.fit(training[features], training[LABEL], sample_weight=weights)
    # No node rests on fewer than SEED_SUPPORT distinct seed users (the seed rows before the
    # resampling repeats them, one a user), counted with noise drawn from the secret and the
    # seed's request key.
    seeds = input_df.loc[(input_df[target_audience_column] == 1).to_numpy()].drop_duplicates("user_id")
    seed_bound.bound_booster(model.get_booster(), seeds[features].to_numpy(dtype=np.float32),
                             training[features].to_numpy(dtype=np.float32), noise=seed_bound.SupportNoise.of(draws),
                             user_ids=training["user_id"].to_numpy(), weights=weights,
                             labels=training[LABEL].to_numpy())
    logger.debug("Model fitting finished in a total of %d seconds.", int(time.time() - start))
    return model


def train_models(scopes: Dict[str, dict], audience_types: List[str], output_dir: str, paths_to_be_deleted: List[str],
                 noise, requests: Optional[Dict[str, str]] = None):
    """(models by scope and audience text, scoring rows by scope). A scope learns an audience
    when the noisy counts of its seed and of its other matchable users reach the minimums
    (`noise`, the computation's, keyed by the publisher's data it reads). The training files
    read are listed in `paths_to_be_deleted`."""
    paths_to_be_deleted.extend(os.path.join(output_dir, info[key]) for info in scopes.values()
                               for key in ("file", EMBEDDINGS_FILE) if info.get(key))
    return _train_models(scopes, audience_types, output_dir, noise, requests)


def _embeddings_path(training_data_dir: str, info: dict) -> Optional[str]:
    """The path of a scope's matrix of embeddings, or None where the training file holds them
    (or there are none). Only a plain file name of the training folder is taken."""
    name = info.get(EMBEDDINGS_FILE)
    if name is None:
        return None
    if not isinstance(name, str) or os.path.basename(name) != name or name in ("", ".", ".."):
        raise MediaDcrError.from_safe("The training data name an embeddings file outside their folder")
    return os.path.join(training_data_dir, name)


def _scoring_rows(frame: pd.DataFrame) -> pd.DataFrame:
    """The rows of a scope that its models score: every relevant user, without the flag of
    whether the user is matchable."""
    return frame.drop(columns=["matchable"])


def _train_models(scopes: Dict[str, dict], audience_types: List[str], training_data_dir: str, noise,
                  requests: Optional[Dict[str, str]]):
    data_by_scope: Dict[str, pd.DataFrame] = {}
    matchable_rows: Dict[str, np.ndarray] = {}
    for scope, info in scopes.items():
        frame = read_training_data(os.path.join(training_data_dir, info["file"]), info["columns"],
                                   _embeddings_path(training_data_dir, info))
        data_by_scope[scope] = _scoring_rows(frame)
        matchable_rows[scope] = (frame["matchable"] == 1).to_numpy()
    seeds = {audience: _audience_request(requests, audience, scopes, data_by_scope) for audience in audience_types}
    matchable_by_scope = {scope: data_by_scope[scope][matchable_rows[scope]].drop(columns=["matchable"], errors="ignore")
                          for scope in scopes}
    dropped = {audience: seed_rows_past_bound(scopes, matchable_by_scope, audience, noise.secret)
               for audience in audience_types}
    fitted: Dict[str, Dict[str, object]] = {}
    for scope, info in scopes.items():
        logger.debug("Starting model training for scope '%s'", scope)
        matchable = matchable_by_scope[scope]
        columns = info["audience_type_columns"]
        fitted[scope] = {}
        counts = MemberCounts(noise, matchable["user_id"])
        for audience in audience_types:
            logger.debug("Starting model training for scope '%s' and audience '%s'", scope, audience)
            target = columns[audience]
            others = [column for name, column in columns.items() if name != audience]
            # A seed user's rows past the bound on its scopes are neither gated nor learned from.
            gated, gated_counts, trained = matchable, counts, matchable
            past = dropped[audience].get(scope)
            if past is not None:
                gated = matchable[~past]
                gated_counts = MemberCounts(noise, gated["user_id"])
                trained = matchable.assign(**{PAST_BOUND: past})
            seed_mask = (gated[target] == 1).to_numpy()
            request = seeds[audience]
            admitted = scope_admits(gated_counts, seed_mask, MIN_SEED_SIZE, MIN_COUNTERFACTUAL_SIZE, audience, scope,
                                    request, counts.members())
            draws = TrainingDraws(noise.secret, request, scope)
            fitted[scope][audience] = (train_model(trained, target, others, audience, scope, draws=draws)
                                       if admitted else None)
    return fitted, data_by_scope


def seed_rows_past_bound(scopes: Dict[str, dict], matchable_by_scope: Dict[str, pd.DataFrame], audience: str,
                         secret: bytes) -> Dict[str, np.ndarray]:
    """Per scope that loses any, the mask of its matchable rows of seed users of `audience`
    past the bound of `privacy.SCOPES_PER_SEED` scopes a seed (`privacy.kept_seed_scopes`):
    those rows stay out of the audience's gate and training in that scope (marked PAST_BOUND in
    the rows a model is given; its users are still scored, and where a model holds users out
    they are judged in the scopes `privacy.judged_past_bound` chooses, which are these), so one
    upload's models rest on a bounded number of scopes of each seed."""
    seed_rows = {scope: np.flatnonzero((frame[scopes[scope]["audience_type_columns"][audience]] == 1).to_numpy())
                 for scope, frame in matchable_by_scope.items()}
    return masks_past_bound(matchable_by_scope, seed_rows, privacy.seeds_past_bound, secret)


def masks_past_bound(frames: Dict[str, pd.DataFrame], rows: Dict[str, np.ndarray], choose, secret: bytes
                     ) -> Dict[str, np.ndarray]:
    """Per scope that loses any, the mask over the rows of `frames[scope]` of those among its
    rows `rows[scope]` (positions) whose users `choose` (`privacy.seeds_past_bound` or
    `privacy.judged_past_bound`) leaves out there, given the users' ids and `secret`."""
    past = choose({scope: frames[scope]["user_id"].to_numpy(dtype=object)[at] for scope, at in rows.items()}, secret)
    masks = {}
    for scope, dropped in past.items():
        masks[scope] = np.zeros(len(frames[scope]), dtype=bool)
        masks[scope][rows[scope][dropped]] = True
    return masks


def _audience_request(requests: Optional[Dict[str, str]], audience: str, scopes: Dict[str, dict],
                      data_by_scope: Dict[str, pd.DataFrame]) -> bytes:
    """The request digest of an audience's seed, one for every scope of it (`_seed_request`);
    without a digest handed on, the seed users of every scope together stand for it."""
    if (requests or {}).get(audience):
        return _seed_request(requests, audience, ())
    seeds = [frame.loc[frame[scopes[scope]["audience_type_columns"][audience]] == 1, "user_id"]
             for scope, frame in data_by_scope.items()]
    return _seed_request(requests, audience, pd.concat(seeds) if seeds else ())


def create_proportual_merge(streams: Sequence[Iterable], weights: Sequence[float], n_obs: Optional[int] = None) -> Iterator:
    """Interleaves the streams by weight: the stream with the least progress
    (earliest on a tie) gives its next item and advances by 1 / weight."""
    streams = [list(stream) for stream in streams]
    if n_obs is None:
        n_obs = sum(len(stream) for stream in streams)
    positions = [0] * len(streams)
    heap = [(0.0, i) for i, weight in enumerate(weights) if weight > 0]
    heapq.heapify(heap)
    emitted = 0
    while emitted < n_obs and heap:
        progress, i = heap[0]
        if positions[i] >= len(streams[i]):
            heapq.heappop(heap)
            continue
        yield streams[i][positions[i]]
        positions[i] += 1
        emitted += 1
        heapq.heapreplace(heap, (progress + 1.0 / weights[i], i))


def _scores(model, frame: pd.DataFrame) -> np.ndarray:
    """The model's scores of a scope's rows (higher: more alike the seed)."""
    return model.predict(frame[feature_columns(frame)])


# The purpose of the keyed order in which an audience's rankings (its lists, and in the computes
# its curves) take users of equal score.
RANKING = "audience"


def _ranking_secret(noise: Optional[privacy.FigureNoise]) -> bytes:
    """The secret the rankings' tie orders are keyed with: the scoring's, bound to the
    publisher's data it reads, or the task's alone for a ranking outside a room's scoring."""
    return noise.secret if noise is not None else privacy.read_secret()


def _scope_rankings(scopes, fitted, audience: str, data_by_scope, secret: bytes, request: bytes):
    """Per scope whose model learnt the audience: (scope, its entry, the model, the scope's
    weight in the merge, its rows, their scores, the rows' order from the best score on). Users
    of equal score are ranked in the keyed order of `privacy.rank_users` (the secret, the
    audience's request digest, the scope): a list cut inside a block of tied users takes a part
    of it drawn afresh for every upload, never the first rows of the training file."""
    for scope, info in scopes.items():
        model = fitted.get(scope, {}).get(audience)
        if model is None:
            logger.warning(
                f"Did not score scope: '{strict_input.shown(scope)}' in audience type: '{strict_input.shown(audience)}'. This is usually because there "
                "were not enough users matched in this scope to train an audience."
            )
            continue
        weight = _merge_weight(scopes, info)
        frame = data_by_scope[scope]
        scores = _scores(model, frame)
        order = privacy.rank_users(scores, frame["user_id"], secret, request, scope, RANKING)
        yield scope, info, model, weight, frame, scores, order


def _merge_weight(scopes: Dict[str, dict], info: dict) -> float:
    """A scope's weight in the merge of the scopes' rankings: its relevant users, the
    publisher's own count, which no upload moves (1 where there is one scope). Every type's
    lists and after-merge quality follow the weights; they took the scope's users in any type of
    the upload as well, so one id added to another type moved them by a half exactly where the
    publisher held it, and this type's lists and figures with them."""
    return info["prematch_count"] if len(scopes) > 1 else 1


def _merged_users(streams, weights, target: int) -> List[str]:
    """The first `target` distinct users of the scopes' rankings merged by weight."""
    users, seen = [], set()
    for user in create_proportual_merge(streams, weights):
        if user not in seen:
            seen.add(user)
            users.append(user)
            if len(users) == target:
                break
    return users


def _write_scored_audience(output_dir: str, number: int, audience: str, users: List[str], model_name,
                           total_num_users_across_scopes: int) -> dict:
    """Writes the scored-users file of the audience; returns its entry of "scored_users.json"."""
    file_name = f"scored-users_audience-{number}.csv"
    _write_users(os.path.join(output_dir, file_name), users)
    return {
        "path": file_name,
        "audience_type": audience,
        "model_name": model_name,
        "num_users": len(users),
        "publisher_population_size": total_num_users_across_scopes,
    }


def predict_audience_types_and_merge_scopes(scopes, models, audience_types, total_num_users_across_scopes, output_dir,
                                            data_by_scope, noise: Optional[privacy.FigureNoise] = None,
                                            requests: Optional[Dict[str, str]] = None):
    """Writes one scored-users file per audience type; returns the entries of
    "scored_users.json". Ties are drawn from `noise`'s secret (the scoring's; the task's when
    not given) and each audience's request digest (`requests`, see `_audience_request`)."""
    target = int(TOP_X_RATIO * total_num_users_across_scopes)
    secret = _ranking_secret(noise)
    entries = []
    for a, audience in enumerate(audience_types):
        streams, weights = [], []
        request = _audience_request(requests, audience, scopes, data_by_scope)
        for _, _, _, weight, frame, _, order in _scope_rankings(scopes, models, audience, data_by_scope, secret,
                                                                request):
            streams.append(frame["user_id"].to_numpy()[order][:target].tolist())
            weights.append(weight)
        users = _merged_users(streams, weights, target)
        entries.append(_write_scored_audience(output_dir, a, audience, users, MODEL_NAME, total_num_users_across_scopes))
    return entries


def _write_scored_users(output_dir: str, entries: List[dict], requests: Dict[str, str]) -> None:
    """Writes "scored_users.json": the entries, each with its seed's request digest."""
    for entry in entries:
        if requests.get(entry["audience_type"]):
            entry[REQUEST_DIGEST] = requests[entry["audience_type"]]
    result_path = os.path.join(output_dir, SCORED_USERS_FILE)
    _write_json(result_path, {"scored_users": entries}, indent=2)
    logger.debug("Stored information about scored users to: '%s'", result_path)


def score_users(
    db_path: str,
    output_dir: str,
    segments_path: str,
    merged_db_path: str,
    relevant_users_path: str,
    matching_db_path: str,
    demographics_path: Optional[str] = None,
    embeddings_path: Optional[str] = None,
) -> None:
    """Scores every audience type: "scored_users.json" and the scored-users files. A scoring
    that fails leaves neither its scratch database nor the training data (the users' audience
    flags) behind."""
    # The secret is read before any work: without it nothing is computed.
    noise = privacy.FigureNoise(scale=NOISE_SCALE)
    scopes_path = os.path.join(output_dir, SCOPES_FILE)
    with fail_closed([db_path, scopes_path]) as written:
        cur, connection = db.create_cursor(db_path, output_dir)
        try:
            audience_types = _prepare_training_data(
                cur, db_path, segments_path, merged_db_path, relevant_users_path, matching_db_path, output_dir,
                demographics_path, embeddings_path, written)
        finally:
            connection.close()
        with open(scopes_path) as f:
            scopes_info = json.load(f)
        noise = scoring_noise(noise, scopes_info)
        paths_to_be_deleted = [scopes_path]
        texts = [text for text, _ in audience_types]
        requests = scopes_info.get(REQUESTS, {})
        fitted, data_by_scope = train_models(scopes_info["scopes"], texts, output_dir, paths_to_be_deleted, noise,
                                             requests)
        entries = predict_audience_types_and_merge_scopes(
            scopes_info["scopes"], fitted, texts, scopes_info["total_num_users_across_scopes"], output_dir,
            data_by_scope, noise, requests
        )
        _write_scored_users(output_dir, entries, requests)
    for path in paths_to_be_deleted:
        logger.debug("Deleting file: '%s'", path)
        os.remove(path)


# ---------------------------------------------------------------------------
# Audience sizes


_reach_sizes = offer.reach_sizes


def compute_audience_sizes(output_dir: str, scored_users_dir: str) -> None:
    """Writes "audience_sizes.json": the size of each audience type at every reach."""
    sizes = [
        {"audience_type": entry["audience_type"], "reach": reach, "size": size}
        for entry in _scored_users(scored_users_dir)
        for reach, size in _reach_sizes(entry)
    ]
    _write_json(os.path.join(output_dir, AUDIENCE_SIZES_FILE), {"audience_sizes": sizes})

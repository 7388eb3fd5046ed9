"""Lookalike modelling: training data per scope, one classifier per (scope, audience type),
scores for every publisher user, and the model-quality report.

The seed audience of an audience type is the set of publisher users matched to it; the
counterfactual is the other matchable users. Whether a scope's seed and counterfactual are
large enough to learn from is decided on noisy counts ("lookalike.scope_seed", keyed by the
type's request key and the scope, and the scope's users drawn once for the publisher's data
less it), never the exact ones. Every random choice of training and evaluation (the balancing samples, the
nearest-neighbour sample, the library seed, the rows' weights, the held-out fold, the order of
users with equal scores) is drawn from the task's secret and the type's request key (the
digest of the ids uploaded for it, not its name), and every draw from the digests of the
publisher's datasets the training data were built from, so an exact re-upload over the same
data, under any name, reproduces every figure and list, while an upload that adds one id,
matched or not, or a refresh of the publisher's data trains afresh. Several model kinds can be trained side by side. The audience's model learns from every matchable user; when an
evaluation is asked for, about a fifth of the matchable users, chosen by a hash of the user id
keyed with the task's secret and the type's request key (alike in every scope), is held out of
a second, evaluation model, whose merged scores of them and their labels give the model
quality and are kept for the quality of the audiences that can be activated. A run that only
evaluates (no scored users kept) trains only the evaluation models. The model quality is kept
as it is published: its rates rounded, its counts noised for the type's key and hidden below
the minimum, and all of it withheld unless the noisy counts of the held-out seed users and of
the other held-out users both reach the minimum.
"""
import json
import os
import sqlite3
from enum import Enum
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from .db import (GroupDigest, attach, create_cursor, execute, publisher_data_entry, publisher_data_from_entry,
                 published_count, read_publisher_data, read_uploads, type_key, upload_entry, upload_from_entry,
                 with_data)
from .error import MediaDcrError
from .helper import predict_scores
from .ingest import EMBEDDING_WIDTH_TABLE, embedding_matrix, embedding_names
from .learning_sample import KNN_SAMPLE_SIZE, knn_training_sample, sample_size  # noqa: F401
from .logger import get_logger
from .model_quality import (ModelEvaluationConfig, calculate_quality_for_model, embedding_columns, held_out_rows,
                            held_out_users, split_held_out)
from .config import hides_absolute_values
from . import model_noise, neighbour_regions, privacy, seed_bound
from .privacy import (PAST_BOUND, FigureNoise, RequestKey, learned_rows, published_scores, ranked_order,
                      row_weights, tie_order, training_rng)
from .sql import identifier
from .quality_figures import (HELD_OUT_OTHERS, HELD_OUT_OTHERS_DRAWS, SCORED_COUNT, TOP_COUNT, model_quality_report,
                              published_evaluation, published_held_out_size, published_quality_count, quality_hidden,
                              quality_shown, rate_step)
from .class_balance import MAX_SCALE, balance, scale_up  # noqa: F401
from .cores import boosting_threads
from .node_failures import fail_closed
from .timing import timed, with_timer_report

NO_SCOPE = "NO_SCOPE"
MISSING = "N/A"
# The noisy count of a scope's seed users, and of its other matchable users, from which the
# scope learns a model of the type.
MIN_CLASS_ROWS = 100
SCOPE_SEED_FIGURE = "lookalike.scope_seed"
# The published size of a seed audience and its minimum: a type is offered, and its model
# quality published, only when the seed's noisy size reaches it.
SEED_FIGURE = "seed_audience_size"
MIN_PUBLISHED_SIZE = 150


class ModelType(str, Enum):
    XGB = "XGB"
    LOGIT = "LOGIT"
    KNN = "KNN"


def make_model(model_type: ModelType, num_rows: int, seed: int = 0):
    """A fresh classifier of the given kind (gradient-boosted trees of depth
    `seed_bound.BOOSTED_DEPTH`, or of the shape their values' noise needs where it is drawn,
    `model_noise.boosted_shape`, with no least child weight, `seed_bound.LEAST_CHILD_WEIGHT`,
    and the library's other defaults); `seed` seeds the library's own draws."""
    if model_type == ModelType.XGB:
        from xgboost import XGBClassifier

        # The model is the same on any number of threads (`strict_input.BOOSTING_THREADS`).
        return XGBClassifier(random_state=seed, n_jobs=boosting_threads(), min_child_weight=seed_bound.LEAST_CHILD_WEIGHT,
                             **model_noise.boosted_shape(max_depth=seed_bound.BOOSTED_DEPTH))
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    if model_type == ModelType.LOGIT:
        from sklearn.linear_model import LogisticRegression

        return make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000, random_state=seed))
    # Scored from noisy counts over label-free regions (`neighbour_regions`).
    return make_pipeline(StandardScaler(), neighbour_regions.SeedNeighbours())


# ---------------------------------------------------------------- training data

def _read_frame(cursor: sqlite3.Cursor, query: str, args: Sequence = ()) -> pd.DataFrame:
    cursor = execute(cursor, query, args)
    return pd.DataFrame(cursor.fetchall(), columns=[d[0] for d in cursor.description])


def _one_hot(frame: pd.DataFrame, value_column: str, texts: Dict[int, str], prefix: str) -> pd.DataFrame:
    """One 0/1 column per text other than N/A, numbered in text order, indexed by user."""
    ordered = sorted(t for t in set(texts.values()) if t != MISSING)
    number = {text: i for i, text in enumerate(ordered)}
    columns = [f"{prefix}{i}" for i in range(len(ordered))]
    codes = frame[value_column].map(lambda v: number.get(texts.get(v, MISSING)))
    present = frame.assign(column=codes).dropna(subset=["column", "user_id"])
    # One row per user in id order, set where the user holds the text: a scatter into a
    # zeroed matrix, linear in the rows (counting them per cell would aggregate each cell in
    # Python).
    rows, users = pd.factorize(present["user_id"], sort=True)
    matrix = np.zeros((len(users), len(columns)), dtype="int8")
    matrix[rows, present["column"].to_numpy(dtype=np.int64)] = 1
    return pd.DataFrame(matrix, index=pd.Index(users, name="user_id"), columns=columns)


def _embedding_width(cursor: sqlite3.Cursor) -> int:
    """The values a user of the embeddings attached as "embeddings" (`ingest.ingest_embeddings`)."""
    row = execute(cursor, f"SELECT num_values FROM embeddings.{identifier(EMBEDDING_WIDTH_TABLE)}").fetchone()
    return int(row[0])


def _scope_embeddings(cursor: sqlite3.Cursor, scope: str, width: int) -> pd.DataFrame:
    """The embedding values of the scope's users, one column a value (e0, e1, ...), indexed by
    user, the first row of a user kept; a missing value is 0.0. The rows are read one at a time
    into the matrix, so that the scope's values are held once."""
    rows = execute(cursor, "SELECT COUNT(*) FROM embeddings.embeddings WHERE scope = ?", (scope,)).fetchone()[0]
    users: List[str] = []

    def first_of_each_user():
        for user, vector in execute(cursor, "SELECT user_id, vector FROM embeddings.embeddings WHERE scope = ? "
                                            "ORDER BY user_id, rowid", (scope,)):
            if not users or users[-1] != user:
                users.append(user)
                yield vector

    matrix = embedding_matrix(first_of_each_user(), rows, width)
    return pd.DataFrame(matrix, index=pd.Index(users, name="user_id"), columns=embedding_names(width), copy=False)


def _exists(path: Optional[str]) -> bool:
    return path is not None and os.path.exists(path)


@with_timer_report
@timed("prepare_training_data")
def prepare_training_data(db_path: str, segments_file: Optional[str], merged_db_path: str, relevant_users_path: str,
                          matching_db_path: str, output_dir: str, demographics_file: Optional[str] = None,
                          embeddings_file: Optional[str] = None, timer_ref=None) -> None:
    """Writes one training table per scope and "scopes.json", which also names the digests of the
    publisher's datasets the tables were built from (every draw of the scoring is keyed by
    them); a failure leaves none of them."""
    if os.path.exists(db_path):
        os.remove(db_path)
    with fail_closed([db_path]) as written:
        cursor, connection = create_cursor(db_path, output_dir)
        try:
            scopes_json = _training_data(cursor, segments_file, relevant_users_path, merged_db_path, matching_db_path,
                                         output_dir, demographics_file, embeddings_file, written)
        finally:
            connection.close()
        written.append(os.path.join(output_dir, "scopes.json"))
        with open(written[-1], "w") as scopes_file:
            json.dump(scopes_json, scopes_file, indent=2)
    get_logger().info("Training data written for %d scopes and %d audience types", len(scopes_json["scopes"]),
                      len(scopes_json["audience_type_columns"]))


def _training_data(cursor, segments_file: Optional[str], relevant_users_path: str, merged_db_path: str,
                   matching_db_path: str, output_dir: str, demographics_file: Optional[str],
                   embeddings_file: Optional[str], written: List[str]) -> Dict[str, Any]:
    attach(cursor, relevant_users_path, "relevant")
    attach(cursor, merged_db_path, "overlap")
    attach(cursor, matching_db_path, "matching")
    schemas = ["relevant", "overlap", "matching"]
    with_embeddings = _exists(embeddings_file)
    relevant = _read_frame(cursor, "SELECT user_id FROM relevant.relevant_publisher_user_ids ORDER BY user_id")
    matchable = set(_read_frame(cursor, "SELECT DISTINCT user_id FROM matching.publisher")["user_id"])
    types = _read_frame(cursor, "SELECT rowid AS number, audience_type FROM overlap.audience_type_map "
                                "WHERE audience_type <> ? ORDER BY audience_type", (MISSING,))
    at_columns = [f"at_{int(n)}" for n in types["number"]]
    uploads = read_uploads(cursor, "overlap")
    matched = _read_frame(cursor, "SELECT user_id, audience_type FROM overlap.matched")
    audience_hot = _one_hot(matched, "audience_type", dict(zip(types["number"], types["audience_type"])), "at_")
    audience_hot.columns = [at_columns[int(c[3:])] for c in audience_hot.columns]

    feature_parts: List[pd.DataFrame] = []
    if with_embeddings:
        attach(cursor, embeddings_file, "embeddings")
        schemas.append("embeddings")
        width = _embedding_width(cursor)
        scopes = list(_read_frame(cursor, "SELECT DISTINCT scope FROM relevant.relevant_publisher_user_ids_by_scope "
                                          "ORDER BY scope")["scope"])
    else:
        scopes = [NO_SCOPE]
        if _exists(segments_file):
            attach(cursor, segments_file, "segments")
            schemas.append("segments")
            seg_texts = dict(execute(cursor, "SELECT rowid, segment FROM segments.segment_map").fetchall())
            segments = _read_frame(cursor, "SELECT user_id, segment FROM segments.segments")
            feature_parts.append(_one_hot(segments, "segment", seg_texts, "s_"))
        if _exists(demographics_file):
            attach(cursor, demographics_file, "demographics")
            schemas.append("demographics")
            demographics = _read_frame(cursor, "SELECT user_id, age, gender FROM demographics.demographics")
            for column in ("age", "gender"):
                texts = dict(execute(cursor, f"SELECT rowid, {column} FROM demographics.{column}_map").fetchall())
                feature_parts.append(_one_hot(demographics, column, texts, column + "_"))
    data = {}
    for schema in schemas:
        data.update(read_publisher_data(cursor, schema))

    scopes_json: Dict[str, Any] = {"scopes": {}}
    for index, scope in enumerate(scopes):
        if with_embeddings:
            users = _read_frame(cursor, "SELECT user_id FROM relevant.relevant_publisher_user_ids_by_scope "
                                        "WHERE scope = ? ORDER BY user_id", (scope,))
            parts = [_scope_embeddings(cursor, scope, width)]
        else:
            users = relevant
            parts = feature_parts
        table = users.set_index("user_id")
        table.insert(0, "matchable", table.index.isin(matchable).astype("int8"))
        table = table.join(audience_hot.reindex(columns=at_columns, fill_value=0), how="left")
        for part in parts:
            table = table.join(part, how="left")
        table = table.fillna(0)
        for column in table.columns:
            if not column.startswith("e"):
                table[column] = table[column].astype("int8")
        file_name = f"training_data_scope_{index}.csv"
        written.append(os.path.join(output_dir, file_name))
        table.reset_index().to_csv(written[-1], header=False, index=False)
        scopes_json["scopes"][scope] = {
            "file": file_name,
            "columns": ["user_id"] + list(table.columns),
            "audience_type_columns": dict(zip(types["audience_type"], at_columns)),
        }
    return {"total_num_users_across_scopes": len(relevant), **scopes_json, "audience_type_columns": [
        {"full_name": text, "one_hot_column": column, "number": int(number),
         "upload": upload_entry(uploads.get(int(number), GroupDigest(0, 0)))}
        for text, column, number in zip(types["audience_type"], at_columns, types["number"])],
        "publisher_data": publisher_data_entry(data)}


# ---------------------------------------------------------------- balancing and training

def _read_scope(directory: str, entry: Dict[str, Any]) -> pd.DataFrame:
    columns = entry["columns"]
    embedded = set(embedding_columns(columns))
    types = {c: ("float64" if c in embedded else ("str" if c == "user_id" else "int8")) for c in columns}
    path = os.path.join(directory, entry["file"])
    if os.path.getsize(path) == 0:
        return pd.DataFrame({c: pd.Series(dtype=t) for c, t in types.items()})
    return pd.read_csv(path, header=None, names=columns, dtype=types, keep_default_na=False)


def _feature_columns(columns: Sequence[str]) -> List[str]:
    return [c for c in columns if c not in ("user_id", "matchable", PAST_BOUND) and not c.startswith("at_")]


def training_rows(frame: pd.DataFrame, label: str, model_type: ModelType,
                  rng: np.random.Generator) -> Optional[pd.DataFrame]:
    """The balanced rows a model learns from, or None when either class is empty. A
    nearest-neighbour model learns from the class-stratified sample of them that
    `knn_training_sample` draws, so each user's score searches a set of bounded size."""
    frame = learned_rows(frame)
    balanced = balance(frame[frame[label] == 1], frame[frame[label] == 0], rng)
    if balanced is None:
        return None
    if model_type == ModelType.KNN:
        # One row a user: the bound counts users, not the rows the balancing repeats.
        return knn_training_sample(balanced, rng).drop_duplicates("user_id")
    return pd.concat(balanced)


def fit_model(frame: pd.DataFrame, label: str, features: List[str], model_type: ModelType,
              rng: np.random.Generator, support: seed_bound.SupportNoise, regions: Optional[np.ndarray] = None):
    """(model, the ids of the rows it learned from) or None when a class is empty. Every draw
    (the balancing and nearest-neighbour samples, the library's seed, the rows' weights) comes
    from `rng`, the noise of the bound's counts of seeds from `support`. A nearest-neighbour
    model's regions are fitted on `regions` (`neighbour_regions.region_rows` of the scope's users; of the users
    of `frame` where not given), never on the rows the balancing chose by their labels."""
    rows = training_rows(frame, label, model_type, rng)
    if rows is None:
        return None
    model = make_model(model_type, len(rows), int(rng.integers(0, 2 ** 31)))
    x, y = rows[features].to_numpy(dtype=float), rows[label].to_numpy()
    if model_type == ModelType.KNN:
        # Its neighbours count alike; its sample is its draw.
        if regions is None:
            regions = neighbour_regions.region_rows(frame, frame["user_id"], support, features, floats=True)
        neighbour_regions.fit_with_regions(model, x, y, rows["user_id"].to_numpy(), support, regions)
    else:
        weights = row_weights(rng, len(rows))
        model.fit(x, y, **{("sample_weight" if model_type == ModelType.XGB else
                            "logisticregression__sample_weight"): weights})
        bound_model(model, model_type, x, y, rows["user_id"].to_numpy(), weights, support)
    return model, rows["user_id"]


def bound_model(model, model_type: ModelType, x: np.ndarray, y: np.ndarray, user_ids: np.ndarray,
                weights: np.ndarray, support: seed_bound.SupportNoise) -> None:
    """Bounds a fitted boosted or linear model by the distinct seed users among its training
    rows `x` (labels `y`, weights `weights`, users `user_ids`; `seed_bound`: no leaf or
    coefficient rests on fewer than SEED_SUPPORT of them, counted with the noise `support`)."""
    seeds = seed_bound.distinct_seed_rows(x, y, user_ids)
    if model_type == ModelType.XGB:
        seed_bound.bound_booster(model.get_booster(), seeds, x, noise=support, user_ids=user_ids, weights=weights,
                                 labels=y)
    elif model_type == ModelType.LOGIT:
        seed_bound.bound_linear(model, seeds, x, weights=weights, labels=y, noise=support, user_ids=user_ids)


def scope_admits(matchable: pd.DataFrame, label: str, noise: FigureNoise, key, scope: str, users: int) -> bool:
    """Whether a scope's matchable users (those a gate counts) hold enough seed users and enough
    other users to learn the type from, decided on noisy counts: the seed's keyed by the type's
    request key and the scope, the other users' the scope's `users` (all its matchable users,
    seeds past the bound included) drawn once for the publisher's data less the seed's
    (`privacy.noisy_others`). `users` is the same for every type: a count of the gated users
    (fewer where a type's seeds pass the bound) would read one draw for different figures.
    Which scopes get a model, and so which users are scored, tells nothing exact about the seed.
    A class nobody is in never passes."""
    seeds = noise.count(SCOPE_SEED_FIGURE, RequestKey(key, "scope", scope), int((matchable[label] == 1).sum()))
    others = privacy.noisy_others(noise, privacy.SCOPE_USERS_FIGURE, users, seeds, "scope", scope)
    return privacy.shown(seeds, MIN_CLASS_ROWS) and privacy.shown(others, MIN_CLASS_ROWS)


def fold_key(secret: bytes, key) -> bytes:
    """The key of the held-out fold of an audience type's users: a draw from the task's secret
    and the type's request key, so an upload that adds one id, matched or not, holds out
    afresh, and its evaluation differs by the spread of the users held out."""
    return training_rng(secret, key, "held_out").bytes(32)


def held_out_folds(secret: bytes, key) -> Tuple[bytes, bytes]:
    """The keys of an audience type's held-out rows (`model_quality.held_out_rows`): its seeds'
    fold (`fold_key`, per upload) and the fold of every type's other users (the secret alone)."""
    return fold_key(secret, key), privacy.others_fold_key(secret)


def train_scope_model(frame: pd.DataFrame, label: str, features: List[str], model_type: ModelType,
                      rngs: Tuple[np.random.Generator, np.random.Generator], hold_out: bool, audience: bool = True,
                      folds: Optional[Tuple[bytes, bytes]] = None, *, support: seed_bound.SupportNoise):
    """(audience model or None, evaluation model or None, held-out rows, ids of the rows the
    evaluation model learned from) for one scope and audience type that `scope_admits`, or None
    when a class of its matchable users is empty. The audience model (trained only when
    `audience` is set) learns from every matchable user, so evaluating never takes users away
    from it; when evaluating, a separate model learns from all but the held-out users and only
    it scores them (no evaluation in the scope when a class is empty without them). Each model
    draws from its own generator, so the evaluation is the same whether or not the audience
    model is trained. `folds` keys the held-out rows (`held_out_folds`); `support` draws the noise of
    the bound's counts of seeds (`seed_bound.SupportNoise`)."""
    matchable, _ = split_held_out(frame, False)
    kept = learned_rows(matchable)
    if not (kept[label] == 1).any() or not (kept[label] == 0).any():
        return None
    # Both models' regions are fitted on one keyed sample of every user of the scope: the rows
    # each learns from were chosen by the labels (the seeds past the bound, the held-out seeds,
    # the balancing).
    regions = (neighbour_regions.region_rows(frame, frame["user_id"], support, features, floats=True)
               if model_type == ModelType.KNN else None)
    model = fit_model(matchable, label, features, model_type, rngs[0], support, regions)[0] if audience else None
    evaluator, test, learned = None, matchable.iloc[:0], matchable["user_id"].iloc[:0]
    if hold_out:
        train, test = split_held_out(frame, True, label, folds)
        fitted = fit_model(train, label, features, model_type, rngs[1], support, regions)
        if fitted is None:
            test = test.iloc[:0]
        else:
            evaluator, learned = fitted
    return model, evaluator, test, learned


def _score(model, frame: pd.DataFrame, features: List[str], model_type: ModelType) -> np.ndarray:
    if len(frame) == 0:
        return np.zeros(0)
    return predict_scores(model, frame[features].to_numpy(dtype=float), distinct_rows=model_type == ModelType.KNN)


def _scored_part(frame: pd.DataFrame, scores: np.ndarray, label: str, features: List[str]) -> pd.DataFrame:
    """User, score and label of each row, with the embedding values among `features` (which
    only the evaluations of held-out users read)."""
    part = pd.DataFrame({"user_id": frame["user_id"].to_numpy(), "score": scores, "in_overlap": frame[label].to_numpy()})
    embedded = embedding_columns(features)
    if not embedded:
        return part
    # The values join as one block: set a column at a time, each insertion copied the frame's
    # list of columns, work that grew with the square of the values a user holds.
    values = pd.DataFrame(frame[embedded].to_numpy(), columns=embedded, index=part.index)
    return pd.concat([part, values], axis=1)


def merge_scopes(parts: List[pd.DataFrame], order: Tuple[bytes, Any, Tuple]) -> pd.DataFrame:
    """One row per user, with their best score across scopes (at the step rankings read,
    `privacy.published_scores`) and whether they are a seed user in any scope, best first;
    users of equal scores in the keyed order of `tie_order` (`order` holds its secret, key and
    parts)."""
    merged = pd.concat(parts, ignore_index=True)
    in_overlap = merged.groupby("user_id")["in_overlap"].max()
    secret, key, order_parts = order
    merged = merged.iloc[ranked_order(merged["score"], tie_order(merged["user_id"], secret, key, *order_parts))]
    merged = merged.drop_duplicates("user_id", keep="first").reset_index(drop=True)
    # The lists and the figures of the held-out users read the scores their order reads.
    merged["score"] = published_scores(merged["score"].to_numpy(dtype=float))
    merged["in_overlap"] = merged["user_id"].map(in_overlap).astype(int)
    return merged


def _evaluate(y_true: np.ndarray, scores: np.ndarray, evaluations: Sequence[Any], x: np.ndarray,
              noise: FigureNoise, key, ties: np.ndarray, others: Tuple[int, int]) -> List[Tuple[str, Dict[str, Any]]]:
    """The evaluations of held-out users as published: users of equal score ranked by the drawn
    keys `ties`, rates rounded to the step the noisy held-out counts admit (`rate_step`), a curve
    at its fixed grid; each result's data is null unless the noisy count of the held-out seed
    users, drawn for `key`, and that of the other held-out users (`others`: the noisy count and
    the draws it sums, `HeldOutUsers`) both reach the minimum."""
    positives = int(np.sum(y_true))
    shown = quality_shown(noise, key, positives, others[0])
    step = rate_step(noise, key, positives, *others) if shown else None
    return [(name, {**result, "data": published_evaluation(result["data"], noise, step=step) if shown else None})
            for name, result in calculate_quality_for_model(y_true, scores, evaluations, x, ties)]


def seed_scopes_bounded(frames: Dict[str, pd.DataFrame], label: str, secret: bytes) -> Dict[str, pd.DataFrame]:
    """The scopes' frames with each seed user of `label` learned from in at most
    `privacy.SCOPES_PER_SEED` of them, chosen by `privacy.kept_seed_scopes`: its rows of the
    other scopes are marked PAST_BOUND, so they stay out of the type's gates and training there.
    They are still scored there; held out, a user is judged in the per-scope figures of the
    scopes of `HeldOutUsers`, seeds and others alike, which for a seed are the scopes it
    trains in, and after the merge by its best score over them all. A frame that loses no row is the one
    given; so is the whole mapping when none does."""
    rows = {scope: np.flatnonzero(((frame["matchable"] == 1) & (frame[label] == 1)).to_numpy())
            for scope, frame in frames.items()}
    past = privacy.seeds_past_bound({scope: frames[scope]["user_id"].to_numpy(dtype=object)[at]
                                     for scope, at in rows.items()}, secret)
    if not past:
        return frames
    bounded = dict(frames)
    for scope, dropped in past.items():
        marked = np.zeros(len(frames[scope]), dtype=bool)
        marked[rows[scope][dropped]] = True
        bounded[scope] = frames[scope].assign(**{PAST_BOUND: marked})
    return bounded


class HeldOutUsers:
    """The held-out users of one audience type across its scopes, and the exact counts its noisy
    counts of the held-out others start from.

    Each held-out user, seed or not, is judged in the figures of at most
    `privacy.SCOPES_PER_SEED` of the scopes that hold it (`privacy.judged_past_bound`), so the
    held-out counts and rates of many scopes are not one more figure of the user each; `unjudged`
    holds, per scope that loses any, the ids its own figures leave out. The merged evaluation
    takes a seed's best score over every scope, and an other user's where its home scope (the
    first of its judged scopes, `privacy.home_past_bound`) is among the scopes the type
    evaluated: it counts a user once, and no model behind it learned from the user. A publisher
    of no more scopes than the bound judges everyone everywhere, and of one scope keeps every
    held-out user after the merge.

    The other users are held out by one fold of the secret alone, so `users[scope]` (the
    matchable users of that fold the scope's figures judge) and `home[scope]` (those whose home
    it is) are the same for every type: counts of the publisher's data, drawn once per scope
    (`privacy.noisy_held_out_others`, `noisy_merged_others`). `seeds[scope]` and
    `home_seeds[scope]` count the type's seeds among them."""

    def __init__(self, frames: Dict[str, pd.DataFrame], label: str, folds: Tuple[bytes, bytes], secret: bytes,
                 judged: bool):
        held, fold_users, fold_seeds = {}, {}, {}
        for scope, frame in frames.items():
            matchable = (frame["matchable"] == 1).to_numpy()
            ids = frame["user_id"].to_numpy(dtype=object)[matchable]
            seeds = (frame[label] == 1).to_numpy()[matchable]
            # The others' fold over every matchable user, whatever its label.
            of_fold = held_out_rows(pd.Series(ids, dtype=object), np.zeros(len(ids), dtype=bool), folds)
            # The held-out users: those of the others' fold, and the seeds their own fold holds
            # out (only the seeds' ids hashed again).
            held_mask = of_fold.copy()
            seed_ids = pd.Series(ids[seeds], dtype=object)
            held_mask[seeds] |= held_out_rows(seed_ids, np.ones(len(seed_ids), dtype=bool), folds)
            held[scope] = ids[held_mask]
            fold_users[scope], fold_seeds[scope] = ids[of_fold], seeds[of_fold]
        self.unjudged: Dict[str, np.ndarray] = {}
        if judged and len(frames) > privacy.SCOPES_PER_SEED:
            self.unjudged = {scope: held[scope][dropped]
                             for scope, dropped in privacy.judged_past_bound(held, secret).items()}
        self.users, self.seeds = {}, {}
        for scope, ids in fold_users.items():
            unjudged = self.unjudged.get(scope)
            kept = np.ones(len(ids), dtype=bool) if unjudged is None else ~pd.Series(ids).isin(unjudged).to_numpy()
            self.users[scope], self.seeds[scope] = int(kept.sum()), int((kept & fold_seeds[scope]).sum())
        away = privacy.home_past_bound(fold_users, secret)
        self.home: Dict[str, np.ndarray] = {}
        self.home_seeds: Dict[str, int] = {}
        for scope, ids in fold_users.items():
            at_home = np.ones(len(ids), dtype=bool)
            at_home[away.get(scope, np.zeros(0, dtype=np.int64))] = False
            self.home[scope], self.home_seeds[scope] = ids[at_home], int((at_home & fold_seeds[scope]).sum())

    def scope_others(self, noise: FigureNoise, key, scope: str) -> Tuple[int, int]:
        """The noisy count of one scope's held-out others and the draws it sums."""
        return privacy.noisy_held_out_others(noise, self.users[scope], self.seeds[scope], key, scope), 2

    def merged(self, held_out: pd.DataFrame, scopes: Sequence[str]) -> pd.DataFrame:
        """The merged held-out users with the other users whose home scope is not among the
        evaluated `scopes` left out."""
        home = np.concatenate([self.home[scope] for scope in scopes]) if scopes else np.zeros(0, dtype=object)
        return held_out[(held_out["in_overlap"] == 1).to_numpy() | held_out["user_id"].isin(home).to_numpy()]

    def merged_others(self, noise: FigureNoise, key, scopes: Sequence[str]) -> Tuple[int, int]:
        """The noisy count of the held-out others after the merge of the evaluated `scopes`, and
        the draws it sums."""
        count = privacy.noisy_merged_others(noise, {scope: len(self.home[scope]) for scope in scopes},
                                            sum(self.home_seeds[scope] for scope in scopes), key)
        return count, len(scopes) + 1


def judged_rows(test: pd.DataFrame, unjudged: Optional[np.ndarray]) -> np.ndarray:
    """Which of a scope's held-out rows its own quality figures judge (`HeldOutUsers.unjudged`)."""
    return np.ones(len(test), dtype=bool) if unjudged is None else ~test["user_id"].isin(unjudged).to_numpy()


def admitted_scopes(scopes: Dict[str, pd.DataFrame], label: str, noise: FigureNoise, key) -> List[str]:
    """The scopes that learn a model of the type: those whose matchable users' noisy counts of
    seed and other users reach the minimum (`scope_admits`). Scoring, evaluation, the seed's
    published size and everything that follows from them read this one decision."""
    admitted = []
    for scope, frame in scopes.items():
        matchable = frame[frame["matchable"] == 1]
        if scope_admits(learned_rows(matchable), label, noise, key, scope, len(matchable)):
            admitted.append(scope)
        else:
            get_logger().warning("Too few seed or counterfactual users to train a model in one scope")
    return admitted


def score_audience_type(scopes: Dict[str, pd.DataFrame], label: str, model_type: ModelType,
                        evaluation: ModelEvaluationConfig, noise: FigureNoise, audience: bool = True, key=None):
    """(the merged scores of every user for one audience type, or None when `audience` is not
    set; its model quality as published; the held-out users with the merged scores of the
    evaluation models, which never learned them), or None when no scope can learn a model.
    Every draw comes from the secret of `noise` and the type's request key `key`, per model
    kind, scope and model."""
    evaluating = bool(evaluation.pre_scope_merge or evaluation.post_scope_merge)
    secret, kind = noise.secret, model_type.value
    scopes = seed_scopes_bounded(scopes, label, secret)
    folds = held_out_folds(secret, key)
    # The bound's counts of seeds draw their noise from the secret and the type's request key.
    support = seed_bound.SupportNoise(secret, key)
    held_users = HeldOutUsers(scopes, label, folds, secret, bool(evaluation.pre_scope_merge)) if evaluating else None
    scored_parts, evaluated_parts, evaluated_scopes, pre, learned = [], [], [], {}, {}
    for scope in admitted_scopes(scopes, label, noise, key):
        frame = scopes[scope]
        features = _feature_columns(frame.columns)
        rngs = (training_rng(secret, key, "audience_model", kind, scope),
                training_rng(secret, key, "evaluation_model", kind, scope))
        trained = train_scope_model(frame, label, features, model_type, rngs, evaluating, audience, folds,
                                    support=support)
        if trained is None:
            continue
        model, evaluator, test, learned[scope] = trained
        if model is not None:
            scored_parts.append(_scored_part(frame, _score(model, frame, features, model_type), label, []))
        if evaluator is None or not len(test):
            continue
        test_scores = _score(evaluator, test, features, model_type)
        evaluated_parts.append(_scored_part(test, test_scores, label, features))
        evaluated_scopes.append(scope)
        if evaluation.pre_scope_merge:
            judged = judged_rows(test, held_users.unjudged.get(scope))
            x_test = test[embedding_columns(features)].to_numpy(dtype=float)[judged]
            ties = tie_order(test["user_id"][judged], secret, key, kind, "evaluation", scope)
            for name, result in _evaluate(test[label].to_numpy()[judged], test_scores[judged],
                                          evaluation.pre_scope_merge, x_test,
                                          noise, RequestKey(key, "scope", scope), ties,
                                          held_users.scope_others(noise, key, scope)):
                pre.setdefault(name, []).append({**result, "scope": scope})
    if not learned:
        return None
    merged = merge_scopes(scored_parts, (secret, key, (kind, "audience")))[["user_id", "score", "in_overlap"]] \
        if scored_parts else None
    held_out = merge_scopes(evaluated_parts, (secret, key, (kind, "evaluation"))) if evaluated_parts else \
        pd.DataFrame(columns=["user_id", "score", "in_overlap"])
    others = None
    if evaluated_scopes:
        held_out = held_users.merged(held_out, evaluated_scopes).reset_index(drop=True)
        others = held_users.merged_others(noise, key, evaluated_scopes)
    post = {}
    if evaluation.post_scope_merge and len(held_out):
        x_test = held_out[embedding_columns(held_out.columns)].to_numpy(dtype=float)
        # The held-out users' tie keys, drawn as `merge_scopes` drew them to rank them.
        ties = tie_order(held_out["user_id"], secret, key, kind, "evaluation")
        post = dict(_evaluate(held_out["in_overlap"].to_numpy(), held_out["score"].to_numpy(),
                              evaluation.post_scope_merge, x_test, noise, key, ties, others))
    quality = {"pre_merge": pre, "post_merge": post} if evaluating else None
    if quality is not None and model_type == ModelType.KNN:
        # The distinct users each scope's evaluation model learned from (not its up-sampled rows),
        # a count of users like any other.
        quality["sample_size"] = {scope: published_quality_count(noise, "sample_size", RequestKey(key, "scope", scope),
                                                                 sample_size(ids))
                                  for scope, ids in learned.items()}
    return merged, quality, (held_out, others)


def seed_shown(frames: Dict[str, pd.DataFrame], label: str, noise: FigureNoise, key,
               minimum: int = MIN_PUBLISHED_SIZE) -> bool:
    """Whether the seed audience's noisy size reaches the minimum: its users in the scopes that
    learn a model, drawn for the type's key as the offers draw it (they count the seed users of
    the merged scores, the same users). The model quality of a type is published only then: the
    report tells no more than the offers."""
    frames = seed_scopes_bounded(frames, label, noise.secret)
    admitted = admitted_scopes(frames, label, noise, key)
    if not admitted:
        return False
    ids = pd.concat([frames[s].loc[(frames[s]["matchable"] == 1) & (frames[s][label] == 1), "user_id"]
                     for s in admitted]).unique()
    return bool(published_count(noise, SEED_FIGURE, key, len(ids), minimum))


def top_users(merged: pd.DataFrame, top_x_ratio: float) -> Tuple[pd.DataFrame, int]:
    """The best int(ratio x users) rows, plus as many non-seed rows after them as seed rows among them."""
    target = int(top_x_ratio * len(merged))
    head = merged.iloc[:target]
    seeds = int(head["in_overlap"].sum())
    tail = merged.iloc[target:]
    extra = tail[tail["in_overlap"] == 0].iloc[:seeds]
    return pd.concat([head, extra]), seeds


def load_training_data(training_data_dir_path: str) -> Tuple[Dict[str, Any], Dict[str, pd.DataFrame]]:
    scopes_path = os.path.join(training_data_dir_path, "scopes.json")
    if not os.path.exists(scopes_path):
        raise MediaDcrError.from_safe("No training data found for scoring users")
    with open(scopes_path) as scopes_file:
        index = json.load(scopes_file)
    frames = {scope: _read_scope(training_data_dir_path, entry) for scope, entry in index["scopes"].items()}
    return index, frames


def _check_ratio(top_x_ratio: float) -> None:
    if not 0 <= top_x_ratio <= 1:
        raise MediaDcrError.from_safe("The share of users to keep must lie between 0 and 1")


def scored_users_file(model_type: ModelType, number: int) -> str:
    prefix = "" if model_type == ModelType.XGB else model_type.value.lower() + "_"
    return f"scored-users_{prefix}audience-{number}.csv"


@with_timer_report
@timed("score_users")
def score_users(output_dir: str, training_data_dir_path: str,
                model_evaluation_config: Optional[ModelEvaluationConfig] = None,
                model_types: Optional[Sequence[ModelType]] = None, store_scored_users: bool = True,
                top_x_ratio: float = 0.3, timer_ref=None) -> None:
    """Scores the publisher's users per model kind and audience type. With `store_scored_users`
    the best-ranked users, the seed users and the held-out users' evaluation scores are kept
    for activation; without it only the model quality is, and no audience model is trained."""
    _check_ratio(top_x_ratio)
    evaluation = model_evaluation_config or ModelEvaluationConfig()
    # Every training draw and every count of the model quality comes from the secret, which is
    # read before any work: without it the scoring fails closed, as the noisy computations do.
    noise = FigureNoise(True)
    kinds = [ModelType(kind) for kind in (model_types or [ModelType.XGB])]
    index, frames = load_training_data(training_data_dir_path)
    # Every draw follows the publisher's datasets the training data were built from.
    data = publisher_data_from_entry(index.get("publisher_data"), "prepare_training_data")
    noise = with_data(noise, data)
    entries, shown, written = [], {}, []
    with fail_closed(written):
        for kind in kinds:
            for audience in index["audience_type_columns"]:
                entry = _scored_type(frames, audience, kind, evaluation, noise, store_scored_users, top_x_ratio,
                                     index["total_num_users_across_scopes"], shown, output_dir, written)
                if entry is not None:
                    entries.append(entry)
        written.append(os.path.join(output_dir, "scored_users.json"))
        with open(written[-1], "w") as scored_file:
            json.dump({"scored_users": entries, "model_names": [kind.value for kind in kinds],
                       "audience_types": [audience["full_name"] for audience in index["audience_type_columns"]],
                       "publisher_data": publisher_data_entry(data)}, scored_file, indent=2)
    get_logger().info("Scored users of %d model kinds and %d audience types", len(kinds), len(entries))


def _scored_type(frames: Dict[str, pd.DataFrame], audience: Dict[str, Any], kind: ModelType,
                 evaluation: ModelEvaluationConfig, noise: FigureNoise, store_scored_users: bool, top_x_ratio: float,
                 population: int, shown: Dict[str, bool], output_dir: str,
                 written: List[str]) -> Optional[Dict[str, Any]]:
    """The scored entry of one audience type and model kind (None where no scope learns a
    model), its files written into `output_dir` and named in `written`."""
    upload = upload_from_entry(audience.get("upload"))
    key = type_key(upload, audience["full_name"])
    result = score_audience_type(frames, audience["one_hot_column"], kind, evaluation, noise, store_scored_users, key)
    if result is None:
        return None
    merged, quality, (held_out, others) = result
    label = audience["one_hot_column"]
    if quality is not None and label not in shown:
        shown[label] = seed_shown(frames, label, noise, key)
    if quality is not None and (not shown[label] or quality_hidden(quality)):
        quality = {}  # evaluated, but not published
        held_out = held_out.iloc[:0]
    entry = {"path": None, "audience_type": audience["full_name"], "model_name": kind.value,
             "num_users": None, "publisher_population_size": population,
             "model_quality": quality, "num_audience_users_in_overlap": None, "seed_audience_size": None,
             "test_set_path": None, "test_set_size": None, "seed_users_path": None,
             "upload": upload_entry(upload)}
    if not store_scored_users:
        return entry
    kept, seeds = top_users(merged, top_x_ratio)
    entry.update(num_users=len(kept), num_audience_users_in_overlap=seeds,
                 seed_audience_size=int(merged["in_overlap"].sum()), path=scored_users_file(kind, audience["number"]))
    # What the offer is made of: the users ranked and the best of them kept, the publisher's data.
    entry.update({SCORED_COUNT: len(merged), TOP_COUNT: int(top_x_ratio * len(merged))})
    written.append(os.path.join(output_dir, entry["path"]))
    kept.to_csv(written[-1], header=False, index=False)
    # The seed users, whose count is the published seed size (its noise drawn for the type's key).
    entry["seed_users_path"] = "seed-users_" + entry["path"]
    written.append(os.path.join(output_dir, entry["seed_users_path"]))
    merged.loc[merged["in_overlap"] == 1, ["user_id"]].to_csv(written[-1], header=False, index=False)
    if len(held_out):
        entry["test_set_path"] = "test-set_" + entry["path"]
        written.append(os.path.join(output_dir, entry["test_set_path"]))
        held_out[["score", "in_overlap"]].to_csv(written[-1], header=False, index=False)
        entry["test_set_size"] = published_held_out_size(noise, key, int(held_out["in_overlap"].sum()), others[0])
        # What the offers' steps read of the held-out others (an internal record, never published).
        entry[HELD_OUT_OTHERS], entry[HELD_OUT_OTHERS_DRAWS] = others
    return entry


def read_scored_users(scored_users_dir: Optional[str]) -> List[Dict[str, Any]]:
    return read_scored_index(scored_users_dir)["scored_users"]


def read_scored_index(scored_users_dir: Optional[str]) -> Dict[str, Any]:
    if scored_users_dir is None:
        raise MediaDcrError.from_safe("No input directory with scored users specified")
    path = os.path.join(scored_users_dir, "scored_users.json")
    if not os.path.exists(path):
        raise MediaDcrError.from_safe("No input directory with scored users specified")
    with open(path) as scored_file:
        return json.load(scored_file)


@with_timer_report
@timed("retrieve_model_quality_report")
def retrieve_model_quality_report(output_dir: str, scored_users_dir: str, by_model: bool = False,
                                  timer_ref=None) -> None:
    """Writes "model_quality.json", grouped by model kind when `by_model` is set; where the room
    hides absolute values (the configuration the script loaded), each quality as
    `quality_figures.hidden_quality` withholds it."""
    report = model_quality_report(read_scored_index(scored_users_dir), by_model, hides_absolute_values())
    if report is None:
        raise MediaDcrError.from_safe("No model performance report found in result of score_users")
    with open(os.path.join(output_dir, "model_quality.json"), "w") as report_file:
        json.dump(report, report_file, indent=2)

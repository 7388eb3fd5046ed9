"""The training table of a scoring: `prepare_training_data` writes, with Spark, one Parquet
table of every relevant user and scope (whether matchable, the features) and beside it the seed
users of each audience type; `load_training_data` reads it back as a `TrainingTable` (a label's
0/1 column computed for the rows read, the counts of the scope gates taken once for every type,
the scopes each user's rows count in under the secret), whose `HeldOutOthers` counts the users
of the others' fold once for every type."""
import itertools
import json
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from . import embedding_rows, privacy, scope_reading
from .batch_scoring import release_memory
from .error import MediaDcrError
from .logger import get_logger
from .model_quality import FOLDS
from .node_failures import fail_closed
from .overlap import digests_entry, overlap_data, read_uploads, spark_digests, upload_entry
from .privacy import PAST_BOUND
from .scope_reading import scope_batches, scope_matrices, scope_tables
from .stored_embeddings import EMBEDDING, stored_columns
from .timing import timed, with_timer_report
from .utils import publish_staged, stage_parquet, write_parquet, zero_filled

NO_SCOPE = "NO_SCOPE"
# The column of a batch's keys that names the row's place in the batch's feature matrix.
ROW = "_row"
# The least matrix of a batch whose reading is handed back to the system before it is learned from.
RELEASED_BYTES = 64 << 20
TRAINING_DATA = "training_data.parquet"
TRAINING_LABELS = "training_labels.parquet"
TRAINING_INDEX = "training_data.json"


def _one_hot(frame: DataFrame, column: str, prefix: str) -> Tuple[DataFrame, List[str]]:
    """(user_id, prefix0, prefix1, ...): one 0/1 column per distinct value, in value order."""
    values = sorted(r[column] for r in frame.select(column).distinct().collect() if r[column] not in (None, ""))
    names = [f"{prefix}{i}" for i in range(len(values))]
    if not values:
        return frame.select("user_id").distinct(), names
    return _indicators(frame, column, values, names), names


def _indicators(frame: DataFrame, column: str, values: List[str], names: List[str]) -> DataFrame:
    """(user_id, names...): 1 where the user has the value, else 0. The pivoted columns come in
    the order of `values` and are renamed by position, so no value is ever parsed as a name."""
    pivoted = frame.groupBy("user_id").pivot(column, values).agg(F.count(F.lit(1))).toDF("user_id", *names)
    return pivoted.select("user_id", *[(F.coalesce(F.col(n), F.lit(0)) > 0).cast("int").alias(n) for n in names])


def _exists(path: Optional[str]) -> bool:
    return path is not None and os.path.exists(path)


def _audience_types(overlap_statistics_file: str, overlap: DataFrame) -> List[str]:
    if _exists(overlap_statistics_file):
        with open(overlap_statistics_file) as statistics_file:
            entries = json.load(statistics_file).get("overlap_statistics", [])
        return sorted({e["audience_type"] for e in entries if isinstance(e, dict) and "audience_type" in e})
    return sorted(r["audience_type"] for r in overlap.select("audience_type").distinct().collect())


def with_scope(frame: DataFrame) -> DataFrame:
    """The frame with a missing scope read as NO_SCOPE, so such rows are trained and scored
    together instead of being lost in joins and filters on the scope."""
    return frame.withColumn("scope", F.coalesce(F.col("scope").cast("string"), F.lit(NO_SCOPE)))


@with_timer_report
@timed("prepare_training_data")
def prepare_training_data(temp_dir: str, output_dir: str, ss: SparkSession, relevant_users_path: str,
                          matching_file: str, overlap_file: str, segments_file: Optional[str] = None,
                          embeddings_file: Optional[str] = None, demographics_file: Optional[str] = None,
                          overlap_statistics_file: Optional[str] = None, timer_ref=None) -> None:
    relevant = ss.read.parquet(relevant_users_path)
    overlap = ss.read.parquet(overlap_file)
    # The publisher's datasets the table is built from, digested where they are read (the
    # matching data's digest is the overlap's, the stored embeddings' taken by the table's own
    # read of them): the draws of scoring are keyed by them.
    read = {"users": relevant}
    types = _audience_types(overlap_statistics_file, overlap)
    labels = [f"at_{i}" for i in range(len(types))]
    matchable = ss.read.parquet(matching_file).select("user_id").distinct().withColumn("matchable", F.lit(1))
    written = [os.path.join(output_dir, name) for name in (TRAINING_DATA, TRAINING_LABELS, TRAINING_INDEX)]
    # The digests, the seed labels (staged, not yet output) and the count of users are Spark
    # jobs of their own that do not read the table: they run beside the table's planning and
    # write and fill the cores their steps leave idle (the driver's work on the keys, a
    # shuffle's wait). The outputs are written one after the other, the labels after the
    # table; a failure of any job is raised here and fails the node closed as one of the
    # table's would.
    with fail_closed(written), ThreadPoolExecutor(max_workers=1) as beside:
        labelled = beside.submit(stage_parquet, seed_labels(ss, overlap, relevant, types), temp_dir, TRAINING_LABELS)
        users = beside.submit(lambda: relevant.select("user_id").distinct().count())
        checks = []
        embeddings = None
        scoped = None
        if _exists(embeddings_file):
            embeddings, rows, features = embedding_rows.stored(ss, embeddings_file, digested=True)
            rows = with_scope(rows)
            if features:
                # The keys (the relevant users and scopes, the stored rows' places, the matchable
                # users) are read and joined in the driver, in Arrow: tens of bytes a row, for
                # which Spark's jobs would cost more than their work.
                keys = embedding_rows.key_columns(relevant_users_path, ["user_id", "scope"])
                keys = keys.set_column(1, "scope", pc.fill_null(keys["scope"], NO_SCOPE))
                # Every relevant user's scope is a row of the table: its scopes are theirs,
                # rather than read back from the table after.
                scoped = sorted(pc.unique(keys["scope"]).to_pylist())
                keys = embedding_rows.left_joined(
                    keys, embedding_rows.chosen_keys(embeddings_file, missing_scope=NO_SCOPE), ["user_id", "scope"])
                ids = pc.unique(embedding_rows.key_columns(matching_file, ["user_id"])["user_id"])
                keys = embedding_rows.left_joined(keys, pa.table({"user_id": ids, "matchable": pa.array(
                    np.ones(len(ids), dtype=np.int32))}), ["user_id"])
                keys = keys.set_column(keys.schema.get_field_index("matchable"), "matchable",
                                       pc.fill_null(keys["matchable"], 0))
                # The one read of the stored values takes their digest too (`observed_digest`).
                checks = embedding_rows.width_checks(digested=True)
                table = embedding_rows.ordered_rows(ss, keys, rows, embedding_rows.table_parts(ss, embeddings_file),
                                                    checks)
                # The values of a relevant user of no embedding are missing, read as 0.
                lists = table.schema[EMBEDDING].dataType
                table = table.selectExpr("user_id", "scope", "matchable", embedding_rows.filled_values(len(features), lists))
        else:
            table = relevant.select("user_id").distinct().withColumn("scope", F.lit(NO_SCOPE))
            features = []
            parts = []
            if _exists(segments_file):
                read["segments"] = ss.read.parquet(segments_file)
                parts.append(_one_hot(read["segments"], "segment", "s_"))
            if _exists(demographics_file):
                demographics = read["demographics"] = ss.read.parquet(demographics_file)
                parts += [_one_hot(demographics, "age", "age_"), _one_hot(demographics, "gender", "gender_")]
            for part, names in parts:
                table = table.join(part, "user_id", "left")
                features += names
        if not features:
            raise MediaDcrError.from_safe("Lookalike training needs segments, demographics or embeddings")
        if not checks:
            table = table.join(matchable, "user_id", "left")
            table = table.selectExpr("user_id", "scope", "coalesce(matchable, 0) AS matchable",
                                     *zero_filled(table, features))
            table = table.orderBy("scope", "user_id")
        digested = beside.submit(spark_digests, read)
        written_table = write_parquet(table, temp_dir, output_dir, TRAINING_DATA, dictionary=not checks,
                                      staged=(lambda: embedding_rows.check_widths(checks, len(features)))
                                      if checks else None)
        # Else the scopes are read back from the table written: asked of `table`, Spark would
        # join and sort every dataset again.
        scopes = scoped if scoped is not None else sorted(
            r["scope"] for r in ss.read.parquet(written_table).select("scope").distinct().collect())
        publish_staged(labelled.result(), output_dir, TRAINING_LABELS)
        uploads = read_uploads(overlap_file)
        with timer_ref.nested("publisher_data"):
            digests = {**overlap_data(overlap_file), **digested.result()}
            if checks:
                digests["embeddings"] = embedding_rows.observed_digest(checks, embeddings, embeddings_file)
        index = {
            "publisher_data": digests_entry(digests),
            "total_num_users_across_scopes": users.result(),
            "scopes": scopes,
            "feature_columns": features,
            "labels_file": TRAINING_LABELS,
            "audience_type_columns": [{"full_name": t, "one_hot_column": n, "number": i,
                                       "upload": upload_entry(uploads[t]) if t in uploads else None}
                                      for i, (t, n) in enumerate(zip(types, labels))],
        }
        with open(os.path.join(output_dir, TRAINING_INDEX), "w") as index_file:
            json.dump(index, index_file, indent=2)
    get_logger().info("Training data written for %d scopes and %d audience types", len(scopes), len(types))


def seed_labels(ss: SparkSession, overlap: DataFrame, relevant: DataFrame, types: List[str]) -> DataFrame:
    """(user_id, label): each relevant user of the overlap of an audience type with the number of
    the type (its label column is "at_<number>"); their order is no part of them."""
    numbers = ss.createDataFrame(list(enumerate(types)), "label int, audience_type string")
    users = relevant.select("user_id").distinct()
    pairs = overlap.select("user_id", "audience_type").distinct().join(numbers, "audience_type")
    return pairs.join(users, "user_id", "left_semi").select("user_id", "label")


class HeldOutOthers(NamedTuple):
    """The users of the others' fold (`privacy.others_fold_key`) of a training table under one
    secret, counted once for every type: per scope, those its own figures judge (`judged`,
    within the judged-scope bound) and those whose home scope it is (`home`: each user of the
    fold has one, `privacy.home_past_bound`); per (label, scope), the label's seed users among
    each (`judged_seeds`, `home_seeds`); and per scope that has any, the ids of its users of
    the fold whose home scope is another (`away`)."""
    key: bytes
    judged: Dict[str, int]
    judged_seeds: Dict[Tuple[str, str], int]
    home: Dict[str, int]
    home_seeds: Dict[Tuple[str, str], int]
    away: Dict[str, pa.Array]


def _scope_pairs(users: Dict[str, pa.Array]) -> pa.Table:
    """(user_id, scope) of the users given per scope."""
    return pa.table({"user_id": pa.concat_arrays([users[scope].cast(pa.string()) for scope in users]),
                     "scope": pa.array(np.repeat(list(users), [len(ids) for ids in users.values()]), type=pa.string())})


def _without_pairs(rows: pa.Table, users: Dict[str, pa.Array]) -> pa.Table:
    """The (user_id, scope) rows but those of the users given for their scope (a hash join)."""
    if not users:
        return rows
    return rows.join(_scope_pairs(users), ["user_id", "scope"], join_type="left anti")


def _scope_counts(rows: pa.Table) -> Dict[str, int]:
    return {row["scope"]: row["user_id_count"] for row in rows.group_by("scope").aggregate([("user_id", "count")])
            .to_pylist()}


class TrainingTable:
    """The training table (one row per user and scope: the user, the scope, whether matchable,
    the features) and the seed users of each label (a type's "at_<number>"), kept apart from it.
    A label's 0/1 column is computed, for the rows read, by whether the row's user is a seed
    user; the seed and other matchable users of every label in every scope are counted once,
    for the scope gates of every type. Memberships are looked up in Arrow, by hashing. Bound to
    the computation's secret (`bind`), a seed user's rows of the scopes past its
    `privacy.SCOPES_PER_SEED` (`privacy.kept_seed_scopes`) are left out of every label's gates
    and training in those scopes, where it is a seed (marked PAST_BOUND in the batches' keys;
    they are still scored). Held out, a user, seed or not, is judged in the same bounded scopes
    (`privacy.judged_past_bound`, `unjudged`): past them its rows are left out of that scope's
    own quality figures."""

    def __init__(self, dataset: ds.Dataset, seeds: Dict[str, Sequence[str]], spark: Optional[SparkSession] = None):
        self.dataset = dataset
        # With a Spark session, rows are scored in its executors (`batch_scoring`), else here.
        self.spark = spark
        self.seeds = {label: pa.array(pd.unique(np.asarray(ids, dtype=object)), type=pa.string())
                      for label, ids in seeds.items()}
        self._counts: Optional[Dict[Tuple[str, str], Tuple[int, int]]] = None
        self._matchable: Optional[pa.Table] = None
        # Per scope, the seed users whose rows there are past the bound, for the secret bound.
        self._past_bound: Dict[str, pa.Array] = {}
        # Per scope, every user (seed or not) whose rows there are past the bound: held out,
        # that scope's evaluation leaves them out.
        self._past_users: Dict[str, pa.Array] = {}
        self._bound_secret: Optional[bytes] = None
        self._binding = threading.Lock()
        # The users of the others' fold, counted for the secret they were drawn under.
        self._others: Optional[Tuple[bytes, HeldOutOthers]] = None
        # The first batch of one scope's features (`shared_first`), read once for every model
        # that learns from it: ((scope, features, dtype), (user ids, read-only matrix)).
        self._first: Optional[Tuple[Tuple[str, Tuple[str, ...], str], Tuple[np.ndarray, np.ndarray]]] = None
        self._first_lock = threading.Lock()

    def bind(self, secret: bytes) -> None:
        """Draws, from `secret` (the computation's, bound to the publisher's data), in which
        scopes each user's rows count: a seed user's train in them, and a held-out user's, seed
        or not, are judged in them (`privacy.judged_past_bound`, at most
        `privacy.SCOPES_PER_SEED` scopes a user); the same secret again changes nothing. The
        choice is made once for every label and type: it reads the user and their matchable
        scopes alone, so a user held out by any type's folds is judged where it would train as
        a seed (`privacy.kept_seed_scopes`' choice). Only the rows of users of more scopes than
        the bound are hashed; a publisher of no more scopes costs one count of its scopes."""
        with self._binding:
            if self._bound_secret is not None and self._bound_secret == secret:
                return
            rows = self._many_scope_rows()
            frame = pd.DataFrame({"user_id": rows.column("user_id").to_numpy(zero_copy_only=False),
                                  "scope": rows.column("scope").to_numpy(zero_copy_only=False)})
            ids = {scope: group.to_numpy(dtype=object)
                   for scope, group in frame.groupby("scope", sort=False)["user_id"]}
            past = privacy.judged_past_bound(ids, secret)
            self._past_users = {scope: pc.unique(pa.array(ids[scope][at], type=pa.string()))
                                for scope, at in past.items()}
            # A seed's rows past the bound are those its choice leaves out: the same draw.
            seeds = pa.concat_arrays(list(self.seeds.values())) if self.seeds else pa.array([], type=pa.string())
            seeds = pc.unique(seeds)
            self._past_bound = {}
            for scope, users in self._past_users.items():
                seeded = users.filter(pc.is_in(users, value_set=seeds))
                if len(seeded):
                    self._past_bound[scope] = seeded
            self._counts = None
            self._bound_secret = secret

    def _many_scope_rows(self) -> pa.Table:
        """The matchable rows of the users of more than `privacy.SCOPES_PER_SEED` rows (a user
        and scope is one row; `privacy.kept_seed_scopes` counts a user's distinct scopes
        itself), found by Arrow's hashing: none at all where the table holds no more scopes
        than the bound."""
        rows = self.matchable_rows()
        if not rows.num_rows or pc.count_distinct(rows.column("scope")).as_py() <= privacy.SCOPES_PER_SEED:
            return rows.slice(0, 0)
        counts = rows.group_by("user_id").aggregate([("scope", "count")])
        many = counts.column("user_id").filter(pc.greater(counts.column("scope_count"), privacy.SCOPES_PER_SEED))
        return rows.filter(pc.is_in(rows.column("user_id"), value_set=many)) if len(many) else rows.slice(0, 0)

    def unjudged(self, scope: str, label: str, folds: bytes, others: bytes) -> Optional[pa.Array]:
        """The users held out for `label` (`privacy.held_out_rows`: its seed users by the type's
        fold key `folds`, the others by the others' fold key `others`) whom `scope`'s evaluation
        leaves out, their rows there past the bound (`bind`); None for none."""
        past = self._past_users.get(scope)
        if past is None:
            return None
        ids = past.to_numpy(zero_copy_only=False)
        held = past.filter(pa.array(privacy.held_out_rows(ids, self._is_seed(ids, label), folds, others, FOLDS)))
        return held if len(held) else None

    def held_out_others(self, secret: bytes) -> HeldOutOthers:
        """The users of the others' fold under `secret` (`HeldOutOthers`), counted once for the
        table and every label: a function of the publisher's data and the secret alone, so
        every type reads the same counts of the users and draws only its seeds among them. One
        hash of the matchable rows' ids, hash joins for the bounds and the labels' seeds; only
        the users of more than one scope are hashed for their home scope."""
        self.bind(secret)
        with self._binding:
            if self._others is not None and self._others[0] == secret:
                return self._others[1]
            key = privacy.others_fold_key(secret)
            rows = self.matchable_rows()
            fold = rows.filter(pa.array(privacy.keyed_folds(rows.column("user_id").to_numpy(zero_copy_only=False),
                                                            key, FOLDS) == 0))
            judged = _without_pairs(fold, self._past_users)
            away = self._away_from_home(fold, secret)
            home = _without_pairs(fold, away)
            others = HeldOutOthers(key, _scope_counts(judged), self._seed_counts(judged), _scope_counts(home),
                                   self._seed_counts(home), away)
            self._others = (secret, others)
            return others

    @staticmethod
    def _away_from_home(fold: pa.Table, secret: bytes) -> Dict[str, pa.Array]:
        """Per scope, the ids of its rows of `fold` (users of the others' fold) whose home
        scope is another (`privacy.home_past_bound`), over the users of more than one scope."""
        counts = fold.group_by("user_id").aggregate([("scope", "count")])
        many = counts.column("user_id").filter(pc.greater(counts.column("scope_count"), 1))
        if not len(many):
            return {}
        rows = fold.filter(pc.is_in(fold.column("user_id"), value_set=many))
        frame = pd.DataFrame({"user_id": rows.column("user_id").to_numpy(zero_copy_only=False),
                              "scope": rows.column("scope").to_numpy(zero_copy_only=False)})
        ids = {scope: group.to_numpy(dtype=object) for scope, group in frame.groupby("scope", sort=False)["user_id"]}
        return {scope: pa.array(ids[scope][at], type=pa.string())
                for scope, at in privacy.home_past_bound(ids, secret).items()}

    def _seed_pairs(self) -> pa.Table:
        """(label, user_id) of every label's seed users."""
        return pa.table({"label": pa.array(np.repeat(list(self.seeds), [len(ids) for ids in self.seeds.values()]),
                                           type=pa.string()),
                         "user_id": pa.concat_arrays(list(self.seeds.values()))})

    def _seed_counts(self, rows: pa.Table) -> Dict[Tuple[str, str], int]:
        """{(label, scope): the label's seed users among the (user_id, scope) `rows`}, by one
        hash join whatever the number of labels."""
        if not self.seeds:
            return {}
        seeded = self._seed_pairs().join(rows, "user_id", join_type="inner")
        return {(row["label"], row["scope"]): row["user_id_count"]
                for row in seeded.group_by(["label", "scope"]).aggregate([("user_id", "count")]).to_pylist()}

    def _past(self, users, label: str, scope: str) -> np.ndarray:
        """Which of `users` (rows of `scope`) are seed users of `label` past the bound there."""
        past = self._past_bound.get(scope)
        if past is None:
            return np.zeros(len(users), dtype=bool)
        found = pc.is_in(pa.array(users, type=pa.string()), value_set=past).to_numpy(zero_copy_only=False)
        return found & self._is_seed(users, label)

    @classmethod
    def of_frame(cls, dataset: ds.Dataset, labels: pd.DataFrame) -> "TrainingTable":
        """The table over `dataset` with the seed users of `labels` (user_id, label number)."""
        grouped = labels.groupby("label")["user_id"]
        return cls(dataset, {f"at_{int(number)}": ids.to_numpy(dtype=object) for number, ids in grouped})

    def _is_seed(self, users, label: str) -> np.ndarray:
        seeds = self.seeds.get(label, pa.array([], type=pa.string()))
        return pc.is_in(pa.array(users, type=pa.string()), value_set=seeds).to_numpy(zero_copy_only=False)

    def batches(self, scope: str, columns: List[str], matchable_only: bool) -> Iterator[pd.DataFrame]:
        """`scope_batches` of the table, the label columns among `columns` computed."""
        read = [c for c in columns if c not in self.seeds]
        labels = [c for c in columns if c in self.seeds]
        if labels and "user_id" not in read:
            read = ["user_id"] + read
        # Features stored as one list are read as that list (`stored_embeddings.feature_rows`
        # makes their matrix); the frame keeps the other columns asked for.
        names = self.dataset.schema.names
        features = [c for c in read if c not in names]
        read = [c for c in read if c in names] + stored_columns(names, features)
        columns = [c for c in columns if c not in features] + stored_columns(names, features)
        for batch in scope_batches(self.dataset, scope, read, matchable_only):
            for label in labels:
                batch[label] = self._is_seed(batch["user_id"], label).astype(np.int64)
            yield batch[columns]

    def matrices(self, scope: str, label: str, features: List[str], dtype=np.float64,
                 learning=None, readers: int = 1, once: bool = False
                 ) -> Iterator[Tuple[pd.DataFrame, Optional[np.ndarray]]]:
        """The scope's matchable rows in `scope_batches`' batches, each as a frame of its keys
        (user_id, the 0/1 `label` and ROW, the row's place in the batch) and one matrix of its
        features of `dtype`, filled from Arrow a piece at a time on up to `readers` threads
        (`scope_matrices`): the features are never a frame. Once
        `learning()` is false when the next batch is asked for, that batch and the rest are
        read for their keys alone (their matrix None). The first batch is the one every model
        of the scope shares (`shared_first`) where it is the scope's only batch, or where the
        model learns from its first batch alone when it can (`once`, a linear or
        nearest-neighbour model): read-only, and read once for all of them."""
        taken = 0
        shared = once or self.scope_users(scope) <= scope_reading.BATCH_ROWS
        batches = self._shared_matrices(scope, features, dtype, readers) if shared else scope_matrices(
            self.dataset, scope, features, dtype, readers)
        for users, x in batches:
            # What reading a large batch held goes back to the system before a model learns
            # from its matrix, and what learning from it held before the next is read: Arrow's
            # pool and the C allocator would keep it for as long as the process lives.
            large = x.nbytes >= RELEASED_BYTES
            if large:
                release_memory()
            yield self._keys(users, label, scope), x
            # The matrix is let go before the next batch is read.
            del users, x
            if large:
                release_memory()
            taken += 1
            if learning is not None and not learning():
                batches.close()
                break
        else:
            return
        # The batches already taken are read past for their keys: the rest are cut as before.
        for batch in itertools.islice(scope_tables(self.dataset, scope, ["user_id"], True), taken, None):
            yield self._keys(batch.column("user_id").to_numpy(zero_copy_only=False), label, scope), None

    def _shared_matrices(self, scope: str, features: List[str], dtype, readers: int
                         ) -> Iterator[Tuple[np.ndarray, np.ndarray]]:
        """`scope_matrices`, its first batch the one `shared_first` holds."""
        first = self.shared_first(scope, features, dtype, readers)
        if first is None:
            return
        yield first
        del first
        # The batches after it, the first cut but not read again (`skip`).
        yield from scope_matrices(self.dataset, scope, features, dtype, readers, 1)

    def shared_first(self, scope: str, features: List[str], dtype, readers: int = 1
                     ) -> Optional[Tuple[np.ndarray, np.ndarray]]:
        """The first batch of the scope's matchable rows (`scope_matrices`: user ids, matrix of
        `dtype`), read once for every model that learns from it, the types learning side by side
        included: the types of a node and the kinds of one type of matrix learn from the same
        rows, which read afresh cost each of them a read of the table (at 10^6 users of 1,024
        values a linear and a nearest-neighbour model of each of three types read the same first
        batch of 1.6 GB six times). One scope's batch of one type of matrix is held at a time,
        read-only (no model writes into the rows it learns from), until another is asked for
        or `forget_first`; None for a scope of no matchable row."""
        key = (scope, tuple(features), np.dtype(dtype).str)
        with self._first_lock:
            if self._first is None or self._first[0] != key:
                # The batch held before goes first: two are never held for this.
                self._first = None
                read = next(iter(scope_matrices(self.dataset, scope, features, dtype, readers)), None)
                if read is None:
                    return None
                read[1].flags.writeable = False
                self._first = (key, read)
            return self._first[1]

    def forget_first(self) -> None:
        """Lets go of the first batch `shared_first` holds (the models that learn from it have)."""
        with self._first_lock:
            self._first = None

    def _keys(self, users: np.ndarray, label: str, scope: str) -> pd.DataFrame:
        """The keys of a batch's rows, PAST_BOUND set on those of seed users past the bound (no
        model learns from them; they are still scored)."""
        return pd.DataFrame({"user_id": users, label: self._is_seed(users, label).astype(np.int64),
                             ROW: np.arange(len(users)), PAST_BOUND: self._past(users, label, scope)})

    def scope_users(self, scope: str) -> int:
        """How many matchable users the scope holds, seed users past the bound included."""
        return self._scope_counts().get(("", scope), (0, 0))[1]

    def class_counts(self, label: str, scope: str) -> Tuple[int, int]:
        """(seed users, other users) of `label` among the scope's matchable users, its seed users
        past the bound in neither."""
        counts = self._scope_counts()
        matchable = counts.get(("", scope), (0, 0))[1]
        if not label:
            return 0, matchable
        kept, seeds = counts.get((label, scope), (0, 0))
        return kept, matchable - seeds

    def matchable_rows(self) -> pa.Table:
        """(user_id, scope) of the table's matchable rows, in the table's order, read once."""
        if self._matchable is None:
            rows = self.dataset.to_table(columns=["user_id", "scope"], filter=ds.field("matchable") == 1)
            self._matchable = pa.table({name: rows.column(name).cast(pa.string()) for name in ("user_id", "scope")})
        return self._matchable

    def _scope_counts(self) -> Dict[Tuple[str, str], Tuple[int, int]]:
        """The counts of `_all_counts`, taken once for the table."""
        if self._counts is None:
            self._counts = self._all_counts()
        return self._counts

    def _all_counts(self) -> Dict[Tuple[str, str], Tuple[int, int]]:
        rows = self.matchable_rows()
        counts = {("", row["scope"]): (0, row["user_id_count"])
                  for row in rows.group_by("scope").aggregate([("user_id", "count")]).to_pylist()}
        if not self.seeds:
            return counts
        # One hash join of every label's seed users with the rows, whatever the number of labels.
        seeded = self._seed_pairs().join(rows, "user_id", join_type="inner")
        past = np.zeros(seeded.num_rows, dtype=bool)
        for scope, users in self._past_bound.items():
            past |= (pc.and_(pc.equal(seeded.column("scope"), scope), pc.is_in(seeded.column("user_id"), value_set=users))
                     .to_numpy(zero_copy_only=False))
        seeded = seeded.append_column("kept", pa.array((~past).astype(np.int64)))
        counts.update({(row["label"], row["scope"]): (row["kept_sum"], row["user_id_count"])
                       for row in seeded.group_by(["label", "scope"]).aggregate(
                           [("user_id", "count"), ("kept", "sum")]).to_pylist()})
        return counts

    def seed_user_ids(self, label: str, scopes: Sequence[str]) -> np.ndarray:
        """The distinct seed users of `label` that the table holds in the given scopes, in the
        table's order (a seed user is a matched, so matchable, user)."""
        rows = self.matchable_rows()
        seeds = self.seeds.get(label, pa.array([], type=pa.string()))
        chosen = pc.and_(pc.is_in(rows.column("scope"), value_set=pa.array(list(scopes), type=pa.string())),
                         pc.is_in(rows.column("user_id"), value_set=seeds))
        return pd.unique(rows.column("user_id").filter(chosen).to_numpy(zero_copy_only=False))


def load_training_data(training_data_dir_path: str) -> Tuple[Dict[str, Any], TrainingTable]:
    """The index of `prepare_training_data`'s output and its training table with the seed users
    of every label."""
    index_path = os.path.join(training_data_dir_path, TRAINING_INDEX)
    data_path = os.path.join(training_data_dir_path, TRAINING_DATA)
    if not os.path.exists(index_path) or not os.path.exists(data_path):
        raise MediaDcrError.from_safe("No training data found for scoring users")
    with open(index_path) as index_file:
        index = json.load(index_file)
    labels_path = os.path.join(training_data_dir_path, os.path.basename(str(index.get("labels_file"))))
    if not os.path.exists(labels_path):
        raise MediaDcrError.from_safe("No training data found for scoring users")
    labels = ds.dataset(labels_path, format="parquet").to_table(columns=["user_id", "label"]).to_pandas()
    return index, TrainingTable.of_frame(ds.dataset(data_path, format="parquet"), labels)

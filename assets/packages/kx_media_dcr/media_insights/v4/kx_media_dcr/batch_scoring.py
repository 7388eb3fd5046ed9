"""Scoring where the data is: the trained models applied to the training table in the Spark
executors, one task per row group of the table's files, so the driver holds the models and the
scores, never the features of a scope.

A scoring pass is a list of `ScoringEntry`s: a model (its kind and the library's own object),
the scope whose rows it scores and, for a held-out evaluation, the users it may score (the
scope's matchable rows of those users only). The models go to the executors once, in one
broadcast; each task reads its row group with pyarrow (the key columns first, the features
only where an entry scores a row of it), builds one numeric matrix of the rows an entry
scores and yields (entry, unit, row, user id, score) as Arrow batches. The driver puts each
entry's scores back into the table's order: its files in the dataset's order, their row groups
and rows in theirs, the order in which the table is read in the driver.

For the distances to the embedding of an evaluation, a summing pass is a list of `SumsEntry`s:
the users of a scope that one ranking of held-out users ranks, each user's place in it, and
where the ranking's segments start (the places between which the distances read the summed
embeddings of the best-ranked users). Each task adds up, in the order of the ranking, the
embeddings of its row group's ranked rows per segment, and yields one sum per segment it holds
(`SUMS`); the driver adds each segment's sums up in the order of the units, so it holds at most
a sum per segment of each ranking, never the embeddings. The sums come back in jobs of units
whose sums take at most SUMS_JOB_BYTES.

Without a Spark session the driver runs the same functions over the units itself, one after
the other, so the scores and sums are the same with or without executors.

This module imports nothing of the package but `stored_embeddings`, the reader of the stored
features: both are shipped to the executors by value, so an executor needs only the libraries
(numpy, pyarrow, xgboost, scikit-learn), never the package's
archive. The same functions score in the driver, so a row's score does not depend on where it
was scored.
"""
from typing import Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from . import stored_embeddings
from .stored_embeddings import feature_rows, stored_columns

XGB = "XGB"
LOGIT = "LOGIT"
# The schema of what a scoring task yields: the entry, the unit (row group) and the row within
# it, the user and the score.
SCORES = pa.schema([("entry", pa.int32()), ("unit", pa.int32()), ("row", pa.int32()), ("user_id", pa.string()),
                    ("score", pa.float64())])
# The values of the rows of a row group scored at once (`score_unit`): what a task holds
# beside its row group.
SCORE_VALUES = 1 << 22
SCORES_DDL = "entry int, unit int, row int, user_id string, score double"
# The threads one slice of rows (in the driver) or one task (in an executor) predicts on.
SCORING_THREADS = 1
# The schema of what a summing task yields: the entry, the unit, the segment of the entry's
# ranking, the rows summed and their sum.
SUMS = pa.schema([("entry", pa.int32()), ("unit", pa.int32()), ("segment", pa.int32()), ("rows", pa.int64()),
                  ("sum", pa.list_(pa.float64()))])
SUMS_DDL = "entry int, unit int, segment int, rows long, sum array<double>"
# The most the sums of one summing job take when they come back to the driver.
SUMS_JOB_BYTES = 128 << 20
# The description of the Spark jobs that score, which Spark's event log and UI show with
# their stages and tasks.
SCORING_JOB = "kx_media_dcr: scoring users in the executors"
SUMS_JOB = "kx_media_dcr: summing held-out embeddings in the executors"
DESCRIPTION = "spark.job.description"


class ScoringEntry(NamedTuple):
    kind: str
    model: object
    scope: str
    # The users whose matchable rows the entry scores; every row of the scope when None.
    users: Optional[pa.Array] = None


class SumsEntry(NamedTuple):
    # The number of the ranking whose segments the sums are of.
    ranking: int
    scope: str
    # The ranked users of the scope (the scope's matchable rows of them are summed), and each
    # one's place in the ranking.
    users: pa.Array
    places: np.ndarray
    # Where each segment of the ranking starts, ascending from 0: segment j holds the places
    # from starts[j] up to starts[j + 1].
    starts: np.ndarray


def slice_scores(kind: str, model, x: np.ndarray) -> np.ndarray:
    """The probability of the positive class of each row of `x`: the boosted trees' prediction,
    the linear model's row by row (`row_wise_logit_scores`), the nearest neighbours' vote."""
    if len(x) == 0:
        return np.zeros(0)
    if kind == XGB:
        import xgboost as xgb

        # The model keeps the threads it learned on, but the slices and tasks that score are
        # what runs side by side: each predicts on one thread (the scores are the same on any).
        # The rows are predicted in place: the scores a matrix of them gives, without the copy.
        with xgb.config_context(nthread=SCORING_THREADS):
            return model.inplace_predict(x)
    if kind == LOGIT:
        return row_wise_logit_scores(model, x)
    return model.predict_proba(x)[:, 1]


def row_wise_logit_scores(pipeline, x: np.ndarray) -> np.ndarray:
    """The scaled-and-logistic pipeline's probability of the positive class, computed row by
    row: each row's sum of products is reduced on its own, so a row's score is the same to
    the last bit whatever rows are scored with it (a product of matrices may round a row
    differently by its place in the matrix, which splits tied users and moves the points of a
    ROC curve with the batching)."""
    from scipy.special import expit

    scaler, logistic = pipeline[0], pipeline[-1]
    scaled = scaler.transform(x)
    return expit((scaled * logistic.coef_[0]).sum(axis=1) + logistic.intercept_[0])


def matrix_dtype(kind: str):
    """The type the features of a model are held in: the boosted trees read every value as a
    float32 (the library converts what it is given), so their rows are held as float32 and
    score and learn exactly as from doubles, in half the memory; the other kinds compute in
    doubles."""
    return np.float32 if kind == XGB else np.float64


def score_dtype(kind: str):
    """The type of the scores `slice_scores` gives for a kind (the boosted trees predict in
    float32): the scores travel from the executors as doubles, which hold them exactly, and
    are read back as this type, so they are the values the driver's own scoring gives."""
    return np.float32 if kind == XGB else np.float64


def feature_matrix(table: pa.Table, features: Sequence[str], dtype=np.float64) -> np.ndarray:
    """The features `features` of `table` as one row-major matrix of `dtype`, filled from Arrow
    without an intermediate frame: `stored_embeddings.feature_rows`, from the list of a stored
    table or from a column per feature."""
    return feature_rows(table, features, dtype)


def units_of(files: Sequence[str]) -> List[Tuple[int, str, int]]:
    """(unit, path, row group) of every row group of the files, in their order."""
    units = []
    for path in files:
        for group in range(pq.ParquetFile(path).metadata.num_row_groups):
            units.append((len(units), path, group))
    return units


def _entry_rows(keys: pa.Table, entry) -> np.ndarray:
    """The rows of `keys` (user_id and scope as strings, matchable) that `entry` scores."""
    chosen = pc.equal(keys.column("scope"), entry.scope)
    if entry.users is not None:
        chosen = pc.and_(chosen, pc.equal(keys.column("matchable"), 1))
        chosen = pc.and_(chosen, pc.is_in(keys.column("user_id"), value_set=entry.users))
    return np.flatnonzero(pc.fill_null(chosen, False).to_numpy(zero_copy_only=False))


def _group_rows(entries, features: Sequence[str], path: str, group: int):
    """The rows of one row group that each entry takes ((number, entry, rows) of the entries that
    take any), the row group's stored `features`, its user ids and the rows of a slice of at most
    SCORE_VALUES values; None where no entry takes a row (the values are then never read)."""
    parquet = pq.ParquetFile(path)
    keys = parquet.read_row_group(group, columns=["user_id", "scope", "matchable"])
    # The keys as strings once, for every entry.
    keys = pa.table({"user_id": keys.column("user_id").cast(pa.string()),
                     "scope": keys.column("scope").cast(pa.string()), "matchable": keys.column("matchable")})
    chosen = [(number, entry, _entry_rows(keys, entry)) for number, entry in enumerate(entries)]
    chosen = [(number, entry, rows) for number, entry, rows in chosen if len(rows)]
    if not chosen:
        return None
    values = parquet.read_row_group(group, columns=stored_columns(parquet.schema_arrow.names, features))
    return chosen, values, keys.column("user_id"), max(1, SCORE_VALUES // max(1, len(features)))


def score_unit(entries: Sequence[ScoringEntry], features: Sequence[str], unit: int, path: str,
               group: int) -> Iterator[pa.RecordBatch]:
    """The scores of every entry over the rows of one row group that it scores, a slice of at
    most SCORE_VALUES values at a time, the entries that score the same rows (`same_rows`) from
    one read of each slice (`slice_matrices`): a task holds its row group and one slice's matrix
    of each type its entries read."""
    read = _group_rows(entries, features, path, group)
    if read is None:
        return
    chosen, values, ids, step = read
    for sharing in same_rows(chosen):
        rows = sharing[0][2]
        dtypes = [np.dtype(matrix_dtype(entry.kind)) for _, entry, _ in sharing]
        # Every entry of the rows scores the same slices as it would alone, so its scores are
        # those of its own slicing whatever entries share its rows.
        for start in range(0, len(rows), step):
            taken = rows[start:start + step]
            matrices = slice_matrices(_rows_of(values, taken), features, dtypes)
            users = _rows_of(ids, taken).combine_chunks()
            places = pa.array(taken.astype(np.int32))
            for (number, entry, _), dtype in zip(sharing, dtypes):
                scores = slice_scores(entry.kind, entry.model, matrices[dtype])
                yield pa.RecordBatch.from_arrays(
                    [pa.array(np.full(len(taken), number, dtype=np.int32)),
                     pa.array(np.full(len(taken), unit, dtype=np.int32)),
                     places, users, pa.array(np.asarray(scores, dtype=np.float64))], schema=SCORES)


def _rows_of(data, rows: np.ndarray):
    """The rows `rows` (ascending) of an Arrow table or array: a slice of it where they are
    consecutive (a scope's every row), which copies no value; else a copy of those rows."""
    if len(rows) and int(rows[-1]) - int(rows[0]) == len(rows) - 1:
        return data.slice(int(rows[0]), len(rows))
    return data.take(pa.array(rows))


def same_rows(chosen):
    """The entries of `_group_rows` (number, entry, rows) in groups of those that score the same
    rows of the row group, in the order of each group's first entry: the audience models of a
    scope's types score all of its rows, a type's kinds the same held-out users."""
    groups = {}
    for number, entry, rows in chosen:
        groups.setdefault(rows.tobytes(), []).append((number, entry, rows))
    return list(groups.values())


def slice_matrices(table: pa.Table, features: Sequence[str], dtypes) -> Dict[np.dtype, np.ndarray]:
    """The features of `table` as a read-only matrix of each type of `dtypes`, read from Arrow
    once: where doubles are asked for, a float32 matrix is cast from them (each value rounded
    once, as a read into float32 rounds it) where the table stores floating values; else each
    type read on its own (`feature_matrix`)."""
    wanted = list(dict.fromkeys(np.dtype(dtype) for dtype in dtypes))
    floating = all(pa.types.is_floating(field.type.value_type if pa.types.is_list(field.type)
                                        or pa.types.is_large_list(field.type) else field.type)
                   for field in table.schema)
    matrices = {}
    if floating and np.dtype(np.float64) in wanted:
        matrices[np.dtype(np.float64)] = feature_matrix(table, features, np.float64)
    doubles = matrices.get(np.dtype(np.float64))
    for dtype in wanted:
        if dtype not in matrices:
            matrices[dtype] = doubles.astype(dtype) if doubles is not None else feature_matrix(table, features, dtype)
    for matrix in matrices.values():
        matrix.flags.writeable = False
    return matrices


def sum_unit(entries: Sequence[SumsEntry], features: Sequence[str], unit: int, path: str,
             group: int) -> Iterator[pa.RecordBatch]:
    """The summed `features` of the rows of one row group that each entry ranks, per segment of
    its ranking: the rows taken in the order of their places, a slice of at most SCORE_VALUES
    values at a time, each segment's rows added one after the other in that order, so the sums
    do not depend on how the row group holds them or how it is sliced."""
    read = _group_rows(entries, features, path, group)
    if read is None:
        return
    chosen, values, ids, step = read
    for number, entry, rows in chosen:
        places = np.asarray(entry.places)[pc.index_in(ids.take(pa.array(rows)), value_set=entry.users).to_numpy()]
        order = np.argsort(places, kind="stable")
        rows, places = rows[order], places[order]
        segments = np.searchsorted(np.asarray(entry.starts), places, side="right") - 1
        found, counts, sums = [], [], []
        for start in range(0, len(rows), step):
            x = feature_matrix(values.take(pa.array(rows[start:start + step])), features, np.float64)
            part = segments[start:start + step]
            heads = np.flatnonzero(np.r_[True, part[1:] != part[:-1]])
            for head, end in zip(heads, np.r_[heads[1:], len(part)]):
                if found and found[-1] == part[head]:
                    # The segment goes on from the slice before: its sum so far comes first.
                    x[head] += sums[-1]
                else:
                    found.append(int(part[head]))
                    counts.append(0)
                    sums.append(None)
                # One row after the other, as a running sum adds them (a reduction pairs them).
                sums[-1] = np.cumsum(x[head:end], axis=0)[-1]
                counts[-1] += int(end - head)
        flat = np.concatenate(sums)
        offsets = np.arange(len(found) + 1, dtype=np.int32) * len(features)
        yield pa.RecordBatch.from_arrays(
            [pa.array(np.full(len(found), number, dtype=np.int32)), pa.array(np.full(len(found), unit, dtype=np.int32)),
             pa.array(np.asarray(found, dtype=np.int32)), pa.array(np.asarray(counts, dtype=np.int64)),
             pa.ListArray.from_arrays(pa.array(offsets), pa.array(flat, type=pa.float64()))], schema=SUMS)


def release_memory() -> None:
    """Hands the memory freed by a piece of work back to the system: Arrow's pool keeps what it
    freed for reuse, and the C allocator the tail of its heap, each for as long as the process
    lives (an idle Python worker of the executors, the driver between its steps)."""
    import ctypes
    import gc

    gc.collect()
    pa.default_memory_pool().release_unused()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass  # not the GNU C library: its allocator keeps what it keeps


def unit_runner(broadcast, units: Sequence[Tuple[int, str, int]], features: Sequence[str], work, entry_type):
    """The function `mapInArrow` runs over batches of unit numbers ("id", places in `units`):
    `work(entries, features, unit, path, row group)` of each unit, the entries (of
    `entry_type`) read from the broadcast once per task."""

    def run(batches):
        import gc
        import pickle

        # The worker collects its garbage after every task, and this task once more
        # (`release_memory`): what is alive before the task (the libraries, imported once
        # for the worker's tasks) is moved out of the collector's reach, so that a collection
        # walks only what the task made (in full, a tenth of a second for every task).
        gc.freeze()
        entries = [entry_type(*entry) for entry in pickle.loads(broadcast.value)]
        try:
            for batch in batches:
                for number in batch.column(0).to_pylist():
                    yield from work(entries, features, *units[number])
        finally:
            # The worker stays for the session's next task: it keeps nothing of this one.
            del entries
            release_memory()

    return run


def driver_units(units: Sequence[Tuple[int, str, int]], entries: Sequence, features: Sequence[str], work,
                 schema: pa.Schema) -> pa.Table:
    """What `work` yields over the units, run in the driver one unit after the other: what the
    executors do, where there is no Spark session."""
    return pa.Table.from_batches([batch for unit, path, group in units
                                  for batch in work(entries, list(features), unit, path, group)], schema=schema)


class _Executors:
    """Jobs run by the Spark executors over units, the entries broadcast once for all of them,
    each job described as `description` in Spark's event log and UI."""

    def __init__(self, ss, entries: Sequence, description: str):
        import sys

        from pyspark import cloudpickle

        from . import neighbour_regions

        cloudpickle.register_pickle_by_value(sys.modules[__name__])
        # The reader of the stored features travels with it.
        cloudpickle.register_pickle_by_value(stored_embeddings)
        # The bounded nearest-neighbour scorer is a class of the package: its models travel by value.
        cloudpickle.register_pickle_by_value(neighbour_regions)
        self.ss, self.context, self.description = ss, ss.sparkContext, description
        # Plain tuples, pickled by value where a class is the package's: a broadcast is unpickled
        # by reference, and the executors know no package.
        self.broadcast = self.context.broadcast(cloudpickle.dumps([tuple(entry) for entry in entries]))

    def run(self, units: Sequence[Tuple[int, str, int]], features: Sequence[str], work, entry_type,
            ddl: str, schema: pa.Schema) -> pa.Table:
        described = self.context.getLocalProperty(DESCRIPTION)
        self.context.setLocalProperty(DESCRIPTION, self.description)
        try:
            # The units' numbers, one partition each: a frame of the engine's own, which takes no
            # Python worker to build (the units travel with the function).
            frame = self.ss.range(0, len(units), 1, len(units))
            found = frame.mapInArrow(unit_runner(self.broadcast, list(units), list(features), work, entry_type),
                                     ddl).toArrow()
        finally:
            self.context.setLocalProperty(DESCRIPTION, described)
        return found.cast(schema)

    def close(self) -> None:
        self.broadcast.destroy()


def ordered_scores(scores: pa.Table, count: int) -> List[pa.Table]:
    """Per entry, its (user_id, score) rows in the table's order."""
    ordered = scores.sort_by([("entry", "ascending"), ("unit", "ascending"), ("row", "ascending")])
    entry = ordered.column("entry").to_numpy()
    bounds = np.searchsorted(entry, np.arange(count + 1))
    return [ordered.slice(a, b - a).select(["user_id", "score"]) for a, b in zip(bounds[:-1], bounds[1:])]


def spark_scores(ss, files: Sequence[str], entries: Sequence[ScoringEntry], features: Sequence[str]) -> List[pa.Table]:
    """Per entry, the (user_id, score) of the rows it scores, in the table's order, scored by
    the Spark executors of `ss`, one task per row group of `files` (by the driver, unit by unit,
    when `ss` is None)."""
    units = units_of(files)
    if not units or not entries:
        return [pa.table({"user_id": pa.array([], pa.string()), "score": pa.array([], pa.float64())})
                for _ in entries]
    if ss is None:
        return ordered_scores(driver_units(units, entries, features, score_unit, SCORES), len(entries))
    executors = _Executors(ss, entries, SCORING_JOB)
    try:
        scores = executors.run(units, features, score_unit, ScoringEntry, SCORES_DDL, SCORES)
    finally:
        executors.close()
    return ordered_scores(scores, len(entries))


def sums_jobs(units: Sequence[Tuple[int, str, int]], entries: Sequence[SumsEntry], width: int,
              job_bytes: Optional[int] = None) -> List[List[Tuple[int, str, int]]]:
    """The units in jobs of consecutive units whose sums take at most `job_bytes`
    (SUMS_JOB_BYTES), each job at least one unit: a unit yields at most a sum per segment of
    each entry's ranking and per row it holds."""
    limit = SUMS_JOB_BYTES if job_bytes is None else job_bytes
    jobs, held = [], limit
    for unit in units:
        rows = pq.ParquetFile(unit[1]).metadata.row_group(unit[2]).num_rows
        size = sum(min(rows, len(entry.starts)) for entry in entries) * (8 * width + 32)
        if held + size > limit:
            jobs.append([])
            held = 0
        jobs[-1].append(unit)
        held += size
    return jobs


def add_sums(found: pa.Table, entries: Sequence[SumsEntry], totals: List[np.ndarray], counts: List[np.ndarray]) -> None:
    """Adds the sums of a job (`SUMS`) to each ranking's `totals` (one row per segment) and
    `counts`, in the order of the units, then of the entries: the same order however the units
    are cut into jobs."""
    if not found.num_rows:
        return
    found = found.sort_by([("unit", "ascending"), ("entry", "ascending"), ("segment", "ascending")])
    rankings = np.asarray([entry.ranking for entry in entries])[found.column("entry").to_numpy()]
    segments = found.column("segment").to_numpy()
    rows = found.column("rows").to_numpy()
    width = totals[0].shape[1] if totals else 0
    values = found.column("sum").combine_chunks().flatten().to_numpy().reshape(len(segments), width)
    for ranking in np.unique(rankings):
        mine = rankings == ranking
        np.add.at(totals[ranking], segments[mine], values[mine])
        np.add.at(counts[ranking], segments[mine], rows[mine])


def embedding_sums(ss, files: Sequence[str], entries: Sequence[SumsEntry], features: Sequence[str],
                   rankings: int) -> List[Tuple[np.ndarray, np.ndarray]]:
    """Per ranking (0 to `rankings` - 1), the summed `features` of its rows per segment, and the
    rows summed per segment: added up by the Spark executors of `ss` (one task per row group of
    `files`, the sums back in jobs of at most SUMS_JOB_BYTES), or by the driver, unit by unit,
    when `ss` is None."""
    segments = [0] * rankings
    for entry in entries:
        segments[entry.ranking] = max(segments[entry.ranking], len(entry.starts))
    totals = [np.zeros((count, len(features))) for count in segments]
    counts = [np.zeros(count, dtype=np.int64) for count in segments]
    units = units_of(files)
    if not units or not entries:
        return list(zip(totals, counts))
    jobs = sums_jobs(units, entries, len(features))
    if ss is None:
        for job in jobs:
            add_sums(driver_units(job, entries, features, sum_unit, SUMS), entries, totals, counts)
        return list(zip(totals, counts))
    executors = _Executors(ss, entries, SUMS_JOB)
    try:
        for job in jobs:
            add_sums(executors.run(job, features, sum_unit, SumsEntry, SUMS_DDL, SUMS), entries, totals, counts)
    finally:
        executors.close()
    return list(zip(totals, counts))

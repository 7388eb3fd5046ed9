"""The rows of the training table's embeddings, chosen and ordered on their keys alone.

A stored row is named by its place: the number of the file that holds it (its rank in the
stored table's files, by name) and its index in that file (`placed`), read from the scan's own
metadata, so naming a row reads no value. The keys are tens of bytes a row beside lists of
thousands: the driver reads them from the stored files' key columns alone, in Arrow, with no
Spark job. The choice of one embedding per user and scope (`chosen_keys`) groups the keys and
places there; only the rows of a user and scope stored more than once are read with their
values, the least list winning. The training table's order (`ordered_rows`) is fixed there
too: the keys are ordered and cut into parts, each part naming a shuffle slot; the values are
then joined to their places where they are read and move once, to their part, where they are
sorted by their key's rank. So the vectors of a thousand values are read once and shuffled
once, and that one read takes the stored table's digest too (`stored` with `digested`,
`observed_digest`).
"""
import math
import os
import sys
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as pads
import pyarrow.parquet as pq
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F
from pyspark.sql import types as T
from pyspark.sql.pandas.types import from_arrow_type

from .error import MediaDcrError
from .ingest import embedding_names
from .model_quality import embedding_columns
from .privacy import DIGEST_SUMS, ROW_HASH, DataDigest, digest_sums, hashed_rows, spark_data_digest, summed_digest
from .stored_embeddings import EMBEDDING, UNEQUAL_WIDTHS, first_width, stores_list
from .utils import columns_array, data_files, parquet_rows, path_size

# The columns that name a stored row's place: its file's number and its index in that file.
FILE = "_file"
ROW = "_row"
PLACE = (FILE, ROW)
# The count of stored rows of a key's group, and the group's scope (`chosen_keys`).
ROWS = "_rows"
GROUP = "_group_scope"
# The shuffle slot that carries a key to its part of the training table, and the key's rank in
# the table's order.
SLOT = "_slot"
RANK = "_rank"
# A stored row read from a file the driver does not see among the stored table's files.
STORED_NOT_SHARED = ("The stored embeddings Spark read are not the files the driver sees: the driver and every "
                     "executor must see the same storage at the task's paths")
# The fewest bytes of stored embeddings a part of the training table is cut for.
PART_BYTES = 8 << 20


def placed(stored: DataFrame, files: Sequence[str], values=None, hashed: bool = False) -> DataFrame:
    """(user_id, scope, EMBEDDING, FILE, ROW) of a stored table as read from its `files`, each row
    with its place (FILE the file's index in `files`, missing for a file not among them, which
    `width_checks` counts); EMBEDDING is `values` where given (an expression of the table's
    columns). With `hashed`, each row also holds ROW_HASH, its hash over every column of the
    table as read (`privacy.hashed_rows`)."""
    values = F.col(EMBEDDING) if values is None else values
    extra = []
    if hashed:
        stored, column = hashed_rows(stored)
        extra = [F.col(column).alias(ROW_HASH)]
    numbers = F.create_map(*[F.lit(x) for number, path in enumerate(files) for x in (os.path.basename(path), number)])
    file = F.try_element_at(numbers, F.col("_metadata.file_name")).cast("long") if files else F.lit(None).cast("long")
    return stored.select("user_id", "scope", values.alias(EMBEDDING), file.alias(FILE),
                         F.col("_metadata.row_index").alias(ROW), *extra)


def key_columns(path: str, columns: Sequence[str]) -> pa.Table:
    """The `columns` of the Parquet dataset (a folder, as Spark reads it, or one file) at `path`,
    read in the driver and typed as texts: the keys of the training table, which Spark joins as
    texts."""
    table = pads.dataset(path, format="parquet").to_table(columns=list(columns))
    return pa.table({name: table[name].cast(pa.string()) for name in columns})


def chosen_keys(path: str, per_user: bool = False, missing_scope: Optional[str] = None) -> pa.Table:
    """(user_id, scope, FILE, ROW, ROWS, GROUP) of each group of the stored table at `path` per
    user and scope, or with `per_user` per user alone, of the user's first scope in text order
    (a missing scope last): the place of the group's first row and how many rows the group
    holds, found on the stored keys and places alone (read in the driver, `placed`'s numbering
    of the files), and the group's scope as GROUP (which a caller keeps where it drops the
    scope). A missing scope reads as `missing_scope` where one is given. A group of one row
    keeps that row; `ordered_rows` gives a key whose group holds several the place of the one
    of the least list of values (lists ordered as Spark orders arrays, a missing list last), the
    same row whatever order they were stored in. A row of no user is no key of a table."""
    parts = []
    for number, file in enumerate(_stored_files(path)):
        read = pq.ParquetFile(file).read(columns=["user_id", "scope"])
        parts.append(pa.table({"user_id": read["user_id"].cast(pa.string()), "scope": read["scope"].cast(pa.string()),
                               FILE: pa.array(np.full(read.num_rows, number, dtype=np.int64)),
                               ROW: pa.array(np.arange(read.num_rows, dtype=np.int64))}))
    found = pa.concat_tables(parts)
    if missing_scope is not None:
        found = found.set_column(1, "scope", pc.fill_null(found["scope"], missing_scope))
    found = found.filter(pc.is_valid(found["user_id"]))
    # The rows in the order of their places (files by number, rows by index): a group's least
    # position is its first row's place.
    found = found.append_column("_position", pa.array(np.arange(found.num_rows, dtype=np.int64)))
    groups = found.group_by(["user_id", "scope"], use_threads=False).aggregate(
        [("_position", "min"), ("_position", "count")])
    if per_user:
        # A missing scope last, then the scopes in the order of their bytes, as Spark orders texts.
        order = pc.sort_indices(pa.table({"u": groups["user_id"], "m": pc.is_null(groups["scope"]),
                                          "s": groups["scope"]}),
                                sort_keys=[("u", "ascending"), ("m", "ascending"), ("s", "ascending")])
        groups = groups.take(order)
        users = groups["user_id"]
        first = np.ones(groups.num_rows, dtype=bool)
        if groups.num_rows > 1:
            first[1:] = pc.not_equal(users.slice(1), users.slice(0, groups.num_rows - 1)).to_numpy(
                zero_copy_only=False)
        groups = groups.filter(pa.array(first))
    at = groups["_position_min"]
    return pa.table({"user_id": groups["user_id"], "scope": groups["scope"], FILE: found[FILE].take(at),
                     ROW: found[ROW].take(at), ROWS: groups["_position_count"], GROUP: groups["scope"]})


def left_joined(left: pa.Table, right: pa.Table, keys: Sequence[str]) -> pa.Table:
    """`left` with the other columns of `right` where every one of `keys` holds the same value
    (a missing value matches none, as in Spark's joins), missing for a row of none; `right`
    holds each key once. Rows are joined by their indexes, so a column of any type is carried;
    the keys are compared as texts, so a frame Spark collected with large texts (a session's
    choice) joins keys read from files."""
    keys = list(keys)
    indexes = pa.table({**{key: left[key].cast(pa.string()) for key in keys},
                        "_left": pa.array(np.arange(left.num_rows))}).join(
        pa.table({**{key: right[key].cast(pa.string()) for key in keys}, "_right": pa.array(np.arange(right.num_rows))}),
        keys, join_type="left outer", use_threads=False)
    joined = left.take(indexes["_left"])
    for name in right.column_names:
        if name not in keys:
            joined = joined.append_column(name, right[name].take(indexes["_right"]))
    return joined


def _least_places(staged: DataFrame, rows: DataFrame) -> DataFrame:
    """`staged` (keys with places, ROWS and GROUP: `chosen_keys`) with the place of each key whose
    group holds several rows of `rows` replaced by that of the group's row of the least list of
    values (none where every list of the group is missing). The keys of those groups are
    broadcast, never the values: only their rows leave the scan with their values."""
    repeated = staged.where(F.col(ROWS) > 1).select(F.col("user_id").alias("_user"),
                                                   F.col(GROUP).alias("_scope")).distinct()
    same = (F.col("user_id") == F.col("_user")) & F.col("scope").eqNullSafe(F.col("_scope"))
    candidates = rows.join(F.broadcast(repeated), same, "left_semi")
    least = F.min(F.when(F.col(EMBEDDING).isNotNull(), F.struct(EMBEDDING, *PLACE)))
    winners = candidates.groupBy("user_id", "scope").agg(least.alias("_least")).select(
        F.col("user_id").alias("_user"), F.col("scope").alias("_scope"), F.lit(True).alias("_won"),
        *[F.col("_least")[n].alias(f"_won{n}") for n in PLACE])
    joined = staged.join(winners, (F.col("user_id") == F.col("_user")) & F.col(GROUP).eqNullSafe(F.col("_scope")),
                         "left")
    return joined.select(*[F.col(n) for n in staged.columns if n not in PLACE],
                         *[F.when(F.col("_won"), F.col(f"_won{n}")).otherwise(F.col(n)).alias(n) for n in PLACE])


def slots(parts: int) -> Dict[int, int]:
    """{part: slot}: for each part below `parts`, the least number that Spark's hash partitioning
    into `parts` partitions sends to that part: Spark's hash of a long (Murmur3, x86 32 bits,
    seed 42) taken modulo `parts` as `pmod` takes it, computed here rather than by a job."""
    found: Dict[int, int] = {}
    number = 0
    while len(found) < parts:
        found.setdefault(spark_long_hash(number) % parts, number)
        number += 1
    return found


def spark_long_hash(value: int) -> int:
    """Spark's `hash` of one long: Murmur3 x86 32 bits of its low then high word, seed 42, as a
    signed int."""
    def mixed(hashed: int, word: int) -> int:
        word = (word * 0xCC9E2D51) & _WORD
        word = ((word << 15) | (word >> 17)) & _WORD
        hashed ^= (word * 0x1B873593) & _WORD
        hashed = ((hashed << 13) | (hashed >> 19)) & _WORD
        return (hashed * 5 + 0xE6546B64) & _WORD

    value &= 0xFFFFFFFFFFFFFFFF
    hashed = mixed(mixed(42, value & _WORD), value >> 32) ^ 8
    hashed ^= hashed >> 16
    hashed = (hashed * 0x85EBCA6B) & _WORD
    hashed ^= hashed >> 13
    hashed = (hashed * 0xC2B2AE35) & _WORD
    hashed ^= hashed >> 16
    return hashed - (1 << 32) if hashed >> 31 else hashed


_WORD = 0xFFFFFFFF


def table_parts(ss: SparkSession, path: str) -> int:
    """The parts the training table is written in (`ordered_rows`), from the stored embeddings
    at `path`: one per PART_BYTES of their files, at most the session's shuffle partitions. A
    part is a file, and every pass over the table a task per file: a table of a few thousand
    users in as many parts as the cores ask for would cost every scoring of every audience type
    a task per part, each costing more than its rows."""
    most = max(1, int(ss.conf.get("spark.sql.shuffle.partitions")))
    return min(most, max(1, math.ceil(path_size(path) / PART_BYTES)))


def ordered_rows(ss: SparkSession, keys: pa.Table, rows: DataFrame, parts: int, observed: Sequence = (),
                 order: Sequence[str] = ("scope", "user_id")) -> DataFrame:
    """The frame of `keys` (an Arrow table of the columns `order`, FILE, ROW and other columns;
    a missing place for a key of no stored row) with the EMBEDDING of the row of `rows`
    (`placed`) at its place, missing for a key of none, in `parts` partitions ordered by `order`
    (a missing value first, texts in the order of their bytes, as Spark orders them); every
    column but EMBEDDING is the key's, of the Spark type of its Arrow type, and may be missing,
    as in a frame read from Parquet. Keys joined to `chosen_keys` (ROWS and GROUP among their
    columns) whose group holds several rows take the place of its least list. The keys are
    ordered and cut into parts of as many keys each in the driver (no job samples them for
    bounds, none stages them); the values join their places where they are read (the broadcast
    holds the keys with their places, slots and ranks, no value) and move once, to their key's
    part, sorted there by the key's rank. `observed` (an Observation and its aggregates) is
    taken over every row of `rows`."""
    # Every column of a frame made here may be missing, as in one read from Parquet.
    types = {field.name: from_arrow_type(field.type) for field in keys.schema}
    types.update({SLOT: T.LongType(), RANK: T.LongType()})

    def local(table: pa.Table, names: Sequence[str]) -> DataFrame:
        fields = [T.StructField(name, types[name]) for name in names]
        return ss.createDataFrame(table.select(list(names)), schema=T.StructType(fields))

    found = keys
    if ROWS in found.column_names and (pc.max(found[ROWS]).as_py() or 0) > 1:
        # Values are read to choose among a group's rows only where a group holds several.
        found = _least_places(local(found, found.column_names), rows).toArrow()
    # A missing value first, as Spark orders: each column after whether it holds a value.
    sort = pa.table({f"{i}{kind}": pc.is_valid(found[name]) if kind else found[name]
                     for i, name in enumerate(order) for kind in ("_held", "")})
    found = found.take(pc.sort_indices(sort, sort_keys=[(name, "ascending") for name in sort.column_names]))
    rank = np.arange(found.num_rows, dtype=np.int64)
    slot_of = slots(parts)
    slot = np.array([slot_of[part] for part in range(parts)], dtype=np.int64)[rank * parts // max(1, found.num_rows)]
    found = found.append_column(RANK, pa.array(rank)).append_column(SLOT, pa.array(slot))
    others = [name for name in found.column_names if name not in (*PLACE, SLOT, RANK, ROWS, GROUP, *order)]
    carried = (*order, *others, SLOT, RANK)
    has_place = pc.is_valid(found[FILE])
    located = found.filter(has_place)
    if not located.num_rows:
        # A place no row holds (row indexes start at 0): the join still reads every row, so
        # `observed` is taken, where a join to no key would be planned away unread.
        located = pa.table({name: pa.array([{FILE: 0, ROW: -1}.get(name)], found.schema.field(name).type)
                            for name in (*PLACE, *carried)})
    if observed:
        rows = rows.observe(*observed)
    every = rows.select(*PLACE, EMBEDDING).join(F.broadcast(local(located, (*PLACE, *carried))), list(PLACE)).select(
        *carried, EMBEDDING)
    missing = found.filter(pc.invert(has_place))
    if missing.num_rows:
        every = every.unionByName(local(missing, carried).withColumn(
            EMBEDDING, F.lit(None).cast(rows.schema[EMBEDDING].dataType)))
    return every.repartition(parts, SLOT).sortWithinPartitions(RANK).select(*order, *others, EMBEDDING)


def filled_values(width: int, lists: T.ArrayType) -> str:
    """The expression of EMBEDDING (lists of `width` values of the type `lists`) with a missing
    value, and a NaN of a floating-point type, read as 0, and a missing list as `width` zeros:
    what `zero_filled` does to each value of a table of columns, done to the list. Only lists
    of a type that holds no missing value have a missing list filled alone, no value passing
    through a function of its own. Spark types every list it reads from a file as one that may
    hold a missing value, the package's own stored lists too (`ingest` stores every value
    finite, a missing or unreadable one as 0), so their values pass the filling one by one;
    the filled lists then hold none, as the two-level form of their write needs
    (`utils.plain_lists`)."""
    kind = lists.elementType.simpleString()
    zero = f"CAST(0 AS {kind})"
    values = f"`{EMBEDDING}`"
    if lists.containsNull:
        value = "nanvl(x, NULL)" if kind in ("double", "float") else "x"
        values = f"transform({values}, x -> coalesce({value}, {zero}))"
    return f"coalesce({values}, array_repeat({zero}, {width})) AS `{EMBEDDING}`"


def stored(ss: SparkSession, path: str, digested: bool = False) -> Tuple[DataFrame, DataFrame, List[str]]:
    """(the stored embeddings at `path` as read, those rows with their places (`placed`), the
    feature names e0, e1, ...). A table stored with a column per value is read as its list; the
    width of a stored list is that of the table's first row, checked against every row as the
    training table is written (`width_checks`). With `digested` the rows carry their hashes, so
    that the checks' observation of the training table's one read of them
    (`width_checks(digested=True)`) takes the table's digest (`observed_digest`)."""
    read = ss.read.parquet(path)
    files = _stored_files(path)
    if stores_list(read.columns):
        width = first_width(files) or 0
        features = embedding_names(width)
        rows = placed(read, files, hashed=digested)
    else:
        features = embedding_columns(read.columns)
        rows = placed(read, files, columns_array(features) if features else F.array().cast("array<double>"),
                      hashed=digested)
    return read, rows, features


def _stored_files(path: str) -> List[str]:
    """The data files of the stored table at `path`: a folder's, or the one file."""
    return data_files(path) if os.path.isdir(path) else [path]


def width_checks(digested: bool = False) -> list:
    """(an Observation, its aggregates) over stored rows: their lists' least and greatest length,
    the missing lists and the rows of no place (`placed`), for `check_widths`; with `digested`, over rows that carry their
    hashes (`stored`), the sums of the hashes too, for `observed_digest`."""
    from pyspark.sql import Observation

    size = F.when(F.col(EMBEDDING).isNotNull(), F.size(EMBEDDING))
    return [Observation("embedding_widths"), F.min(size).alias("least"), F.max(size).alias("most"),
            F.count_if(F.col(EMBEDDING).isNull()).alias("missing"), F.count_if(F.col(FILE).isNull()).alias("unplaced"),
            *(digest_sums(ROW_HASH) if digested else [])]


def observed_digest(observed, read: DataFrame, path: str) -> DataDigest:
    """The digest of the stored table `read` (at `path`): the sums the training table's read of
    every stored row observed (`width_checks(digested=True)`), when they count exactly the rows
    the table's footers state; else, as when an engine ran a part of that read twice and
    observed its rows twice, the table digested by a read of its own."""
    seen = observed[0].get
    digest = summed_digest(seen) if all(name in seen for name in DIGEST_SUMS) else None
    if digest is not None and digest.rows == parquet_rows(_stored_files(path)):
        return digest
    return spark_data_digest(read)


def check_widths(observed, width: int) -> None:
    """Refuses stored embeddings whose lists (observed by `width_checks`) are not all of `width`
    values, and fails a read that found rows in files the driver does not see."""
    seen = observed[0].get
    if int(seen.get("unplaced") or 0):
        # A row read from a file the driver did not find among the stored files: the keys,
        # read by the driver, name none of its rows, so the table would lose its values.
        print("Stored embeddings read from %d rows of files the driver does not see" % seen["unplaced"],
              file=sys.stderr)
        raise MediaDcrError.from_safe(STORED_NOT_SHARED)
    least, most, missing = seen.get("least"), seen.get("most"), int(seen.get("missing") or 0)
    if missing or (least is not None and (least != width or most != width)):
        raise MediaDcrError.from_safe(UNEQUAL_WIDTHS.format(width))

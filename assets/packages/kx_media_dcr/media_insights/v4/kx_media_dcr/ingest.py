"""Loads the published datasets into Parquet files for the later nodes.

Every dataset is written as a Parquet directory under temp_dir and moved into the output
directory, so the output never holds working files. Columns get typed schemas: texts stay
texts, embedding values become doubles; nothing is parsed by hand.

A table is read strictly (`strict_input.check_table`, `strict_input.check_parquet` for a
Parquet upload) before Spark reads it: a row of the wrong
number of values, a NUL, a broken quote, bytes that are not UTF-8, a header line, and a quoted
value over two lines are refused with a safe error naming the table and the line, never stored
half or repaired. Spark then reads the file as the check did: line by line, a doubled quote
inside a quoted value standing for one quote, a byte-order mark before the first line ignored,
and any record it cannot parse failing the ingestion. Embeddings whose every text Arrow reads
as Spark does are read by Arrow in bulk instead (`plain_embeddings`), to the same stored table.
An ingestion that fails leaves nothing in its output (`strict_input.fail_closed`).
"""
import json
import os
import shutil
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Deque, List, Optional

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F
from pyspark.sql.types import StringType, StructField, StructType

from .error import MediaDcrError
from .helper import determine_num_embeddings
from .logger import get_logger
from .outputs import move_dataset
from .stored_embeddings import EMBEDDING
from .limits import MAX_AUDIENCE_TYPES, check_embedding_width, check_limit
from .node_failures import engine_refusal, fail_closed
from .parquet_check import ENGINE_READ_OPTIONS, check_parquet, read_upload
from .privacy import (DROPPED_MEMBERSHIPS, dropped_memberships, spark_bounded, spark_dropped_memberships,
                      spark_kept_flags, upload_secret)
from .table_rules import ID_PADDING, check_table, embeddings_first_row, refuse_irregular
from .timing import timed, with_timer_report
from .utils import EMBEDDING_COUNTS, parallel_files, present_id, write_embeddings, write_parquet

# The file each ingested dataset is stored as in its node's output.
AUDIENCES = "audiences.parquet"
MATCHING = "matching.parquet"
SEGMENTS = "segments.parquet"
DEMOGRAPHICS = "demographics.parquet"
EMBEDDINGS = "embeddings.parquet"
REPORT = "report.json"
# The refusal of a matching row that is not a pair, worded alike in every lineage.
MATCHING_NOT_PAIR = "Every row of the matching dataset must hold exactly two values: a user id and a matching id"


def _text_schema(columns: List[str]) -> StructType:
    return StructType([StructField(c, StringType(), True) for c in columns])


def read_csv(ss: SparkSession, path: str, columns: List[str], table: Optional[str] = None,
             wrong_width: Optional[str] = None) -> DataFrame:
    """The header-less CSV table `table` at `path` with the given text columns, checked strictly
    first; an empty field is null. Anything but a regular file is refused (`refuse_irregular`)."""
    if not refuse_irregular(path, f"The table '{table or columns[-1]}'"):
        raise MediaDcrError.from_safe("The dataset to ingest does not exist")
    check_table(path, table or columns[-1], len(columns), header=columns, wrong_width=wrong_width, line_breaks=False)
    return spark_csv(ss, path, _text_schema(columns))


def read_parquet(ss: SparkSession, path: str, columns: List[str], table: str) -> DataFrame:
    """The text columns `columns` of the Parquet upload `table` at `path`, checked strictly first
    (`strict_input.check_parquet`: the rules of a CSV table, and bounds on its rows and bytes
    read from its footer before any work)."""
    if not os.path.lexists(path):
        raise MediaDcrError.from_safe("The dataset to ingest does not exist")
    check_parquet(path, table, columns)
    try:
        frame = read_upload(ss, path, table)
    except Exception as error:  # the check read the file; the engine reports what it cannot read in many forms
        raise engine_refusal(error, f"The {table} dataset cannot be read as a Parquet file") from None
    return frame.select(*(F.col(column).cast("string") for column in columns))


def spark_csv(ss: SparkSession, path: str, schema: StructType) -> DataFrame:
    """Spark's reading of a table that `check_table` accepted: the same quotes and escapes, one
    record per line, and a failure rather than a repair where a record does not parse."""
    return ss.read.options(**ENGINE_READ_OPTIONS).csv(path, schema=schema, header=False, mode="FAILFAST", escape='"', multiLine=False)


def _ingest_table(ss: SparkSession, output_dir: str, temp_dir: str, csv_path: str, name: str,
                  columns: List[str], table: str, wrong_width: Optional[str] = None) -> int:
    """Stores the table; a row of an empty user id is left out (an empty matching id is stored
    as missing, which never matches)."""
    frame = read_csv(ss, csv_path, columns, table, wrong_width).where(present_id("user_id"))
    with fail_closed([os.path.join(output_dir, name)]):
        write_parquet(frame, temp_dir, output_dir, name)
        return frame.count()


@with_timer_report
@timed("ingest_audiences")
def ingest_audiences(output_dir: str, path: str, ss: SparkSession, temp_dir: str, timer_ref=None) -> None:
    """Stores the advertiser's audiences, at most MAX_AUDIENCE_TYPES types of them: every later
    node's work grows with the types, so an upload of more is refused before anything is
    stored. Which types an id keeps is drawn from the task's secret, read first: without one
    the ingestion fails closed before it reads the upload."""
    secret = upload_secret()
    if path.endswith(".parquet"):
        frame = read_parquet(ss, path, ["matching_id", "audience_type"], "audiences")
    else:
        frame = read_csv(ss, path, ["matching_id", "audience_type"], "audiences")
    check_audience_types(frame)
    # An empty matching id (null, or an empty text of a Parquet upload) is stored as missing,
    # which never matches, and counted; its type stays one of the upload's types.
    frame = frame.withColumn("matching_id", F.when(present_id("matching_id"), F.col("matching_id")))
    read = frame.agg(F.count(F.lit(1)).alias("rows"), F.count_if(F.col("matching_id").isNull()).alias("empty")).first()
    num_read, num_empty = int(read["rows"]), int(read["empty"] or 0)
    # An id counts in at most TYPES_PER_ID of the upload's types, chosen by a keyed draw. The
    # choice is made once, on the distinct rows held for the two jobs that read it: the
    # aggregation that counts the rows and the memberships dropped per type, and the write. (A
    # failure leaves the rows held to the session's end: releasing them could raise in place of
    # the engine's own fault.)
    flagged = spark_kept_flags(frame.dropDuplicates(), secret).persist()
    with fail_closed([os.path.join(output_dir, AUDIENCES), os.path.join(output_dir, REPORT)]):
        per_type = spark_dropped_memberships(flagged).collect()
        num_kept = sum(int(row["rows"]) for row in per_type)
        dropped = dropped_memberships([row["audience_type"] for row in per_type],
                                      {row["audience_type"]: int(row["dropped"]) for row in per_type})
        write_parquet(spark_bounded(flagged), temp_dir, output_dir, AUDIENCES)
        # Every row read counts as ingested; the dropped duplicates, the rows of an empty id and
        # the memberships past the bound of types are counted apart.
        report = {"audiences": {"num_ingested_rows": num_read, "num_deduplicated_rows": num_read - num_kept,
                                "rows_with_empty_id": num_empty, DROPPED_MEMBERSHIPS: dropped}}
        with open(os.path.join(output_dir, REPORT), "w") as report_file:
            json.dump(report, report_file)
    flagged.unpersist()
    get_logger().info("Ingested %d audience rows (%d duplicates dropped, %d memberships past the bound of types)",
                      num_read, num_read - num_kept, sum(dropped.values()))


def check_audience_types(audiences: DataFrame) -> None:
    """Refuses an upload of audiences (a frame with an "audience_type" column) of more than
    MAX_AUDIENCE_TYPES types, counted by one aggregation."""
    count = audiences.select("audience_type").where(F.col("audience_type").isNotNull()).distinct().count()
    check_limit(count, MAX_AUDIENCE_TYPES, "audience types", "The audiences dataset")


@with_timer_report
@timed("ingest_matching")
def ingest_matching(output_dir: str, csv_path: str, ss: SparkSession, temp_dir: str, timer_ref=None) -> None:
    count = _ingest_table(ss, output_dir, temp_dir, csv_path, MATCHING, ["user_id", "matching_id"], "matching",
                          MATCHING_NOT_PAIR)
    get_logger().info("Ingested %d matching rows", count)


@with_timer_report
@timed("ingest_segments")
def ingest_segments(output_dir: str, csv_path: str, ss: SparkSession, temp_dir: str, timer_ref=None) -> None:
    count = _ingest_table(ss, output_dir, temp_dir, csv_path, SEGMENTS, ["user_id", "segment"], "segments")
    get_logger().info("Ingested %d segment rows", count)


@with_timer_report
@timed("ingest_demographics")
def ingest_demographics(output_dir: str, csv_path: str, ss: SparkSession, temp_dir: str, timer_ref=None) -> None:
    count = _ingest_table(ss, output_dir, temp_dir, csv_path, DEMOGRAPHICS, ["user_id", "age", "gender"],
                          "demographics")
    get_logger().info("Ingested %d demographics rows", count)


def embedding_names(count: int) -> List[str]:
    return [f"e{i}" for i in range(count)]


def first_row(path: str) -> List[str]:
    """The values of the table's first row, read in bounded pieces and refused once wider than
    a user's embedding may be (`strict_input.embeddings_first_row`); the check of the table then
    names any fault of the row."""
    return embeddings_first_row(path)


@with_timer_report
@timed("ingest_embeddings")
def ingest_embeddings(output_dir: str, csv_path: str, ss: SparkSession, temp_dir: str, timer_ref=None) -> None:
    """Stores the embeddings: a user id, a scope and as many values as the first row holds, in
    every row. A first row naming the user id and the scope is a header, and refused; a first
    row of more values than every lineage supports (`strict_input.MAX_EMBEDDING_VALUES`) is
    refused before the table is read any further. A row of an empty user id is left out and
    counted ("rows_with_empty_id")."""
    if not refuse_irregular(csv_path, "The table 'embeddings'"):
        raise MediaDcrError.from_safe("The dataset to ingest does not exist")
    first = first_row(csv_path)
    check_embedding_width(len(first) - 2)
    header = ["user_id", "scope"] + first[2:]
    check_table(csv_path, "embeddings", len(first) or len(header) + 1, header=header, line_breaks=False)
    names = embedding_names(determine_num_embeddings(header))
    with fail_closed([os.path.join(output_dir, EMBEDDINGS), os.path.join(output_dir, REPORT)]):
        report = plain_embeddings(csv_path, names, temp_dir, output_dir, EMBEDDINGS)
        if report is None:
            raw = spark_csv(ss, csv_path, _text_schema(["user_id", "scope", *names]))
            report = write_embeddings(raw, names, temp_dir, output_dir, EMBEDDINGS)
    get_logger().info("Ingested %d embedding rows with %d columns (%d values missing, %d unreadable)",
                      report["embeddings"]["num_ingested_rows"], len(names), report["embeddings"]["num_missing_values"],
                      report["embeddings"]["num_unreadable_values"])


# The stored embeddings: each row's values as one list (`stored_embeddings`), as Spark writes an
# array of doubles.
STORED_SCHEMA = pa.schema([("user_id", pa.string()), ("scope", pa.string()),
                           (EMBEDDING, pa.list_(pa.field("element", pa.float64(), nullable=False)))])
# The values of a row group of embeddings the Arrow reading writes at most: about 64 MiB of
# doubles, the size of the row groups Spark writes.
ROW_GROUP_VALUES = 1 << 23
# The bytes of whole lines the Arrow reading parses at a time (its threads share each piece):
# a piece of text, its numbers and a row group are what the reading holds.
PIECE_BYTES = 1 << 26


class _NotPlain(Exception):
    """The table holds a text the Arrow reading does not read exactly as Spark does."""


def plain_embeddings(csv_path: str, names: List[str], temp_dir: str, output_dir: str, dataset: str) -> Optional[dict]:
    """Stores the embeddings of a table that `check_table` accepted as `write_embeddings` stores
    them (the same rows, types, values and report), read by Arrow rather than by Spark: Spark
    reads a wide table value by value as texts and casts each, the largest cost of the
    ingestion, while Arrow parses the numbers of a piece of the table in bulk on every core.
    Only a table every text of which both read alike is read so: no quote anywhere, and every
    value empty, a number Arrow parses (each such number Spark casts to the same double) or
    NaN or an infinity (which both count as unreadable). Anything else (a quote, a value Spark
    reads by its own rules, like "1d", a hexadecimal number or padding other than spaces and
    tabs) returns None before anything is stored, and Spark reads the table. The memory held
    is a piece and the row groups being written, whatever the number of rows."""
    columns = ["user_id", "scope", *names]
    options = dict(
        read_options=pacsv.ReadOptions(column_names=columns),
        parse_options=pacsv.ParseOptions(quote_char=False, newlines_in_values=False),
        convert_options=pacsv.ConvertOptions(
            column_types={"user_id": pa.string(), "scope": pa.string(), **{name: pa.float64() for name in names}},
            null_values=[""], strings_can_be_null=True))
    staged = os.path.join(temp_dir, dataset)
    if os.path.exists(staged):
        shutil.rmtree(staged)
    os.makedirs(staged)
    schema = STORED_SCHEMA
    group_rows = max(1, ROW_GROUP_VALUES // max(1, len(names)))
    report = dict.fromkeys(EMBEDDING_COUNTS, 0)
    pending: List[pa.Table] = []
    # The row groups are written while the next pieces are parsed, each to a file of its own
    # (numbered in the table's order) and several at once (`parallel_files`: each holds its
    # rows and about as much again in the writer's pages): one file is written a column at a
    # time on one thread, which is slower than the parsing of the table on all cores.
    writers = parallel_files(2 * 8 * ROW_GROUP_VALUES)
    writing = ThreadPoolExecutor(max_workers=writers)
    written: Deque[Future] = deque()
    files = 0

    def flush(every: bool) -> None:
        """Writes the rows held once they fill a row group (or all of them when `every`),
        after the oldest writes have ended while `writers` are under way."""
        nonlocal files
        held = sum(table.num_rows for table in pending)
        if not held or (not every and held < group_rows):
            return
        while len(written) >= writers:
            written.popleft().result()
        group = pa.concat_tables(pending)
        pending.clear()
        # 10^5 files of a row group each (10^12 values) are past any upload: the names sort in
        # the order of the rows.
        path = os.path.join(staged, f"part-{files:05d}.parquet")
        files += 1
        written.append(writing.submit(_write_group, path, schema, group, group_rows))

    try:
        try:
            for piece in _line_pieces(csv_path, PIECE_BYTES):
                pending.append(_stored_rows(pacsv.read_csv(pa.py_buffer(piece), **options), names, report))
                flush(False)
            flush(True)
            if not files:
                # A table of no row is stored as one file of none.
                _write_group(os.path.join(staged, "part-00000.parquet"), schema, None, group_rows)
        finally:
            writing.shutdown(wait=True)
        while written:
            written.popleft().result()
    except (_NotPlain, pa.ArrowInvalid):
        shutil.rmtree(staged, ignore_errors=True)
        return None
    target = os.path.join(output_dir, dataset)
    if os.path.exists(target):
        shutil.rmtree(target)
    move_dataset(staged, target)
    result = {"embeddings": report}
    with open(os.path.join(output_dir, REPORT), "w") as report_file:
        json.dump(result, report_file)
    return result


def _write_group(path: str, schema: pa.Schema, rows: Optional[pa.Table], group_rows: int) -> None:
    """`rows` (none when None) as the Parquet file `path`, in row groups of `group_rows` rows."""
    with pq.ParquetWriter(path, schema, use_dictionary=False, compression="snappy") as writer:
        if rows is not None:
            writer.write_table(rows, row_group_size=group_rows)


def _line_pieces(path: str, size: int):
    """The file's bytes in pieces of whole lines, each about `size` bytes (a piece of blank lines
    only is left out: it holds no row). The first piece starts the file, with its byte-order
    mark if any, which the CSV reader skips there. Each piece is read into place behind the
    end of the line the piece before left, so its bytes are copied once, and handed over as a
    view of them."""
    pending = b""
    with open(path, "rb") as source:
        while True:
            buffer = bytearray(len(pending) + size)
            buffer[:len(pending)] = pending
            read = source.readinto(memoryview(buffer)[len(pending):])
            end = len(pending) + read
            if not read:
                if _holds_row(buffer, end):
                    yield memoryview(buffer)[:end]
                return
            cut = buffer.rfind(b"\n", 0, end) + 1
            if cut == 0:
                pending = bytes(buffer[:end])
                continue
            pending = bytes(buffer[cut:end])
            if _holds_row(buffer, cut):
                yield memoryview(buffer)[:cut]


def _holds_row(buffer: bytearray, end: int) -> bool:
    """Whether the first `end` bytes of `buffer` hold a byte other than a line's end."""
    return end > 0 and (buffer[0] != ord("\n") or buffer.count(b"\n", 0, end) < end)


def _stored_rows(batch: pa.Table, names: List[str], report: dict) -> pa.Table:
    """The rows of `batch` with a user id, each missing or unreadable value 0.0, counted into
    `report` as `embedding_value_counts` counts them."""
    for text in ("user_id", "scope"):
        if pc.any(pc.match_substring(batch.column(text), '"')).as_py():
            raise _NotPlain()
    ids = batch.column("user_id")
    kept = pc.fill_null(pc.greater(pc.utf8_length(pc.utf8_trim(ids, characters=ID_PADDING)), 0), False)
    rows = pc.sum(kept).as_py() or 0
    report["num_ingested_rows"] += rows
    report["rows_with_empty_id"] += batch.num_rows - rows
    if rows < batch.num_rows:
        batch = batch.filter(kept)
    width = len(names)
    rows = np.empty((batch.num_rows, width), dtype=np.float64)
    for i, name in enumerate(names):
        values = batch.column(name)
        missing = values.null_count
        filled = values.to_numpy()
        readable = np.isfinite(filled)
        unread = int(filled.size - np.count_nonzero(readable))
        report["num_missing_values"] += missing
        report["num_unreadable_values"] += unread - missing
        rows[:, i] = np.where(readable, filled, 0.0) if unread else filled
    offsets = pa.array(np.arange(0, width * batch.num_rows + 1, width, dtype=np.int32))
    lists = pa.ListArray.from_arrays(offsets, pa.array(rows.reshape(-1)), type=STORED_SCHEMA.field(EMBEDDING).type)
    return pa.Table.from_arrays([batch.column("user_id"), batch.column("scope"), lists], schema=STORED_SCHEMA)

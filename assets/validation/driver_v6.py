"""Validation driver: checks an uploaded CSV dataset and passes it on.

Numbers every line of the input, has the worker's validation program check the
lines (in parallel 64 MiB chunks for large files, merged into one report),
checks the uniqueness rule itself with pandas or, for large inputs, with Spark
tuned to the container's memory and processors, and writes the dataset on as
CSV or Parquet. Nothing is written when the validation program reports a
failure.

The script is also imported as a module by the pipeline's merge step, so the
main program runs only when it is started as a program. PVL_SANDBOX_ROOT stays
unset on the worker; test sandboxes map the root to a temporary folder.
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import time

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
# How the refusals of an input that is no regular file name it (`open_regular`).
INPUT_NAME = "The dataset to validate"
TMP_DIR = ROOT + "/tmp"
SCRATCH_DIR = ROOT + "/scratch"
WRITE_NOT_SHARED = ("The files Spark wrote did not all reach the driver: the driver and every executor must "
                    "see the same storage at the task's paths")
CGROUP_MEMORY_FILES = (
    ROOT + "/sys/fs/cgroup/memory.max",
    ROOT + "/sys/fs/cgroup/memory/memory.limit_in_bytes",
)

MIB = 1024 * 1024
GIB = 1024 * MIB
CHUNK_SIZE_BYTES = 64 * MIB
MAX_RECORDED_ERRORS = 499
NUM_ERRORS_RECORD_BY_KEY_TUPLE = 10
DEFAULT_USE_SPARK_FILE_SIZE_THRESHOLD_BYTES = 5 * 10**9
ROW_NUMBER_COLUMN = "row_nr"
MALFORMED_RECORD_COLUMN = "_malformed_record"
ARROW_TYPE_NAMES = {"int": "int32", "float": "float"}
DEFAULT_PARTITION_COUNT = 200
MIN_PARTITION_SIZE_BYTES = 32 * MIB
TASKS_PER_PROCESSOR = 3
SPARK_MEMORY_RESERVE_BYTES = 2 * 512 * MIB
ASSUMED_MEMORY_BYTES = 4 * GIB
# Spark refuses a heap the JVM reports under 450 MiB (one and a half times the 300 MiB it
# reserves for itself); the JVM reports up to a thirtieth less than the heap it was given (a
# survivor space), so Spark is given at least 512 MiB.
SPARK_MINIMUM_MEMORY_BYTES = 512 * MIB

#@splice regular_files.py
#@splice run_locks.py
#@splice published_sets.py
#@splice run_scratch.py
#@splice validation_pipeline.py
#@splice numbered_copy.py
#@splice validated_output.py
#@splice safe_text.py
#@splice undecodable_names.py
#@splice io_causes.py
#@splice driver_errors.py


def parse_args(argv=None):
    parser = argparse.ArgumentParser(prog="Validation", description="Validation of input data")
    parser.add_argument("-i", "--input", required=True, help="Path to the data to be validated")
    parser.add_argument("-c", "--config", required=True, help="Path to the validation config in JSON format")
    parser.add_argument("-b", "--bin", required=True, help="Path to the validation program")
    parser.add_argument("-o", "--output", required=True, help="Path to where the validated results should be stored")
    parser.add_argument("-r", "--report", required=True, help="Path to where the final report should be stored")
    parser.add_argument("-t", "--types", required=True, help="Path to where the types info file should be stored")
    parser.add_argument(
        "--force-spark",
        dest="force_spark",
        action="store_true",
        help="Whether to force the validation to use spark (e.g. for testing)",
    )
    parser.add_argument(
        "--spark-threshold-bytes",
        dest="spark_threshold_bytes",
        type=int,
        default=DEFAULT_USE_SPARK_FILE_SIZE_THRESHOLD_BYTES,
        help="Input files bigger than the given threshold are processed using pyspark.",
    )
    return parser.parse_args(argv)


# --- columns and schemas ---------------------------------------------------


def output_columns(config):
    """(name, kind, nullable) per configured column; kind is int, float or string."""
    columns = []
    for position, column in enumerate(config.get("columns", [])):
        name = column.get("name") or f"c{position}"
        format_type = column.get("formatType")
        kind = "int" if format_type == "INTEGER" else "float" if format_type == "FLOAT" else "string"
        columns.append((name, kind, column.get("allowNull", True)))
    return columns


def arrow_schema(columns):
    import pyarrow as pa

    types = {"int": pa.int32(), "float": pa.float32(), "string": pa.string()}
    return pa.schema([pa.field(name, types[kind], nullable=nullable) for name, kind, nullable in columns])


def unique_keys_of(config):
    table = config.get("table") or {}
    uniqueness = table.get("uniqueness") or {}
    return uniqueness.get("uniqueKeys") or []


def check_key_columns(unique_keys, column_count):
    for key in unique_keys:
        for column in key["columns"]:
            if not 0 <= column < column_count:
                raise ValueError(
                    f"The uniqueness rule names column {column}, but the dataset has {column_count} columns"
                )


# --- pandas ----------------------------------------------------------------


def read_numbered_copy_arrow(column_count, multi_line, numbered_copy):
    """Reads the rows of the numbered copy: "row_nr" and the values as bytes.

    Value columns are named "0", "1", ... by position. Only records with the
    configured number of values are rows: the validation program rejects the
    others (a blank line of a table of several columns among them), and they
    have no place in the table. A quoted value that holds line breaks spans
    several numbered lines: with multi_line it is read whole, and the numbers
    in front of its continuation lines are removed again.
    """
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv as pa_csv

    names = [str(position) for position in range(column_count)]
    # One reading thread: the row handler is Python and must run on the caller's thread,
    # or Arrow's worker threads can abort the process when the interpreter exits.
    table = pa_csv.read_csv(
        numbered_copy,
        read_options=pa_csv.ReadOptions(column_names=[ROW_NUMBER_COLUMN] + names, use_threads=False),
        parse_options=pa_csv.ParseOptions(
            newlines_in_values=multi_line, ignore_empty_lines=False, invalid_row_handler=lambda row: "skip"
        ),
        convert_options=pa_csv.ConvertOptions(
            column_types={ROW_NUMBER_COLUMN: pa.binary(), **{name: pa.binary() for name in names}},
            strings_can_be_null=False,
            quoted_strings_can_be_null=False,
        ),
    )
    # A record that does not start with a line number (one that a carriage
    # return alone began) is not a row either.
    numbered = pc.match_substring_regex(table.column(ROW_NUMBER_COLUMN), "^[0-9]+$")
    table = table.filter(numbered)
    table = table.set_column(0, ROW_NUMBER_COLUMN, table.column(ROW_NUMBER_COLUMN).cast(pa.string()).cast(pa.int64()))
    if multi_line:
        for position, name in enumerate(names):
            values = pc.replace_substring_regex(table.column(name), "\n[0-9]+,", "\n")
            table = table.set_column(position + 1, name, values)
    return table


def rows_frame(table):
    """The value columns as a pandas frame with columns 0, 1, ... indexed by row number."""
    import pandas as pd

    frame = table.to_pandas(types_mapper=pd.ArrowDtype).set_index(ROW_NUMBER_COLUMN)
    frame.columns = range(len(frame.columns))
    return frame


def find_duplicates_pandas(frame, unique_keys):
    """Every row of a key value that occurs more than once is a duplicate."""
    check_key_columns(unique_keys, len(frame.columns))
    total = 0
    errors = []
    for key in unique_keys:
        marked = frame.duplicated(subset=list(key["columns"]), keep=False)
        total += int(marked.sum())
        for row in list(marked[marked].index[:NUM_ERRORS_RECORD_BY_KEY_TUPLE]):
            errors.append({"code": "DUPLICATE_KEY", "location": {"row": int(row), "columns": key["columns"]}})
    return total, errors


def typed_table(table, columns):
    """Converts the value columns to the output schema; refuses what does not convert.

    An empty value is a null. Text that is not UTF-8, a value that is not a
    valid number of the column's type, or a null in a column that allows
    none, fails the node instead of being written as a null.
    """
    import pyarrow as pa
    import pyarrow.compute as pc

    schema = arrow_schema(columns)
    arrays = []
    for position, field in enumerate(schema):
        # The values themselves stay out of the messages: they are another party's data.
        try:
            text = table.column(str(position)).cast(pa.string())
        except pa.ArrowInvalid:
            raise ValueError(f"Column {position} holds text that is not valid UTF-8") from None
        text = pc.if_else(pc.equal(text, ""), pa.scalar(None, pa.string()), text)
        try:
            values = text.cast(field.type)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            raise ValueError(f"Column {position} holds a value that is not a valid {field.type}") from None
        if not field.nullable and values.null_count:
            raise ValueError(f"Column {position} holds empty values but allows none")
        arrays.append(values)
    return pa.Table.from_arrays(arrays, schema=schema)


def write_parquet_pandas(table, columns, output_path):
    import pyarrow.parquet as pq

    pq.write_table(typed_table(table, columns), output_path)


# --- Spark -----------------------------------------------------------------


def cgroup_memory_bytes():
    """The container's memory limit; "max" means the memory available now."""
    for path in CGROUP_MEMORY_FILES:
        if os.path.exists(path):
            with open(path) as f:
                value = f.read().strip()
            if value == "max":
                import psutil

                return psutil.virtual_memory().available
            return int(value)
    print("Unable to determine available memory from cgroup, assuming 4G")
    return ASSUMED_MEMORY_BYTES


def path_size(path):
    """Bytes of a file, of all files below a folder; uncompressed data of Parquet."""
    if path.endswith(".parquet"):
        import pyarrow.parquet as pq

        files = [path]
        if os.path.isdir(path):
            files = [
                os.path.join(folder, name)
                for folder, _, names in os.walk(path)
                for name in names
                if name.endswith(".parquet")
            ]
            # A part file whose name is no text is refused in one line, never a traceback of
            # the Parquet library's.
            for file in files:
                fault = undecodable_name_fault("The Parquet dataset", os.path.basename(file))
                if fault is not None:
                    raise ValueError(fault)
        total = 0
        for file in files:
            metadata = pq.ParquetFile(file).metadata
            for group in range(metadata.num_row_groups):
                row_group = metadata.row_group(group)
                for column in range(row_group.num_columns):
                    total += row_group.column(column).total_uncompressed_size
        return total
    if os.path.isfile(path):
        return os.path.getsize(path)
    if os.path.isdir(path):
        return sum(
            os.path.getsize(os.path.join(folder, name)) for folder, _, names in os.walk(path) for name in names
        )
    raise ValueError(f"The path {path} is neither a file nor a directory.")


def partition_count(files, memory_bytes, processors):
    file_size = max((path_size(path) for path in files), default=0)
    if file_size == 0:
        return DEFAULT_PARTITION_COUNT
    wanted = TASKS_PER_PROCESSOR * processors
    largest = max(MIN_PARTITION_SIZE_BYTES, int(0.5 * memory_bytes / wanted) // MIB * MIB)
    target = largest
    while file_size // target < wanted and target / 2 >= MIN_PARTITION_SIZE_BYTES:
        target /= 2
    print(f"File size: {file_size}")
    print(f"Max target partition size: {largest}")
    print(f"Target partition size: {target}")
    return math.ceil(file_size / target)


def check_spark_memory():
    """Fails with the memory found and needed when the container's memory, less what is left
    beside the heap, is under Spark's minimum: Spark would otherwise fail later with its own
    or the JVM's message about heap sizes."""
    memory = cgroup_memory_bytes()
    needed = SPARK_MINIMUM_MEMORY_BYTES + SPARK_MEMORY_RESERVE_BYTES
    if memory < needed:
        raise RuntimeError(
            f"The container has {memory // MIB} MiB of memory, but validating with Spark needs at least "
            f"{needed // MIB} MiB: {SPARK_MINIMUM_MEMORY_BYTES // MIB} MiB for Spark and "
            f"{SPARK_MEMORY_RESERVE_BYTES // MIB} MiB beside it"
        )


def get_spark_config(files, local_dir):
    spark_memory = cgroup_memory_bytes() - SPARK_MEMORY_RESERVE_BYTES
    processors = os.cpu_count() or 1
    partitions = partition_count(files, spark_memory, processors)
    settings = [
        ("spark.sql.shuffle.partitions", str(partitions)),
        ("spark.default.parallelism", str(partitions)),
        ("spark.driver.cores", str(processors)),
        ("spark.driver.memory", str(spark_memory // 4096 * 4096)),
        # Executors of a cluster get the same, in KiB (Spark reads a bare number as MiB), and
        # run's own scratch folder for their working files.
        ("spark.executor.cores", str(processors)),
        ("spark.executor.memory", "%dk" % (spark_memory // 4096 * 4)),
        ("spark.local.dir", local_dir),
    ]
    print("Spark settings:")
    for key, value in settings:
        print(f"{key}={value}")
    return settings


def read_numbered_copy_spark(spark, columns, multi_line, numbered_copy):
    """Reads the rows of the numbered copy as text, columns named by position.

    Values stay text for the duplicate search; the configured types are
    applied when the dataset is written. Rows and line breaks in values as
    read_numbered_copy_arrow has them.
    """
    from pyspark.sql import functions as F
    from pyspark.sql.types import IntegerType, StringType, StructField, StructType

    fields = [StructField(ROW_NUMBER_COLUMN, IntegerType(), False)]
    fields += [StructField(f"_{position}", StringType(), True) for position in range(len(columns))]
    fields += [StructField(MALFORMED_RECORD_COLUMN, StringType(), True)]
    reader = (
        spark.read.option("header", "false")
        .option("escape", '"')
        .option("mode", "PERMISSIVE")
        .option("columnNameOfCorruptRecord", MALFORMED_RECORD_COLUMN)
        .option("multiLine", "true" if multi_line else "false")
    )
    if multi_line:
        # Records end at a line feed only, so that mixed line endings do not merge
        # records; the carriage return of a "\r\n" ending is removed below.
        reader = reader.option("lineSep", "\n")
    frame = reader.schema(StructType(fields)).csv(numbered_copy)
    values = [F.col(f"_{position}") for position in range(len(columns))]
    if multi_line and values:
        values = [F.regexp_replace(value, "\n[0-9]+,", "\n") for value in values]
        values[-1] = F.regexp_replace(values[-1], "\r\\z", "")
    values = [value.alias(f"_{position}") for position, value in enumerate(values)]
    return frame.filter(F.col(MALFORMED_RECORD_COLUMN).isNull()).select(ROW_NUMBER_COLUMN, *values)


def find_duplicates_spark(frame, unique_keys, column_count):
    from pyspark.sql import Window
    from pyspark.sql import functions as F

    check_key_columns(unique_keys, column_count)
    start = time.time()
    total = 0
    errors = []
    for key in unique_keys:
        window = Window.partitionBy(*[F.col(f"_{column}") for column in key["columns"]])
        marked = frame.withColumn("_occurrences", F.count(F.lit(1)).over(window)).filter(
            F.col("_occurrences") > 1
        )
        total += marked.count()
        rows = marked.select(ROW_NUMBER_COLUMN).orderBy(ROW_NUMBER_COLUMN).limit(NUM_ERRORS_RECORD_BY_KEY_TUPLE)
        for row in rows.collect():
            errors.append(
                {"code": "DUPLICATE_KEY", "location": {"row": int(row[ROW_NUMBER_COLUMN]), "columns": key["columns"]}}
            )
    print(f"Finding duplicates took {minutes_since(start)} min")
    return total, errors


def typed_spark_frame(frame, columns):
    """Drops the line numbers and applies the configured names and types.

    An empty value is a null. A value that does not convert to its column's
    type fails the job, with a message that names the column but not the
    value (another party's data), instead of becoming a null.
    """
    from pyspark.sql import functions as F

    sql_types = {"int": "INT", "float": "FLOAT"}
    typed = []
    for position, (name, kind, _) in enumerate(columns):
        text = F.col(f"_{position}")
        if kind not in sql_types:
            typed.append(text.alias(name))
            continue
        value = F.expr(f"try_cast(`_{position}` AS {sql_types[kind]})")
        message = f"Column {position} holds a value that is not a valid {ARROW_TYPE_NAMES[kind]}"
        failed = text.isNotNull() & value.isNull()
        typed.append(F.when(failed, F.raise_error(F.lit(message))).otherwise(value).alias(name))
    return frame.select(*typed)


def write_parquet_spark(frame, columns, output_path, staging):
    """The executors write the dataset into the run's scratch folder and this process copies it to
    the output, once every row Spark wrote is in the files it sees there."""
    from pyspark.sql import Observation
    from pyspark.sql import functions as F

    written = Observation()
    typed = typed_spark_frame(frame, columns).observe(written, F.count(F.lit(1)).alias("rows"))
    typed.write.parquet(staging)
    check_written(staging, int(written.get["rows"]))
    shutil.copytree(staging, output_path)


def check_written(path, rows):
    """Fails unless the Parquet folder, as this process sees it, holds data files (Spark
    writes one even for no rows) whose rows add up to `rows`: on a cluster whose executors do
    not share this disk, their files never arrive, and the output would be empty or partial."""
    import pyarrow.parquet as pq

    files = []
    if os.path.isdir(path):
        files = sorted(entry.path for entry in os.scandir(path)
                       if entry.is_file() and not entry.name.startswith((".", "_")))
    arrived = sum(pq.ParquetFile(file).metadata.num_rows for file in files)
    if files and arrived == rows:
        return
    print(f"Spark wrote {rows} rows; {arrived} rows in {len(files)} files reached the driver")
    raise RuntimeError(WRITE_NOT_SHARED)


# --- report ----------------------------------------------------------------


def record_duplicates(report_path, total, errors):
    with open(report_path) as f:
        report = json.load(f)
    report["report"]["uniqueness"] = {"recordedErrors": errors, "numErrorsTotal": total}
    if total > 0:
        report["report"]["outcome"] = "FAILED"
    with open(report_path, "w") as f:
        json.dump(report, f, indent=2)


def read_outcome(report_path):
    with open(report_path) as f:
        return json.load(f)["report"]["outcome"]


# --- main program ----------------------------------------------------------


def run_pipeline(args, script_path, folders):
    start = time.time()
    run_step(
        [
            "bash",
            folders.run_script,
            args.bin,
            args.config,
            folders.numbered_copy,
            args.report,
            args.types,
            str(CHUNK_SIZE_BYTES),
            script_path,
        ],
        "Validation command error",
    )
    print(f"Validation pipeline took {minutes_since(start)} min")


def write_empty_dataset(columns, write_parquet, output_path, input_path, numbered_copy):
    if write_parquet:
        import pyarrow.parquet as pq

        pq.write_table(arrow_schema(columns).empty_table(), output_path)
    else:
        remove_line_numbers(output_path, input_path, numbered_copy)


def write_dataset(args, config, use_spark, write_parquet, folders):
    columns = output_columns(config)
    unique_keys = unique_keys_of(config)
    multi_line = may_hold_line_breaks_in_values(args.input)
    if use_spark and (unique_keys or write_parquet):
        from korvantix_util.spark import spark_session

        print("Get optimal spark settings")
        settings = get_spark_config([folders.numbered_copy], folders.scratch)
        with spark_session(folders.scratch, name="Validation", config=settings) as spark:
            frame = read_numbered_copy_spark(spark, columns, multi_line, folders.numbered_copy)
            if unique_keys:
                total, errors = find_duplicates_spark(frame, unique_keys, len(columns))
                record_duplicates(args.report, total, errors)
            start = time.time()
            if write_parquet:
                write_parquet_spark(frame, columns, args.output, folders.spark_staging)
            else:
                remove_line_numbers(args.output, args.input, folders.numbered_copy)
            print(f"Writing out file took {minutes_since(start)} min")
        return

    print("Get optimal spark settings")
    get_spark_config([folders.numbered_copy], folders.scratch)
    table = None
    if unique_keys:
        table = read_numbered_copy_arrow(len(columns), multi_line, folders.numbered_copy)
        total, errors = find_duplicates_pandas(rows_frame(table), unique_keys)
        record_duplicates(args.report, total, errors)
    start = time.time()
    if write_parquet:
        if table is None:
            table = read_numbered_copy_arrow(len(columns), multi_line, folders.numbered_copy)
        write_parquet_pandas(table, columns, args.output)
    else:
        remove_line_numbers(args.output, args.input, folders.numbered_copy)
    print(f"Writing out file took {minutes_since(start)} min")


def spark_runs_for(args):
    """Whether a non-empty dataset that passes goes through Spark (when Spark is chosen): to
    search duplicates or to write Parquet."""
    with open(args.config) as f:
        config = json.load(f)["config"]
    return bool(unique_keys_of(config)) or args.output.endswith(".parquet")


def main(argv=None):
    args = parse_args(argv)
    script_path = os.path.abspath(__file__)
    # Makes the validation program print a backtrace should it abort.
    os.environ["RUST_BACKTRACE"] = "1"

    if not regular_file(args.input, INPUT_NAME):
        raise RuntimeError("Input file does not exist")
    input_size = os.path.getsize(args.input)
    use_spark = args.force_spark or input_size > args.spark_threshold_bytes
    if use_spark and input_size > 0 and spark_runs_for(args):
        # Checked before anything is written, the pipeline's scripts included: a container too
        # small for Spark fails at once.
        check_spark_memory()

    # The outputs are written in a staging folder of the run's own, published when it succeeds.
    with staged_outputs(args):
        # Every file the run writes but its outputs is in its own folders, gone when it ends.
        with run_folders(SCRATCH_DIR) as folders:
            write_pipeline_scripts(folders)
            numbered_run(args, script_path, folders)
            publish_validated(args, folders, input_size, use_spark)


if __name__ == "__main__":
    end_driver(main)

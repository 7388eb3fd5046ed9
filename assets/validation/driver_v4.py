"""Validation driver: checks an uploaded CSV dataset and passes it on.

Numbers every line of the input, has the worker's validation program check the
lines (in parallel 64 MiB chunks for large files, merged into one report),
checks the uniqueness rule itself with Spark and writes the dataset on as CSV
or as Parquet written by Spark, whatever the outcome of the validation.

The script is also imported as a module by the pipeline's merge step, so the
main program runs only when it is started as a program. PVL_SANDBOX_ROOT stays
unset on the worker; test sandboxes map the root to a temporary folder.
"""
import argparse
import json
import os
import subprocess
import sys
import time

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
# How the refusals of an input that is no regular file name it (`open_regular`).
INPUT_NAME = "The dataset to validate"
TMP_DIR = ROOT + "/tmp"
SCRATCH_DIR = ROOT + "/scratch"

MIB = 1024 * 1024
CHUNK_SIZE_BYTES = 64 * MIB
MAX_RECORDED_ERRORS = 499
NUM_ERRORS_RECORD_BY_KEY_TUPLE = 10
ROW_NUMBER_COLUMN = "row_nr"
MALFORMED_RECORD_COLUMN = "_malformed_record"
ARROW_TYPE_NAMES = {"int": "int32", "float": "float"}

#@splice regular_files.py
#@splice run_locks.py
#@splice published_sets.py
#@splice run_scratch.py
#@splice validation_pipeline.py
#@splice numbered_copy.py
#@splice io_causes.py
#@splice safe_text.py
#@splice driver_errors.py


def parse_args(argv=None):
    parser = argparse.ArgumentParser(prog="Validation", description="Validation of input data")
    parser.add_argument("-i", "--input", required=True, help="Path to the data to be validated")
    parser.add_argument("-c", "--config", required=True, help="Path to the validation config in JSON format")
    parser.add_argument("-b", "--bin", required=True, help="Path to the validation program")
    parser.add_argument("-o", "--output", required=True, help="Path to where the validated results should be stored")
    parser.add_argument("-r", "--report", required=True, help="Path to where the final report should be stored")
    parser.add_argument("-t", "--types", required=True, help="Path to where the types info file should be stored")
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


# --- Spark -----------------------------------------------------------------


def spark_text_schema(columns, with_row_numbers=False):
    from pyspark.sql.types import IntegerType, StringType, StructField, StructType

    fields = [StructField(ROW_NUMBER_COLUMN, IntegerType(), False)] if with_row_numbers else []
    fields += [StructField(f"_{position}", StringType(), True) for position in range(len(columns))]
    return StructType(fields)


def read_numbered_copy_spark(spark, columns, multi_line, numbered_copy):
    """Reads the rows of the numbered copy as text, columns named by position.

    Values stay text for the duplicate search; the configured types are
    applied when the dataset is written. Only records with the configured
    number of values are rows: the validation program rejects the others (a
    blank line of a table of several columns among them), and they have no
    place in the table. A quoted value that holds line breaks spans several
    numbered lines: with multi_line it is read whole, and the numbers in
    front of its continuation lines are removed again.
    """
    from pyspark.sql import functions as F
    from pyspark.sql.types import StringType, StructField

    schema = spark_text_schema(columns, with_row_numbers=True).add(
        StructField(MALFORMED_RECORD_COLUMN, StringType(), True)
    )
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
    frame = reader.schema(schema).csv(numbered_copy)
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


def typed_spark_frame(frame, columns, leave_out_unconvertible=False):
    """Drops the line numbers and applies the configured names and types.

    An empty value is a null. A value that does not convert to its column's
    type fails the job, with a message that names the column but not the
    value (another party's data), instead of becoming a null. With
    leave_out_unconvertible, for a dataset the validation program has failed,
    the rows holding such values are left out instead, like the rows of the
    wrong shape.
    """
    from pyspark.sql import functions as F

    sql_types = {"int": "INT", "float": "FLOAT"}
    typed = []
    unconvertible = []
    for position, (name, kind, _) in enumerate(columns):
        text = F.col(f"_{position}")
        if kind not in sql_types:
            typed.append(text.alias(name))
            continue
        value = F.expr(f"try_cast(`_{position}` AS {sql_types[kind]})")
        failed = text.isNotNull() & value.isNull()
        unconvertible.append(failed)
        if not leave_out_unconvertible:
            message = f"Column {position} holds a value that is not a valid {ARROW_TYPE_NAMES[kind]}"
            value = F.when(failed, F.raise_error(F.lit(message))).otherwise(value)
        typed.append(value.alias(name))
    if leave_out_unconvertible:
        for failed in unconvertible:
            frame = frame.filter(~failed)
    return frame.select(*typed)


def write_parquet_spark(frame, columns, output_path, leave_out_unconvertible=False):
    typed_spark_frame(frame, columns, leave_out_unconvertible).write.parquet(output_path)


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


def write_dataset(args, config, input_not_empty, write_parquet, folders):
    from korvantix_util.spark import spark_session

    columns = output_columns(config)
    unique_keys = unique_keys_of(config)
    if not input_not_empty:
        if write_parquet:
            with spark_session(folders.scratch, name="Validation") as spark:
                empty = spark.createDataFrame([], spark_text_schema(columns))
                write_parquet_spark(empty, columns, args.output)
        else:
            remove_line_numbers(args.output, args.input, folders.numbered_copy)
        return
    if not unique_keys and not write_parquet:
        start = time.time()
        remove_line_numbers(args.output, args.input, folders.numbered_copy)
        print(f"Writing out file took {minutes_since(start)} min")
        return

    # The dataset is written whatever the outcome; rows the program rejected
    # are not turned into typed values.
    program_failed = read_outcome(args.report) == "FAILED"
    multi_line = may_hold_line_breaks_in_values(args.input)
    with spark_session(folders.scratch, name="Validation", input_files=[folders.numbered_copy]) as spark:
        start = time.time()
        frame = read_numbered_copy_spark(spark, columns, multi_line, folders.numbered_copy).cache()
        frame.count()
        print(f"Persisting DF took {minutes_since(start)} min")
        if unique_keys:
            total, errors = find_duplicates_spark(frame, unique_keys, len(columns))
            record_duplicates(args.report, total, errors)
        start = time.time()
        if write_parquet:
            write_parquet_spark(frame, columns, args.output, leave_out_unconvertible=program_failed)
        else:
            remove_line_numbers(args.output, args.input, folders.numbered_copy)
        print(f"Writing out file took {minutes_since(start)} min")
        frame.unpersist()


def main(argv=None):
    args = parse_args(argv)
    script_path = os.path.abspath(__file__)
    # Makes the validation program print a backtrace should it abort.
    os.environ["RUST_BACKTRACE"] = "1"
    # Only a regular file is read (a named pipe would hang the pipeline); a missing one fails below.
    regular_file(args.input, INPUT_NAME)
    # The outputs are written in a staging folder of the run's own, published when it succeeds.
    with staged_outputs(args):
        # Every file the run writes but its outputs is in its own folders, gone when it ends.
        with run_folders(SCRATCH_DIR) as folders:
            write_pipeline_scripts(folders)
            numbered_run(args, script_path, folders)
            input_not_empty = os.path.exists(args.input) and os.path.getsize(args.input) > 0
            write_parquet = args.output.endswith(".parquet")
            with open(args.config) as f:
                config = json.load(f)["config"]
            write_dataset(args, config, input_not_empty, write_parquet, folders)


if __name__ == "__main__":
    end_driver(main)

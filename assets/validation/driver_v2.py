"""Validation driver: checks an uploaded CSV dataset and passes it on.

Has the worker's validation program check the input (in parallel 64 MiB
chunks for large files, merged into one report), checks the uniqueness rule
itself and copies the input unchanged to the output path, whatever the outcome
of the validation.

The script is also imported as a module by the pipeline's merge step, so the
main program runs only when it is started as a program. PVL_SANDBOX_ROOT stays
unset on the worker; test sandboxes map the root to a temporary folder.
"""
import argparse
import csv
import json
import os
import shutil
import subprocess
import sys

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
# How the refusals of an input that is no regular file name it (`open_regular`).
INPUT_NAME = "The dataset to validate"
TMP_DIR = ROOT + "/tmp"

MIB = 1024 * 1024
CHUNK_SIZE_BYTES = 64 * MIB
MAX_RECORDED_ERRORS = 499
NUM_ERRORS_RECORD_BY_KEY_TUPLE = 10

#@splice regular_files.py
#@splice run_locks.py
#@splice published_sets.py
#@splice run_scratch.py
#@splice validation_pipeline.py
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


def read_records(input_path):
    """Yields the input's CSV records in file order, one list of values each.

    Quoted values may hold separators and line breaks. Latin-1 maps every
    byte to one character, so values compare as the exact bytes they are,
    whatever their encoding. A blank line is a record of one empty value.
    """
    csv.field_size_limit(sys.maxsize)
    with open(input_path, newline="", encoding="latin-1") as f:
        for fields in csv.reader(f):
            yield fields or [""]


def read_rows_arrow(input_path, column_count):
    """The records as a frame of byte values, columns numbered from 0.

    The fast way, for inputs whose every record has the configured number of
    values; None when some record has not (the positions of the later rows
    would then shift) or may be a blank line.
    """
    import pandas as pd
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    names = [str(position) for position in range(column_count)]
    skipped = []

    def skip(row):
        skipped.append(row)
        return "skip"

    # One reading thread: the row handler is Python and must run on the caller's thread,
    # or Arrow's worker threads can abort the process when the interpreter exits.
    table = pa_csv.read_csv(
        input_path,
        read_options=pa_csv.ReadOptions(column_names=names, use_threads=False),
        parse_options=pa_csv.ParseOptions(newlines_in_values=True, ignore_empty_lines=False, invalid_row_handler=skip),
        convert_options=pa_csv.ConvertOptions(
            column_types={name: pa.binary() for name in names},
            strings_can_be_null=False,
            quoted_strings_can_be_null=False,
        ),
    )
    if skipped or (column_count > 1 and has_row_of_empty_values(table)):
        return None
    frame = table.to_pandas(types_mapper=pd.ArrowDtype)
    frame.columns = range(column_count)
    return frame


def has_row_of_empty_values(table):
    """Whether some row holds only empty values: the fast reader reads a blank
    line so, where it is a record of one value."""
    import pyarrow.compute as pc

    empty = None
    for column in table.columns:
        column_empty = pc.equal(pc.binary_length(column), 0)
        empty = column_empty if empty is None else pc.and_(empty, column_empty)
    return bool(pc.any(empty).as_py())


def find_duplicates_in_frame(frame, unique_keys):
    total = 0
    errors = []
    for key in unique_keys:
        marked = frame.duplicated(subset=list(key["columns"]), keep="first")
        total += int(marked.sum())
        for row in list(marked[marked].index[:NUM_ERRORS_RECORD_BY_KEY_TUPLE]):
            errors.append({"code": "DUPLICATE_KEY", "location": {"row": int(row), "columns": key["columns"]}})
    return total, errors


def find_duplicates(input_path, unique_keys, column_count):
    """Marks every row that repeats an earlier row on a key; values compare as text.

    Rows are numbered by their position among the records. Only records with
    the configured number of values take part: the validation program
    rejects the others, and a key cannot be read from them.
    """
    check_key_columns(unique_keys, column_count)
    frame = read_rows_arrow(input_path, column_count)
    if frame is not None:
        return find_duplicates_in_frame(frame, unique_keys)
    return find_duplicates_in_records(read_records(input_path), unique_keys, column_count)


def find_duplicates_in_records(records, unique_keys, column_count):
    seen = [set() for _ in unique_keys]
    totals = [0] * len(unique_keys)
    recorded = [[] for _ in unique_keys]
    for row, fields in enumerate(records):
        if len(fields) != column_count:
            continue
        for index, key in enumerate(unique_keys):
            value = tuple(fields[column] for column in key["columns"])
            if value not in seen[index]:
                seen[index].add(value)
                continue
            totals[index] += 1
            if len(recorded[index]) < NUM_ERRORS_RECORD_BY_KEY_TUPLE:
                recorded[index].append(row)
    errors = [
        {"code": "DUPLICATE_KEY", "location": {"row": row, "columns": key["columns"]}}
        for key, rows in zip(unique_keys, recorded)
        for row in rows
    ]
    return sum(totals), errors


def record_duplicates(report_path, total, errors):
    with open(report_path) as f:
        report = json.load(f)
    report["report"]["uniqueness"] = {"recordedErrors": errors, "numErrorsTotal": total}
    if total > 0:
        report["report"]["outcome"] = "FAILED"
    with open(report_path, "w") as f:
        json.dump(report, f, indent=2)


def main(argv=None):
    args = parse_args(argv)
    script_path = os.path.abspath(__file__)
    # Makes the validation program print a backtrace should it abort.
    os.environ["RUST_BACKTRACE"] = "1"
    # Only a regular file is read (a named pipe would hang the pipeline); a missing one fails below.
    readable = regular_file(args.input, INPUT_NAME)
    # The outputs are written in a staging folder of the run's own, published when it succeeds.
    with staged_outputs(args):
        # A line past the limit is refused before the pipeline's tools read it.
        if readable:
            check_line_lengths(args.input)
        # The pipeline's files are in a temporary folder of the run's own, gone when it ends.
        with run_folders() as folders:
            write_pipeline_scripts(folders)
            run_step(
                [
                    "bash",
                    folders.run_script,
                    args.bin,
                    args.config,
                    args.input,
                    args.report,
                    args.types,
                    str(CHUNK_SIZE_BYTES),
                    script_path,
                    "plain",
                ],
                "Validation command error",
            )

        with open(args.config) as f:
            config = json.load(f)["config"]
        unique_keys = unique_keys_of(config)
        # An empty input has no rows and so no duplicates.
        if unique_keys and os.path.exists(args.input) and os.path.getsize(args.input) > 0:
            column_count = len(config.get("columns", []))
            total, errors = find_duplicates(args.input, unique_keys, column_count)
            record_duplicates(args.report, total, errors)

        shutil.copyfile(args.input, args.output)


if __name__ == "__main__":
    end_driver(main)

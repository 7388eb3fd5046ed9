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
TMP_DIR = ROOT + "/tmp"
RUN_SCRIPT_PATH = TMP_DIR + "/run.sh"
FILTER_SCRIPT_PATH = TMP_DIR + "/filter.sh"
MERGE_SCRIPT_PATH = TMP_DIR + "/merge.sh"

MIB = 1024 * 1024
CHUNK_SIZE_BYTES = 64 * MIB
MAX_RECORDED_ERRORS = 499
NUM_ERRORS_RECORD_BY_KEY_TUPLE = 10

# The pipeline's shell parts. They take every value as an argument or from
# the environment and never splice values into shell text.
RUN_SCRIPT = r"""set -euo pipefail
program="$1"; config="$2"; input="$3"; report="$4"; types="$5"; chunk_size="$6"; module="$7"
tmp="${PVL_SANDBOX_ROOT:-}/tmp"
cgroup="${PVL_SANDBOX_ROOT:-}/sys/fs/cgroup"

input_size=$(stat -c %s -- "$input")
if [ "$input_size" -lt "$chunk_size" ]; then
  "$program" "$config" "$input" "$report" "$types"
  exit 0
fi

if [ -f "$cgroup/memory.max" ]; then
  limit=$(tr -d '[:space:]' < "$cgroup/memory.max")
elif [ -f "$cgroup/memory/memory.limit_in_bytes" ]; then
  limit=$(tr -d '[:space:]' < "$cgroup/memory/memory.limit_in_bytes")
else
  echo "Cannot determine available memory"
  exit 1
fi
parallelism=$(( $(nproc) - 1 ))
# "max" means the container has no memory limit: only processors bound it.
if [ "$limit" != "max" ]; then
  if ! [[ "$limit" =~ ^[0-9]+$ ]]; then
    echo "Cannot determine available memory"
    exit 1
  fi
  by_memory=$(( (limit - 64 * 1024 * 1024) / (128 * 1024 * 1024 + chunk_size) ))
  if [ "$by_memory" -lt "$parallelism" ]; then parallelism=$by_memory; fi
fi
if [ "$parallelism" -gt 12 ]; then parallelism=12; fi
# With one processor or little memory there is still one worker.
if [ "$parallelism" -lt 1 ]; then parallelism=1; fi
echo "Parallelism is $parallelism"

rm -f -- "$tmp/task" "$tmp/result" "$tmp/chunk_count"
mkfifo -- "$tmp/task" "$tmp/result"
exec 3<>"$tmp/task" 4<>"$tmp/result"
for _ in $(seq 1 "$parallelism"); do echo task >&3; done

bash "$tmp/merge.sh" "$report" "$types" "$module" &
merge_pid=$!

export VALIDATION_FILTER="$tmp/filter.sh" VALIDATION_PROGRAM="$program" VALIDATION_CONFIG="$config"
if ! split -C "$chunk_size" --filter='bash "$VALIDATION_FILTER" "$VALIDATION_PROGRAM" "$VALIDATION_CONFIG"' -- "$input"; then
  echo error >&4
  wait "$merge_pid" || true
  exit 1
fi
echo "chunk_count $(cat -- "$tmp/chunk_count")" >&4
wait "$merge_pid"
"""

FILTER_SCRIPT = r"""set -uo pipefail
program="$1"; config="$2"
tmp="${PVL_SANDBOX_ROOT:-}/tmp"

# Waits for a free worker; the queue holds one token per worker.
read -r token <&3 || exit 1
if [ "$token" = "error" ]; then
  echo error >&3
  exit 1
fi
if [ -f "$tmp/chunk_count" ]; then
  index=$(( $(cat -- "$tmp/chunk_count") + 1 ))
else
  index=1
fi
printf '%s' "$index" > "$tmp/chunk_count"

chunk="$tmp/input_$index.csv"
if ! cat > "$chunk"; then
  rm -f -- "$chunk"
  echo error >&4
  echo error >&3
  exit 1
fi
(
  report="$tmp/output_$index.json"
  types="$tmp/types_$index"
  rows="$tmp/row_count_$index"
  # The row count file appears last and atomically: it marks the chunk done.
  if "$program" "$config" "$chunk" "$report" "$types" \
      && wc -l < "$chunk" > "$rows.partial" && mv -- "$rows.partial" "$rows"; then
    echo "result $report $types $rows" >&4
    echo task >&3
  else
    echo error >&4
    echo error >&3
  fi
  rm -f -- "$chunk"
) </dev/null &
"""

MERGE_SCRIPT = r"""set -euo pipefail
report="$1"; types="$2"; module="$3"
tmp="${PVL_SANDBOX_ROOT:-}/tmp"

run_merge() {
  (cd -- "$(dirname -- "$module")" && python3 -c '
import importlib.util, sys
spec = importlib.util.spec_from_file_location("validation_driver", sys.argv[1])
driver = importlib.util.module_from_spec(spec)
spec.loader.exec_module(driver)
driver.merge_result(int(sys.argv[2]))
' "$module" "$1")
}

done_count=0
chunk_count=""
while [ -z "$chunk_count" ] || [ "$done_count" -lt "$chunk_count" ]; do
  read -r kind rest <&4
  case "$kind" in
    chunk_count) chunk_count="$rest" ;;
    error) echo "Error during validation"; exit 1 ;;
    result)
      done_count=$((done_count + 1))
      if [ $((done_count % 64)) -eq 0 ]; then
        echo "Merge high=$done_count"
        run_merge "$done_count"
      fi
      ;;
  esac
done
run_merge "$done_count"
mv -- "$tmp/merge_current" "$report"
if [ -f "$tmp/merge_types" ]; then mv -- "$tmp/merge_types" "$types"; fi
"""


def empty_report():
    return {
        "version": "v0",
        "report": {
            "columns": [],
            "schema": {"recordedErrors": [], "numErrorsTotal": 0},
            "table": {"recordedErrors": [], "numErrorsTotal": 0},
            "outcome": "PASSED",
            "numInvalidRowsTotal": 0,
        },
    }


def merge_single(merged, chunk, row_offset):
    """Adds one chunk report to the merged report; rows shift by row_offset."""
    target = merged["report"]
    source = chunk["report"]

    recorded_cells = sum(len(column["recordedErrors"]) for column in target["columns"])
    for chunk_column in source.get("columns", []):
        column = next((c for c in target["columns"] if c["column"] == chunk_column["column"]), None)
        if column is None:
            column = {"column": chunk_column["column"], "recordedErrors": [], "numErrorsTotal": 0}
            target["columns"].append(column)
        column["numErrorsTotal"] += chunk_column.get("numErrorsTotal", 0)
        for error in chunk_column.get("recordedErrors", [])[: max(0, MAX_RECORDED_ERRORS - recorded_cells)]:
            error = dict(error)
            error["location"] = dict(error["location"])
            error["location"]["row"] += row_offset
            column["recordedErrors"].append(error)
            recorded_cells += 1

    schema = source.get("schema", {"recordedErrors": [], "numErrorsTotal": 0})
    room = max(0, MAX_RECORDED_ERRORS - len(target["schema"]["recordedErrors"]))
    for error in schema.get("recordedErrors", [])[:room]:
        error = dict(error)
        error["row"] += row_offset
        target["schema"]["recordedErrors"].append(error)
    target["schema"]["numErrorsTotal"] += schema.get("numErrorsTotal", 0)

    table = source.get("table", {"recordedErrors": [], "numErrorsTotal": 0})
    room = max(0, MAX_RECORDED_ERRORS - len(target["table"]["recordedErrors"]))
    target["table"]["recordedErrors"].extend(table.get("recordedErrors", [])[:room])
    target["table"]["numErrorsTotal"] += table.get("numErrorsTotal", 0)

    both_passed = target["outcome"] == "PASSED" and source.get("outcome") == "PASSED"
    target["outcome"] = "PASSED" if both_passed else "FAILED"
    target["numInvalidRowsTotal"] += source.get("numInvalidRowsTotal", 0)
    return merged


def _read_int(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except FileNotFoundError:
        return 0


def merge_result(high_watermark):
    """Merges, in chunk order, the finished chunks up to high_watermark.

    Stops at the first chunk that has not finished; the state between calls
    lives in files under the pipeline's temporary folder.
    """
    low_watermark_path = TMP_DIR + "/merge_low_watermark"
    row_offset_path = TMP_DIR + "/merge_row_offset"
    current_path = TMP_DIR + "/merge_current"
    low_watermark = _read_int(low_watermark_path)
    row_offset = _read_int(row_offset_path)
    try:
        with open(current_path) as f:
            merged = json.load(f)
    except FileNotFoundError:
        merged = empty_report()

    for index in range(low_watermark + 1, high_watermark + 1):
        row_count_path = f"{TMP_DIR}/row_count_{index}"
        if not os.path.exists(row_count_path):
            break
        report_path = f"{TMP_DIR}/output_{index}.json"
        with open(report_path) as f:
            chunk = json.load(f)
        os.remove(report_path)
        row_count = _read_int(row_count_path)
        os.remove(row_count_path)
        merge_single(merged, chunk, row_offset)
        types_path = f"{TMP_DIR}/types_{index}"
        if os.path.exists(types_path):
            os.replace(types_path, TMP_DIR + "/merge_types")
        row_offset += row_count
        low_watermark = index

    with open(low_watermark_path, "w") as f:
        f.write(str(low_watermark))
    with open(row_offset_path, "w") as f:
        f.write(str(row_offset))
    with open(current_path, "w") as f:
        json.dump(merged, f)


def write_pipeline_scripts():
    for path, text in (
        (RUN_SCRIPT_PATH, RUN_SCRIPT),
        (FILTER_SCRIPT_PATH, FILTER_SCRIPT),
        (MERGE_SCRIPT_PATH, MERGE_SCRIPT),
    ):
        with open(path, "w") as f:
            f.write(text)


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
    write_pipeline_scripts()

    result = subprocess.run(
        [
            "bash",
            RUN_SCRIPT_PATH,
            args.bin,
            args.config,
            args.input,
            args.report,
            args.types,
            str(CHUNK_SIZE_BYTES),
            script_path,
        ]
    )
    if result.returncode != 0:
        raise RuntimeError("Validation command error")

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
    main()
    sys.exit(0)

# The validation pipeline that the drivers share: its shell parts, the merge of the
# chunks' reports, and the folders a run of the driver works in. Each run works in folders of
# its own (`RunFolders`, made by `run_scratch`, spliced before this) inside the scratch and
# temporary folders that the runs in one container root share, so that no run's numbered copy,
# chunk, report, queue or Spark output meets another's; each shell part works in the folder it
# is written in. Its outputs are written in a staging folder of its own and renamed into place
# when it succeeds (`staged_outputs`).

# The pipeline's shell parts. They take every value as an argument or from
# the environment and never splice values into shell text.
RUN_SCRIPT = r"""set -euo pipefail
program="$1"; config="$2"; input="$3"; report="$4"; types="$5"; chunk_size="$6"; module="$7"
# "numbered": the input carries line numbers, which the program never sees; "plain": it is the
# dataset as uploaded.
form="${8:-numbered}"
# The run's own temporary folder: the one this script is written in.
tmp=$(dirname -- "$0")
cgroup="${PVL_SANDBOX_ROOT:-}/sys/fs/cgroup"

input_size=$(stat -c %s -- "$input")
if [ "$input_size" -lt "$chunk_size" ]; then
  if [ "$form" = plain ]; then
    "$program" "$config" "$input" "$report" "$types"
    exit 0
  fi
  # The input carries line numbers; the program sees the lines without them.
  stripped="$input.temp"
  trap 'rm -f -- "$stripped"' EXIT
  cut -d, -f2- -- "$input" > "$stripped"
  "$program" "$config" "$stripped" "$report" "$types"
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

export VALIDATION_FILTER="$tmp/filter.sh" VALIDATION_PROGRAM="$program" VALIDATION_CONFIG="$config" \
  VALIDATION_FORM="$form"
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
# The run's own temporary folder: the one this script is written in.
tmp=$(dirname -- "$0")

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
if [ "${VALIDATION_FORM:-numbered}" = plain ]; then
  strip=(cat)
else
  strip=(cut -d, -f2-)
fi
if ! "${strip[@]}" > "$chunk"; then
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
# The run's own temporary folder: the one this script is written in.
tmp=$(dirname -- "$0")

run_merge() {
  (cd -- "$(dirname -- "$module")" && python3 -c '
import importlib.util, sys
spec = importlib.util.spec_from_file_location("validation_driver", sys.argv[1])
driver = importlib.util.module_from_spec(spec)
spec.loader.exec_module(driver)
driver.merge_result(int(sys.argv[2]), sys.argv[3])
' "$module" "$1" "$tmp")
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


# What a shell step's error stream says failed on the disk: a tool (the numbering, the cutting,
# the splitting, the validation program) that meets a full disk says so in its own words, and the
# step is then refused as that failure of the disk (an OSError the driver ends in one line for),
# its own lines not shown.
import errno as _step_errno  # noqa: E402
import signal as _signal  # noqa: E402
import subprocess as _subprocess  # noqa: E402

STEP_CAUSES = (
    ("No space left on device", _step_errno.ENOSPC),
    ("Disk quota exceeded", _step_errno.EDQUOT),
    ("File too large", _step_errno.EFBIG),
    ("Input/output error", _step_errno.EIO),
    ("Read-only file system", _step_errno.EROFS),
    ("File size limit exceeded", _step_errno.EFBIG),
    ("memory exhausted", _step_errno.ENOMEM),
    ("Cannot allocate memory", _step_errno.ENOMEM),
)
# How much of a step's error stream is kept (its end) to tell its failure by.
STEP_ERRORS_KEPT = 64 * 1024


def run_step(command, failure, stdout=None):
    """Runs the shell step `command` (its output to `stdout`, the driver's own where None).
    Where it fails, a failure of the disk that its error stream names (or the signal of a file
    size limit that stopped it) is raised as that failure (`OSError`), else its error stream is written on and `RuntimeError(failure)` raised;
    a step that succeeds has its error stream written on."""
    process = _subprocess.Popen(command, stdout=stdout, stderr=_subprocess.PIPE)
    kept = bytearray()
    for block in iter(lambda: process.stderr.read(STEP_ERRORS_KEPT), b""):
        kept += block
        del kept[:-STEP_ERRORS_KEPT]
    process.stderr.close()
    status = process.wait()
    text = kept.decode("utf-8", errors="replace")
    if status == -_signal.SIGXFSZ:  # a tool stopped at a file size limit by the kernel's signal
        raise OSError(_step_errno.EFBIG, os.strerror(_step_errno.EFBIG))
    if status != 0:
        for phrase, number in STEP_CAUSES:
            if phrase in text:
                raise OSError(number, os.strerror(number))
    if text:
        sys.stderr.write(text)
        sys.stderr.flush()
    if status != 0:
        raise RuntimeError(failure)


# The longest line a dataset may hold: with its number in front, it must fit in one chunk of the
# pipeline (which never cuts a line). A longer one is refused in a streaming pass before any tool
# reads the dataset, so that no tool holds a huge line whole in memory.
MAX_LINE_BYTES = CHUNK_SIZE_BYTES - 64
LINE_TOO_LONG = f"A line of the dataset is longer than the limit of {MAX_LINE_BYTES} bytes"


def check_line_lengths(path, limit=MAX_LINE_BYTES):
    """Refuses (`ValueError`) a dataset at `path` one of whose lines is longer than `limit`
    bytes, reading it in blocks of at most `limit` bytes (a line inside one block is shorter).
    A dataset that is not there is left to the step that reads it, which says so."""
    since = 0
    try:
        source = open(path, "rb")
    except FileNotFoundError:
        return
    with source:
        for block in iter(lambda: source.read(min(limit, 16 * MIB)), b""):
            first = block.find(b"\n")
            if first < 0:
                since += len(block)
            elif since + first > limit:
                raise ValueError(LINE_TOO_LONG)
            else:
                since = len(block) - 1 - block.rfind(b"\n")
            if since > limit:
                raise ValueError(LINE_TOO_LONG)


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


def merge_result(high_watermark, folder=TMP_DIR):
    """Merges, in chunk order, the finished chunks up to high_watermark.

    Stops at the first chunk that has not finished; the state between calls
    lives in files under the run's temporary folder `folder`.
    """
    low_watermark_path = folder + "/merge_low_watermark"
    row_offset_path = folder + "/merge_row_offset"
    current_path = folder + "/merge_current"
    low_watermark = _read_int(low_watermark_path)
    row_offset = _read_int(row_offset_path)
    try:
        with open(current_path) as f:
            merged = json.load(f)
    except FileNotFoundError:
        merged = empty_report()

    for index in range(low_watermark + 1, high_watermark + 1):
        row_count_path = f"{folder}/row_count_{index}"
        if not os.path.exists(row_count_path):
            break
        report_path = f"{folder}/output_{index}.json"
        with open(report_path) as f:
            chunk = json.load(f)
        os.remove(report_path)
        row_count = _read_int(row_count_path)
        os.remove(row_count_path)
        merge_single(merged, chunk, row_offset)
        types_path = f"{folder}/types_{index}"
        if os.path.exists(types_path):
            os.replace(types_path, folder + "/merge_types")
        row_offset += row_count
        low_watermark = index

    with open(low_watermark_path, "w") as f:
        f.write(str(low_watermark))
    with open(row_offset_path, "w") as f:
        f.write(str(row_offset))
    with open(current_path, "w") as f:
        json.dump(merged, f)


def write_pipeline_scripts(folders):
    """Writes the pipeline's shell parts into the run's temporary folder (`RunFolders`)."""
    for path, text in (
        (folders.run_script, RUN_SCRIPT),
        (folders.filter_script, FILTER_SCRIPT),
        (folders.merge_script, MERGE_SCRIPT),
    ):
        with open(path, "w") as f:
            f.write(text)


class RunFolders:
    """Where one run of the driver works: `scratch`, a scratch folder of its own (its numbered
    copy of the input, the folder Spark works and writes in), and `tmp`, a temporary folder of
    its own (the pipeline's shell parts, queues, chunks and their reports)."""

    def __init__(self, scratch, tmp):
        self.scratch, self.tmp = scratch, tmp
        self.run_script = tmp + "/run.sh"
        self.filter_script = tmp + "/filter.sh"
        self.merge_script = tmp + "/merge.sh"
        self.numbered_copy = None if scratch is None else scratch + "/dataset.csv"
        self.spark_staging = None if scratch is None else scratch + "/temp-dataset-out.parquet"


@contextlib.contextmanager
def run_folders(scratch_dir=None):
    """The `RunFolders` of this run, inside the root's scratch folder `scratch_dir` (none where
    it is None) and its temporary folder (`run_scratch`), gone with all they hold when the block
    ends."""
    with contextlib.ExitStack() as folders:
        own = folders.enter_context(run_scratch(scratch_dir)) if scratch_dir is not None else None
        yield RunFolders(own, folders.enter_context(run_scratch(TMP_DIR)))


# The outputs a run writes (its arguments), in the order they are published: the report first.
OUTPUTS = ("report", "types", "output")


@contextlib.contextmanager
def staged_outputs(args):
    """Runs the block with the outputs of `args` (the report, the types, the dataset) named in a
    staging folder of the run's own (`staged_files`), each renamed into place when the block
    succeeds: an engine's write of one run never meets another's."""
    final = [getattr(args, name) for name in OUTPUTS]
    with staged_files(final) as staged:
        for name, path in zip(OUTPUTS, staged):
            setattr(args, name, path)
        try:
            yield
        finally:
            for name, path in zip(OUTPUTS, final):
                setattr(args, name, path)

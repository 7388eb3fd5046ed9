"""Matching: joins two tables on matching columns and reports noisy counts.

Reads the node's configuration "matching_node_config.json" (query, round,
epsilon, sensitivity, dependency_paths) and one table per entry of
dependency_paths, both below the input folder. A table is either a CSV file
with a header row or a table directory of the SQL worker's layout
("dataset.csv" without header and its "types" schema). Writes to the output
folder:
- the joined rows, through the SQL table writer of the utility package;
- "<table>_statistics.csv" for each input: exact counts about that input;
- "results_statistics.csv": the approximate number of joined rows and of rows
  matched by each condition, each count noised and rounded.

The query is an "==" of two columns, an "and" of such equalities (one compound
key) or an "or" of both kinds, which runs as a waterfall: each alternative
only sees the rows that the earlier ones left unmatched. An empty field is
NULL, and a key holding NULL never matches.

Every per-room value comes from the configuration file. Nothing here prints
data values; the messages a user may see are MatchNodeError texts, which name
tables and columns only, each one line of bounded length. An input is read
only from its own regular files, each looked at on its own descriptor before a
byte is read: a symbolic link (which may lead out of the input folder, to
another party's file), a named pipe, a device, a socket or a folder where a
file belongs is refused naming the table and what it found, and the
configuration and a table's schema are refused past their size limit before
they are read. A failure of the disk or of memory is named as what it is.
PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root to a
temporary folder. The module can be imported without running.
"""
import contextlib
import csv
import json
import math
import os
import random
import stat

import pandas as pd

from korvantix_util.error import SafeError, catch_safe_error
from korvantix_util.sql import _get_numpy_dtypes_for_table_schema, write_sql_data_to_dir

#@splice regular_files.py
#@splice safe_text.py
#@splice io_causes.py

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
INPUT_DIR = ROOT + "/input"
OUTPUT_DIR = ROOT + "/output"
CONFIG_PATH = INPUT_DIR + "/matching_node_config.json"
RESULT_DATA_PATH = OUTPUT_DIR + "/dataset.csv"
STATISTICS_SUFFIX = "_statistics.csv"
RESULT_STATISTICS_PATH = OUTPUT_DIR + "/results" + STATISTICS_SUFFIX

TABLE_DATA_FILE = "dataset.csv"
TABLE_TYPES_FILE = "types"
# Column suffixes that keep the two inputs apart while they are joined.
SUFFIXES = ("_ds1", "_ds2")
# Helper columns of the join; every data column carries a suffix, so these
# names cannot clash with one.
KEY_PREFIX = "__match_key_"
LEFT_ROW = "__match_row_left"
RIGHT_ROW = "__match_row_right"

CONFIG_ERROR = "Failed to parse JSON config for Match node"
# The largest configuration and table schema ("types") read, in bytes: far above what a room
# writes, and what keeps a file that never ends (or a huge one) from being read into memory.
MAX_CONFIG_BYTES = 16 * 1024 * 1024
MAX_SCHEMA_BYTES = 16 * 1024 * 1024
EQUALS = "=="
AND = "and"
OR = "or"
VAR = "var"


class MatchNodeError(SafeError):
    """An error whose message is shown to the room's users, as one line of bounded length."""

    safe_message = SafeMessage()


def require(condition, message):
    """Stops on a broken expectation about the node's wiring (not a user message)."""
    if not condition:
        raise AssertionError(message)


# Configuration


class MatchConfig:
    def __init__(self, query, round_to, epsilon, sensitivity, dependency_paths):
        self.query = query
        self.round_to = round_to
        self.epsilon = epsilon
        self.sensitivity = sensitivity
        self.dependency_paths = dependency_paths


def _positive_int(value):
    return type(value) is int and value > 0


class TooLarge(ValueError):
    """A file past the size limit of what it holds."""


def read_bounded(source, most):
    """The bytes of the open file `source`; TooLarge past `most` bytes, by its size and by what
    is read (a file that grew is not read past the bound)."""
    if os.fstat(source.fileno()).st_size > most:
        raise TooLarge()
    data = source.read(most + 1)
    if len(data) > most:
        raise TooLarge()
    return data


def read_config(path):
    try:
        with open_regular(path, "The match configuration") as config_file:
            config = json.loads(read_bounded(config_file, MAX_CONFIG_BYTES).decode("utf-8"))
    except IrregularFile as fault:
        raise MatchNodeError(str(fault)) from None
    except (OSError, ValueError, RecursionError):
        raise MatchNodeError(CONFIG_ERROR) from None
    if not isinstance(config, dict) or "query" not in config:
        raise MatchNodeError(CONFIG_ERROR)
    paths = config.get("dependency_paths")
    if not isinstance(paths, list) or not all(isinstance(entry, str) for entry in paths):
        raise MatchNodeError(CONFIG_ERROR)
    numbers = [config.get(key) for key in ("round", "epsilon", "sensitivity")]
    # The noise needs a positive rounding step and a success probability above 0.
    if not all(_positive_int(number) for number in numbers):
        raise MatchNodeError(CONFIG_ERROR)
    return MatchConfig(config["query"], numbers[0], numbers[1], numbers[2], paths)


# Query


class Stage:
    """One condition of the waterfall: its operation and its (left, right) column pairs."""

    def __init__(self, operation, pairs):
        self.operation = operation
        self.pairs = pairs

    def condition_text(self):
        return " AND ".join(left + "=" + right for left, right in self.pairs)


def _operation(term):
    if not isinstance(term, dict) or len(term) != 1:
        raise MatchNodeError(CONFIG_ERROR)
    return next(iter(term.items()))


def _term_list(arguments):
    if not isinstance(arguments, list):
        raise MatchNodeError(CONFIG_ERROR)
    return arguments


def _column(operand):
    name, text = _operation(operand)
    if name != VAR:
        raise MatchNodeError("Unsupported operation " + name)
    if not isinstance(text, str):
        raise MatchNodeError(CONFIG_ERROR)
    _table, dot, column = text.partition(".")
    if not dot:
        raise MatchNodeError("Match column " + json.dumps(text) + " is not written as table.column")
    return column


def _equality(arguments):
    operands = _term_list(arguments)
    # Operands after the second one carry no meaning and are ignored.
    if len(operands) < 2:
        raise MatchNodeError("Operation == needs two operands")
    return _column(operands[0]), _column(operands[1])


def _and_pairs(arguments):
    pairs = []
    pending = [iter(_term_list(arguments))]
    end = object()
    # Nested "and" terms flatten into one compound key, in reading order.
    while pending:
        term = next(pending[-1], end)
        if term is end:
            pending.pop()
            continue
        name, inner = _operation(term)
        if name == EQUALS:
            pairs.append(_equality(inner))
        elif name == AND:
            pending.append(iter(_term_list(inner)))
        else:
            raise MatchNodeError("Unsupported operation " + name)
    return pairs


def _stage(term):
    name, arguments = _operation(term)
    if name == EQUALS:
        return Stage(EQUALS, [_equality(arguments)])
    if name == AND:
        pairs = _and_pairs(arguments)
        # An "and" without equalities would pair every row with every row.
        if not pairs:
            raise MatchNodeError("Operation and needs at least one condition")
        return Stage(AND, pairs)
    raise MatchNodeError("Unsupported operation " + name)


def parse_query(query):
    """The waterfall's stages, in order."""
    name, arguments = _operation(query)
    if name == OR:
        return [_stage(term) for term in _term_list(arguments)]
    if name in (EQUALS, AND):
        return [_stage(query)]
    raise MatchNodeError("Unsupported operation " + name)


# Inputs


class Dataset:
    def __init__(self, name, frame, integer_columns, empty):
        self.name = name
        self.table = name.lower()
        self.frame = frame
        self.integer_columns = integer_columns
        self.empty = empty


def _input_path(entry):
    path = os.path.normpath(INPUT_DIR + "/" + entry)
    # A path of the configuration only ever names a mount below the input folder.
    require(path.startswith(INPUT_DIR + "/"), "Match input paths must stay inside the input folder")
    return path


def _table_file(path, name, missing):
    """The regular file at `path` of table `name`, open for reading (`open_regular`): a link or
    anything but a regular file is refused in one safe line; a file not there is the broken
    expectation `missing`."""
    try:
        return open_regular(path, "Table " + name)
    except IrregularFile as fault:
        raise MatchNodeError(str(fault)) from None
    except FileNotFoundError:
        raise AssertionError(missing) from None


def _read_text_csv(source, name, header):
    try:
        return pd.read_csv(
            source,
            header=0 if header else None,
            dtype=str,
            keep_default_na=False,
            na_values=[""],
            skip_blank_lines=False,
            encoding="utf-8-sig",
        )
    except (ValueError, UnicodeDecodeError):
        # The reader's own message may quote the data; it is not passed on.
        raise MatchNodeError("Table " + name + " could not be read as CSV") from None


def _integer_array(values, name, column):
    try:
        return pd.array([None if pd.isna(value) else int(value) for value in values], dtype="Int64")
    except (TypeError, ValueError, OverflowError):
        raise MatchNodeError("Table " + name + ", column " + column + " holds a value that is not an integer") from None


def _table_schema(types_path, name, missing):
    """The column dtypes of the schema file `types_path` of table `name`: a regular file within
    MAX_SCHEMA_BYTES (looked at before the table helper reads it), refused in one safe line
    where it is not one or does not decode."""
    with _table_file(types_path, name, missing) as types:
        if os.fstat(types.fileno()).st_size > MAX_SCHEMA_BYTES:
            raise MatchNodeError("Table " + name + " has a schema larger than " + str(MAX_SCHEMA_BYTES) + " bytes")
    try:
        return _get_numpy_dtypes_for_table_schema(types_path)
    except (ValueError, TypeError, KeyError, IndexError):
        raise MatchNodeError("Table " + name + " has a schema that does not decode") from None


def _read_table_directory(path, name):
    types_path = os.path.join(path, TABLE_TYPES_FILE)
    data_path = os.path.join(path, TABLE_DATA_FILE)
    missing = "Table " + name + " is not a table directory"
    dtypes = _table_schema(types_path, name, missing)
    columns = [str(column) for column in dtypes]
    if len(set(columns)) != len(columns):
        raise MatchNodeError("Table " + name + " has duplicate column names")
    with _table_file(data_path, name, missing) as source:
        empty = os.fstat(source.fileno()).st_size == 0
        if empty:
            frame = pd.DataFrame({column: pd.Series([], dtype=str) for column in columns})
        else:
            frame = _read_text_csv(source, name, header=False)
            if len(frame.columns) != len(columns):
                raise MatchNodeError("Table " + name + " does not have the columns of its schema")
            frame.columns = columns
    integer_columns = set()
    for column, dtype in dtypes.items():
        if pd.api.types.is_integer_dtype(dtype):
            frame[column] = _integer_array(frame[column], name, column)
            integer_columns.add(column)
    return frame, integer_columns, empty


def _read_table_file(path, name, entry):
    with _table_file(path, name, "Match input " + entry + " does not exist") as source:
        if os.fstat(source.fileno()).st_size == 0:
            return pd.DataFrame(), set(), True
        return _read_text_csv(source, name, header=True), set(), False


def open_dataset(entry):
    path = _input_path(entry)
    name = os.path.basename(path)
    try:
        # The input itself, not what a link there leads to: a link is refused as the file's is.
        found = os.lstat(path).st_mode
    except FileNotFoundError:
        found = None
    require(found is not None, "Match input " + entry + " does not exist")
    if stat.S_ISDIR(found):
        frame, integer_columns, empty = _read_table_directory(path, name)
    else:
        frame, integer_columns, empty = _read_table_file(path, name, entry)
    return Dataset(name, frame, integer_columns, empty)


def open_datasets(dependency_paths):
    require(len(dependency_paths) == 2, "A match node needs exactly two inputs")
    datasets = [open_dataset(entry) for entry in dependency_paths]
    # Equal table names would give both inputs the same statistics file and
    # the same renamed columns; an input named like the result statistics
    # would have its statistics overwritten by them.
    if datasets[0].table == datasets[1].table:
        raise MatchNodeError("The two match inputs need different table names, both are " + datasets[0].table)
    for dataset in datasets:
        if OUTPUT_DIR + "/" + dataset.table + STATISTICS_SUFFIX == RESULT_STATISTICS_PATH:
            raise MatchNodeError("A match input may not be named " + dataset.name)
    return datasets


def output_column_names(first, second):
    """The result's column names: first's columns then second's; shared names get their table name."""
    shared = set(first.frame.columns) & set(second.frame.columns)
    names = []
    for dataset in (first, second):
        for column in dataset.frame.columns:
            names.append(column + "_" + dataset.table if column in shared else column)
    seen = set()
    for name in names:
        if name in seen:
            raise MatchNodeError("Result column name " + name + " is not unique")
        seen.add(name)
    return names


# Checks and statistics


def assign_columns(stages, first, second):
    """Orients every pair as (column of the first input, column of the second input)."""
    left = [pair[0] for stage in stages for pair in stage.pairs]
    right = [pair[1] for stage in stages for pair in stage.pairs]
    first_columns = set(first.frame.columns)
    second_columns = set(second.frame.columns)
    if all(column in first_columns for column in left):
        require(all(column in second_columns for column in right), "Table " + second.name + " lacks match columns")
        return [list(stage.pairs) for stage in stages]
    require(all(column in first_columns for column in right), "Table " + first.name + " lacks match columns")
    require(all(column in second_columns for column in left), "Table " + second.name + " lacks match columns")
    return [[(right_column, left_column) for left_column, right_column in stage.pairs] for stage in stages]


def _distinct_groups(groups):
    distinct = []
    for group in groups:
        if group not in distinct:
            distinct.append(group)
    return distinct


def validate_groups(dataset, groups):
    for group in _distinct_groups(groups):
        complete = dataset.frame[list(group)].dropna()
        label = "Table " + dataset.name + ", Group (" + ",".join(group) + ")"
        if len(complete) == 0:
            raise MatchNodeError(label + " has no unique values")
        if complete.duplicated().any():
            raise MatchNodeError(label + " included non-unique values.")


def write_csv_rows(path, rows):
    with open(path, "w", newline="", encoding="utf-8") as output:
        csv.writer(output).writerows(rows)


def write_input_statistics(dataset, columns, groups, output_dir=OUTPUT_DIR):
    frame = dataset.frame
    rows = [["", "Number of rows", len(frame)]]
    for column in columns:
        values = frame[column]
        rows.append([column, "Number of unique keys", int(values.nunique(dropna=True))])
        rows.append([column, "Number of keys without NULLs", int(values.notna().sum())])
    for number, group in enumerate(_distinct_groups(groups), start=1):
        complete = int(frame[list(group)].notna().all(axis=1).sum())
        label = "Compound Key " + str(number) + " (" + ",".join(group) + ")"
        rows.append([label, "Number of compound keys without NULLs", complete])
    write_csv_rows(output_dir + "/" + dataset.table + STATISTICS_SUFFIX, rows)


# Join


def _key_text(values):
    # Keys compare by their text, so an integer column can match a text column.
    return values.astype(object).map(str).to_numpy()


def _key_frame(frame, columns, row_column):
    complete = frame[columns].notna().all(axis=1).to_numpy()
    rows = frame.index.to_numpy()[complete]
    keys = {KEY_PREFIX + str(i): _key_text(frame[column][complete]) for i, column in enumerate(columns)}
    keys[row_column] = rows
    return pd.DataFrame(keys)


def run_stage(left, right, pairs):
    """Joins left and right (indexed 0..n-1) on the pairs; returns (matches, left rest, right rest)."""
    left_columns = [left_column + SUFFIXES[0] for left_column, _ in pairs]
    right_columns = [right_column + SUFFIXES[1] for _, right_column in pairs]
    # Rows with a NULL in a key never match; they stay for the later stages.
    left_keys = _key_frame(left, left_columns, LEFT_ROW)
    right_keys = _key_frame(right, right_columns, RIGHT_ROW)
    key_names = [KEY_PREFIX + str(i) for i in range(len(pairs))]
    matched = left_keys.merge(right_keys, on=key_names, how="inner")
    left_rows = matched[LEFT_ROW].to_numpy()
    right_rows = matched[RIGHT_ROW].to_numpy()
    matches = pd.concat(
        [left.iloc[left_rows].reset_index(drop=True), right.iloc[right_rows].reset_index(drop=True)], axis=1
    )
    left_rest = left.drop(index=left_rows).reset_index(drop=True)
    right_rest = right.drop(index=right_rows).reset_index(drop=True)
    return matches, left_rest, right_rest


def join(first, second, stage_pairs):
    left = first.frame.add_suffix(SUFFIXES[0]).reset_index(drop=True)
    right = second.frame.add_suffix(SUFFIXES[1]).reset_index(drop=True)
    template = pd.concat([left.iloc[0:0], right.iloc[0:0]], axis=1)
    parts = []
    counts = []
    for pairs in stage_pairs:
        matches, left, right = run_stage(left, right, pairs)
        counts.append(len(matches))
        if len(matches):
            parts.append(matches)
    result = pd.concat(parts, ignore_index=True) if parts else template
    return result[list(template.columns)], counts


def finish_result(result, first, second):
    """Integer columns back to plain integers (NULL as 0), shared names renamed, suffixes removed."""
    renamed = {}
    names = output_column_names(first, second)
    originals = [(first, column, SUFFIXES[0]) for column in first.frame.columns]
    originals += [(second, column, SUFFIXES[1]) for column in second.frame.columns]
    for (dataset, column, suffix), name in zip(originals, names):
        if column in dataset.integer_columns:
            result[column + suffix] = result[column + suffix].fillna(0).astype("int64")
        renamed[column + suffix] = name
    return result.rename(columns=renamed)


# Noise


_RANDOM = random.SystemRandom()


def geometric(p):
    """Number of trials up to the first success, each succeeding with probability p."""
    if p >= 1.0:
        return 1
    uniform = _RANDOM.random()
    return max(1, math.ceil(math.log1p(-uniform) / math.log1p(-p)))


def round_half_even(value, step):
    quotient, remainder = divmod(value, step)
    if 2 * remainder > step or (2 * remainder == step and quotient % 2 == 1):
        quotient += 1
    return quotient * step


def noisy(value, config):
    p = -math.expm1(-config.epsilon / config.sensitivity)
    return round_half_even(value + geometric(p) - geometric(p), config.round_to)


# Outputs
#
# The outputs are written in a staging folder of the run's own inside the output folder and
# published as one set when the run succeeds (`staged_files`): the earlier run's files under
# every output name go before the first of this run's appears, so a kill at any instant, or a
# rerun that fails, never leaves the statistics of one run beside the dataset of another, nor a
# half-written dataset under its name. A failed read or write of the disk is refused in one safe
# line that says what failed (the one table of causes).
#@splice run_locks.py
#@splice published_sets.py
#@splice run_scratch.py
#@splice io_causes.py

# The one line of a failed read or write of the disk or of memory, by its cause.
IO_FAILED = "The matching failed: {}"


def output_names(first, second):
    """The names of every output of a run over the tables `first` and `second`."""
    return [TABLE_DATA_FILE, TABLE_TYPES_FILE, first.table + STATISTICS_SUFFIX, second.table + STATISTICS_SUFFIX,
            os.path.basename(RESULT_STATISTICS_PATH)]


@contextlib.contextmanager
def staged_output(first, second):
    """Yields the folder the run writes its outputs in (its staging folder), published as above
    when the block succeeds; a failed read or write of the disk is a `MatchNodeError`."""
    try:
        with staged_files([OUTPUT_DIR + "/" + name for name in output_names(first, second)]) as staged:
            yield os.path.dirname(staged[0])
    except OSError as error:
        raise MatchNodeError(IO_FAILED.format(IO_CAUSES.get(error.errno, "a file operation failed"))) from None


def write_dry_run(first, second, output_dir=OUTPUT_DIR):
    names = output_column_names(first, second)
    columns = {}
    for (dataset, column), name in zip(
        [(first, column) for column in first.frame.columns] + [(second, column) for column in second.frame.columns],
        names,
    ):
        series = dataset.frame[column]
        columns[name] = series.astype("int64") if column in dataset.integer_columns else series
    write_sql_data_to_dir(pd.DataFrame(columns), output_dir)
    dataset_path = output_dir + "/" + TABLE_DATA_FILE
    if not os.path.exists(dataset_path):
        open(dataset_path, "w").close()


def main():
    config = read_config(CONFIG_PATH)
    first, second = open_datasets(config.dependency_paths)
    output_column_names(first, second)
    with staged_output(first, second) as output_dir:
        write_outputs(config, first, second, output_dir)


def write_outputs(config, first, second, output_dir):
    """Computes and writes the run's outputs into `output_dir`."""
    if first.empty and second.empty:
        # A dry run: only the result's layout.
        write_dry_run(first, second, output_dir)
        return
    stages = parse_query(config.query)
    stage_pairs = assign_columns(stages, first, second)
    first_groups = [tuple(pair[0] for pair in pairs) for pairs in stage_pairs]
    second_groups = [tuple(pair[1] for pair in pairs) for pairs in stage_pairs]
    validate_groups(first, first_groups)
    validate_groups(second, second_groups)
    write_input_statistics(first, [column for group in first_groups for column in group], first_groups, output_dir)
    write_input_statistics(second, [column for group in second_groups for column in group], second_groups,
                           output_dir)
    result, counts = join(first, second, stage_pairs)
    write_sql_data_to_dir(finish_result(result, first, second), output_dir)
    rows = [["", "Approx. number of rows", noisy(len(result), config)]]
    for number, (stage, count) in enumerate(zip(stages, counts), start=1):
        label = "Group " + str(number) + " (" + stage.condition_text() + ")"
        rows.append([label, "Approx. number of result rows matched by this condition", noisy(count, config)])
    write_csv_rows(output_dir + "/" + os.path.basename(RESULT_STATISTICS_PATH), rows)


def run():
    """main, a failure of the disk or of memory shown as what it is, in one safe line."""
    try:
        main()
    except MemoryError:
        raise MatchNodeError(IO_FAILED.format(IO_CAUSES[errno.ENOMEM])) from None
    except OSError as error:
        cause = IO_CAUSES.get(error.errno)
        if cause is None:
            raise
        raise MatchNodeError(IO_FAILED.format(cause)) from None


if __name__ == "__main__":
    with catch_safe_error([]):
        run()

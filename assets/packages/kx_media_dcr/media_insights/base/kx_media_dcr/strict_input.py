"""Strict readers of what participants send and publish, and the limits of the work one request
may ask for. Every lineage reads its tables and requests through these, so that a malformed
input is refused the same way everywhere, with a safe error that names the table (or request)
and the line, and never stored half or repaired.

- A table is header-less CSV of UTF-8 text (a byte-order mark before it is no part of the first
  value). A row of the wrong number of values, a NUL character, a quoted value that is not
  closed or is followed by more text, bytes that are not UTF-8 and a header line where the table
  has none are refused; blank lines are skipped. A reader that then hands the file to an engine
  reading it line by line refuses a quoted value that holds a line break too.
- A request is a JSON document of bounded size and nesting; its shape is checked before any
  of it is used.
- Every request field that multiplies work (audience types, entries, distinct lists, reaches,
  combinators, filters) has a limit, checked before any work, far above what a real room
  needs.
"""
import csv
import json
import os
import shutil
from contextlib import contextmanager
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence

import numpy as np

from .error import MediaDcrError

# Audience types in one upload of an advertiser (a room's audiences are a handful to some tens).
MAX_AUDIENCE_TYPES = 1_000
# Entries of one activated-audiences request, and the distinct user lists they may create
# (entries that build the same list are one list).
MAX_ACTIVATION_ENTRIES = 1_000
MAX_ACTIVATED_LISTS = 100
# Distinct reaches of one audience type in one request (whole percentages: at most 100 exist).
MAX_REACHES_PER_TYPE = 100
# Combinators of one rule-based audience, and filters of one block of filters.
MAX_COMBINATORS = 100
MAX_FILTERS = 100
# Combinators and filters of all the audiences of one request together: each costs a join or a
# condition in the engine, and a thousand audiences at the limits above would be ten million.
MAX_REQUEST_CONDITIONS = 10_000
# Nesting and size of a request document.
MAX_REQUEST_DEPTH = 32
MAX_REQUEST_BYTES = 16 * 1024 * 1024
# Values of one user's embedding in the publisher's embeddings table, the same in every lineage
# (real embedding models give 384 to 1,024 values; data labs compile up to 4,096).
MAX_EMBEDDING_VALUES = 4_096


def check_limit(count: int, limit: int, what: str, where: str = "The request") -> None:
    """Refuses `count` items of `what` above `limit`, naming the limit."""
    if count > limit:
        raise MediaDcrError.from_safe(f"{where} holds {count} {what}; at most {limit} are allowed")


def check_embedding_width(values: int, table: str = "The embeddings table") -> None:
    """Refuses an embeddings table of more values a user than every lineage supports, before any
    of it is read further."""
    if values > MAX_EMBEDDING_VALUES:
        raise MediaDcrError.from_safe(
            f"{table} holds {values} embedding values a user; at most {MAX_EMBEDDING_VALUES} are supported")


# --- tables -------------------------------------------------------------------------------------

def table_rows(path: str, table: str, width: int, header: Optional[Sequence[str]] = None,
               wrong_width: Optional[str] = None, line_breaks: bool = True) -> Iterator[List[str]]:
    """The rows of the header-less CSV table at `path`, each a list of `width` texts.

    `table` names the table in errors; `header` gives the table's column names, so that a first
    line spelling them (any case, white space around) is refused as a header; `wrong_width`
    replaces the error of a row of another number of values where a lineage has its own text:
    its "{line}", "{count}" and "{width}" name the line, the values found and those expected.
    Without `line_breaks`, a quoted value holding a line break is refused. A missing file has no
    rows."""
    if not os.path.exists(path):
        return
    expected = None if header is None else [name.strip().lower() for name in header]
    first, start = True, 1
    try:
        with open(path, newline="", encoding="utf-8-sig", errors="strict") as source:
            reader = csv.reader(_checked_lines(source, table), strict=True)
            for row in reader:
                line, start = start, reader.line_num + 1
                if not row:
                    continue
                if len(row) != width:
                    raise MediaDcrError.from_safe(
                        wrong_width.format(line=line, count=len(row), width=width) if wrong_width else
                        f"The table '{table}' has {_values(len(row))} at line {line}, expected {width}")
                if not line_breaks and reader.line_num > line:
                    raise MediaDcrError.from_safe(f"The table '{table}' has a value holding a line break at line {line}")
                if first and expected is not None and [value.strip().lower() for value in row] == expected:
                    raise MediaDcrError.from_safe(
                        f"The table '{table}' starts with a header line; it must hold data rows only")
                first = False
                yield row
    except UnicodeDecodeError:
        raise MediaDcrError.from_safe(
            f"The table '{table}' is not UTF-8 text at line {_first_undecodable_line(path)}") from None
    except csv.Error:
        raise MediaDcrError.from_safe(
            f"The table '{table}' has a malformed quoted value at line {start}") from None


def _values(count: int) -> str:
    return "1 value" if count == 1 else f"{count} values"


def check_table(path: str, table: str, width: int, header: Optional[Sequence[str]] = None,
                wrong_width: Optional[str] = None, line_breaks: bool = True) -> int:
    """Checks the table as `table_rows` reads it and returns its rows, for engines that read the
    file themselves once it is known to be well formed. A well-formed table takes one tight
    pass; where that pass meets anything `table_rows` might refuse, `table_rows` reads the table
    again and names the fault and its line."""
    rows = _well_formed_rows(path, width, header, line_breaks)
    if rows is None:
        rows = sum(1 for _ in table_rows(path, table, width, header, wrong_width, line_breaks))
    return rows


def _well_formed_rows(path: str, width: int, header: Optional[Sequence[str]], line_breaks: bool) -> Optional[int]:
    """The data rows of the table at `path` where it holds nothing that `table_rows` refuses;
    None where it may hold something (a NUL, bytes that are not UTF-8, a broken quote, a row of
    another width, a header line, a value over two lines where `line_breaks` is off)."""
    if not os.path.exists(path):
        return 0
    expected = None if header is None else [name.strip().lower() for name in header]
    rows = _plain_rows(path, width, expected)
    if rows is not None:
        return rows
    with open(path, "rb") as raw:
        for chunk in iter(lambda: raw.read(1 << 24), b""):
            if b"\0" in chunk:
                return None
    try:
        with open(path, newline="", encoding="utf-8-sig", errors="strict") as source:
            reader = csv.reader(source, strict=True)
            records, blanks = 0, 0
            for first in reader:
                records += 1
                if first:
                    break
                blanks += 1
            else:
                return 0
            if len(first) != width or (expected is not None and [value.strip().lower() for value in first] == expected):
                return None
            for row in reader:
                records += 1
                if len(row) != width:
                    if row:
                        return None
                    blanks += 1
            if not line_breaks and reader.line_num != records:
                return None
    except (UnicodeDecodeError, csv.Error):
        return None
    return records - blanks


_BOM = b"\xef\xbb\xbf"
# The bytes read at a time by the bulk count of a plain table.
PIECE_BYTES = 1 << 24


def _plain_rows(path: str, width: int, expected: Optional[List[str]]) -> Optional[int]:
    """The data rows of a table that holds no quote and no carriage return, counted in bulk, a
    piece of whole lines at a time: each line of such a table splits at its commas, as the CSV
    reader splits it. None where the table holds a quote or a carriage return (the CSV reader
    then reads it), or may hold a fault: a NUL, bytes that are not UTF-8, a line of another
    width, a header line."""
    rows, first = 0, True
    with open(path, "rb") as raw:
        pending = raw.read(len(_BOM))
        if pending == _BOM:
            pending = b""
        while True:
            chunk = raw.read(PIECE_BYTES)
            data = pending + chunk
            if not data:
                return rows
            if chunk:
                cut = data.rfind(b"\n") + 1
                if cut == 0:
                    pending = data
                    continue
                data, pending = data[:cut], data[cut:]
            else:
                pending = b""
            if b'"' in data or b"\r" in data or b"\0" in data:
                return None
            try:
                data.decode("utf-8")
            except UnicodeDecodeError:
                return None
            text = np.frombuffer(data, dtype=np.uint8)
            ends = np.flatnonzero(text == ord("\n"))
            if not data.endswith(b"\n"):
                ends = np.append(ends, len(text))
            starts = np.concatenate(([0], ends[:-1] + 1))
            commas = np.flatnonzero(text == ord(","))
            values = np.searchsorted(commas, ends) - np.searchsorted(commas, starts) + 1
            lines = ends > starts
            if np.any(values[lines] != width):
                return None
            if first and lines.any():
                first = False
                line = int(np.argmax(lines))
                values_of_first = data[starts[line]:ends[line]].decode("utf-8").split(",")
                if expected is not None and [value.strip().lower() for value in values_of_first] == expected:
                    return None
            rows += int(lines.sum())


def _checked_lines(source: Iterable[str], table: str) -> Iterator[str]:
    for number, line in enumerate(source, start=1):
        if "\0" in line:
            raise MediaDcrError.from_safe(f"The table '{table}' holds a NUL character at line {number}")
        yield line


def _first_undecodable_line(path: str) -> int:
    with open(path, "rb") as source:
        for number, line in enumerate(source, start=1):
            try:
                line.decode("utf-8")
            except UnicodeDecodeError:
                return number
    return 1


# --- requests -----------------------------------------------------------------------------------

def read_request(path: Optional[str], what: str, empty: Any = None) -> Any:
    """The JSON document a requester sent at `path`, named `what` in errors ("The activated
    audiences request"); `empty` where the file is missing or empty. Refused: more than
    MAX_REQUEST_BYTES, bytes that are not UTF-8, text that is not JSON, and nesting deeper than
    MAX_REQUEST_DEPTH."""
    if path is None or not os.path.exists(path) or os.path.getsize(path) == 0:
        return empty
    if os.path.getsize(path) > MAX_REQUEST_BYTES:
        raise MediaDcrError.from_safe(f"{what} is larger than {MAX_REQUEST_BYTES} bytes")
    with open(path, "rb") as source:
        data = source.read()
    return parse_request(data, what)


def parse_request(data: bytes, what: str) -> Any:
    """`read_request` of bytes already read."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise MediaDcrError.from_safe(f"{what} is not UTF-8 text") from None
    try:
        document = json.loads(text)
    except RecursionError:
        raise MediaDcrError.from_safe(f"{what} is nested deeper than {MAX_REQUEST_DEPTH} levels") from None
    except ValueError:
        raise MediaDcrError.from_safe(f"{what} is not valid JSON") from None
    if _depth(document) > MAX_REQUEST_DEPTH:
        raise MediaDcrError.from_safe(f"{what} is nested deeper than {MAX_REQUEST_DEPTH} levels")
    return document


def _depth(document: Any) -> int:
    """The nesting of arrays and objects in a parsed document, found without recursion."""
    deepest, pending = 0, [(document, 1)]
    while pending:
        value, depth = pending.pop()
        if isinstance(value, dict):
            children = value.values()
        elif isinstance(value, list):
            children = value
        else:
            continue
        deepest = max(deepest, depth)
        pending.extend((child, depth + 1) for child in children if isinstance(child, (dict, list)))
    return deepest


def require(condition: bool, what: str, shape: str) -> None:
    """Refuses a request whose shape is not the one expected: "`what` must `shape`"."""
    if not condition:
        raise MediaDcrError.from_safe(f"{what} must {shape}")


def object_of(document: Any, what: str) -> Dict[str, Any]:
    require(isinstance(document, dict), what, "be a JSON object")
    return document


def list_field(document: Dict[str, Any], key: str, what: str, item: Callable[[Any], bool] = None,
               item_shape: str = "", default: Any = None) -> List[Any]:
    """The list under `key` of a request object, each element checked by `item`; `default` where
    the key is absent (a missing list is refused when `default` is None)."""
    if key not in document and default is not None:
        return default
    value = document.get(key)
    require(isinstance(value, list), what, f"hold '{key}' as a list")
    if item is not None:
        require(all(item(element) for element in value), what, f"hold in '{key}' only {item_shape}")
    return value


def text_field(entry: Dict[str, Any], key: str, what: str, optional: bool = False) -> Optional[str]:
    value = entry.get(key)
    if value is None and optional:
        return None
    require(isinstance(value, str), what, f"give '{key}' as a text")
    return value


def number_field(entry: Dict[str, Any], key: str, what: str, optional: bool = False) -> Optional[float]:
    value = entry.get(key)
    if value is None and optional:
        return None
    require(isinstance(value, (int, float)) and not isinstance(value, bool), what, f"give '{key}' as a number")
    return value


# --- outputs ------------------------------------------------------------------------------------

@contextmanager
def fail_closed(written: List[str]):
    """Removes every path in `written` (which the block may extend; a folder with what it holds)
    when the block fails, so that a computation that fails leaves nothing half written in its
    output, no user-level data in particular."""
    try:
        yield written
    except BaseException:
        for path in written:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                try:
                    os.remove(path)
                except FileNotFoundError:
                    pass
        raise

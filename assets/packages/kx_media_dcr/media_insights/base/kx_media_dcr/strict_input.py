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
import atexit
import codecs
import csv
import errno
import functools
import inspect
import io
import json
import math
import os
import re
import shutil
import sqlite3
import sys
import threading
import types
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import contextmanager
from typing import Any, Callable, Deque, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from .error import MediaDcrError
from .safe_text import MAX_SAFE_ERROR, MAX_SHOWN_NAME, one_line, shown  # noqa: F401 (shared names)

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
# Nesting and size of a request document, and the values it may hold (its numbers, strings,
# arrays and objects; far above what a real request holds, and what keeps the parsed document
# within a few times the size limit in memory).
MAX_REQUEST_DEPTH = 32
MAX_REQUEST_BYTES = 16 * 1024 * 1024
MAX_REQUEST_VALUES = 1_000_000
# Values of one user's embedding in the publisher's embeddings table, the same in every lineage
# (real embedding models give 384 to 1,024 values; data labs compile up to 4,096).
MAX_EMBEDDING_VALUES = 4_096


# What an id may be padded with: an id of nothing else is empty, and never matches.
ID_PADDING = " \t\n\r\f\v"

# The longest value a table or a Parquet upload may hold: the CSV reader's own default field
# size. That limit is the process's, and code run earlier in the same process (a check of the
# platform reading its own files) may have lifted it: every strict read sets it again first,
# so that what is refused never depends on what ran before.
FIELD_SIZE = 131_072


def _csv_reader(lines, **options):
    """A CSV reader over `lines` that refuses a value over FIELD_SIZE characters."""
    csv.field_size_limit(FIELD_SIZE)
    return csv.reader(lines, **options)


def blank_id(value: str) -> bool:
    """Whether an id is empty once its padding (`ID_PADDING`) is trimmed."""
    return not value.strip(ID_PADDING)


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
            reader = _csv_reader(_checked_lines(source, table, width, wrong_width), strict=True)
            for row in reader:
                line, start = start, reader.line_num + 1
                if not row:
                    continue
                if len(row) != width:
                    raise MediaDcrError.from_safe(_wrong_width(table, line, len(row), width, wrong_width))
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
    except csv.Error as error:
        if "field larger than field limit" in str(error):
            raise MediaDcrError.from_safe(_too_long(table, start)) from None
        raise MediaDcrError.from_safe(
            f"The table '{table}' has a malformed quoted value at line {start}") from None


def _too_long(table: str, line: int) -> str:
    return f"The table '{table}' has a value longer than {FIELD_SIZE} characters at line {line}"


def _wrong_width(table: str, line: int, count: int, width: int, wrong_width: Optional[str]) -> str:
    return (wrong_width.format(line=line, count=count, width=width) if wrong_width else
            f"The table '{table}' has {_values(count)} at line {line}, expected {width}")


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
            reader = _csv_reader(_checked_lines(source, "", width), strict=True)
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
    except (UnicodeDecodeError, csv.Error, MediaDcrError):
        return None
    return records - blanks


_BOM = b"\xef\xbb\xbf"
# The bytes read at a time by the bulk count of a plain table.
PIECE_BYTES = 1 << 24
# The most pieces of a plain table checked at once, each holding about four times its bytes
# while it is: past a few, the reading of the file, a piece at a time, is what bounds the check.
CHECK_THREADS = 4


def _plain_rows(path: str, width: int, expected: Optional[List[str]]) -> Optional[int]:
    """The data rows of a table that holds no quote and no carriage return, counted in bulk, a
    piece of whole lines at a time: each line of such a table splits at its commas, as the CSV
    reader splits it. None where the table holds a quote or a carriage return (the CSV reader
    then reads it), or may hold a fault: a NUL, bytes that are not UTF-8, a line of another
    width, a header line, a value over the CSV reader's field size, a line longer than a piece.
    The pieces are read in order and checked on threads of their own (the bulk work runs
    outside the interpreter's lock), up to one a core and CHECK_THREADS at a time beside the
    one being read; their results are taken in order, so the header is looked for in the first
    line of the table and the first fault ends the count."""
    workers = min(CHECK_THREADS, cpu_count())
    checks: Deque[Future] = deque()
    rows, first = 0, True

    def settle(most: int) -> bool:
        """Takes the results of the oldest pieces until at most `most` are under way; False at
        a piece that may hold a fault."""
        nonlocal rows, first
        while len(checks) > most:
            found = checks.popleft().result()
            if found is None:
                return False
            count, first_line = found
            if first and first_line is not None:
                first = False
                if expected is not None and [value.strip().lower() for value in first_line.split(",")] == expected:
                    return False
            rows += count
        return True

    with open(path, "rb") as raw, ThreadPoolExecutor(max_workers=workers) as pool:
        pending = raw.read(len(_BOM))
        if pending == _BOM:
            pending = b""
        while True:
            chunk = raw.read(PIECE_BYTES)
            data = pending + chunk
            if not data:
                return rows if settle(0) else None
            if chunk:
                cut = data.rfind(b"\n") + 1
                if cut == 0:
                    if len(data) > PIECE_BYTES:
                        # A line longer than a piece: the strict reader reads it in pieces.
                        return None
                    pending = data
                    continue
                data, pending = data[:cut], data[cut:]
            else:
                pending = b""
            checks.append(pool.submit(_plain_piece, data, width))
            if not settle(workers):
                return None


def _plain_piece(data: bytes, width: int) -> Optional[Tuple[int, Optional[str]]]:
    """(the lines of the piece `data` of whole lines, its first line that is not blank or None)
    where every line holds `width` values split at its commas and nothing `_plain_rows` leaves
    to the strict reader; else None."""
    if b'"' in data or b"\r" in data or b"\0" in data:
        return None
    if not data.isascii():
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
    # A value over the field size of the CSV reader is refused by the strict reader. A value
    # lies within its line, so only a piece of a line longer than that can hold one.
    if len(ends) and int((ends - starts).max()) > FIELD_SIZE:
        separators = np.flatnonzero((text == ord(",")) | (text == ord("\n")))
        if np.diff(separators, prepend=-1, append=len(text)).max(initial=0) > FIELD_SIZE + 1:
            return None
    if not lines.any():
        return 0, None
    line = int(np.argmax(lines))
    return int(lines.sum()), data[starts[line]:ends[line]].decode("utf-8")


def cpu_count() -> int:
    """The processors this process may run on; at least one."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


# The most threads a boosted model learns on, whatever the machine. The library's trees and
# scores come out the same to the byte on any number of threads and cores (its sums of
# gradients are reduced in an order of its own, not the threads'), so the count is a matter of
# speed alone: past four, one model's threads gain little, and models learning side by side
# share the task's cores rather than each taking them all.
BOOSTING_THREADS = 4


def boosting_threads(side_by_side: int = 1) -> int:
    """The threads each of `side_by_side` boosted models learning at once takes: BOOSTING_THREADS
    at most, and no more than their share of the task's cores (at least one)."""
    return max(1, min(BOOSTING_THREADS, cpu_count() // max(1, side_by_side)))


# The characters read at a time from a line of a table: a line is handed to the CSV reader
# whole, but read in pieces, so that a line holding a value over the reader's field size (or far
# more values than the table has) is refused before it is all read.
LINE_PIECE = 1 << 16


def _checked_lines(source, table: str, width: int, wrong_width: Optional[str] = None) -> Iterator[str]:
    """The lines of the table, each refused where it holds a NUL character; a line longer than
    LINE_PIECE is read in pieces (`_long_line`)."""
    number = 0
    while True:
        line = source.readline(LINE_PIECE)
        if not line:
            return
        number += 1
        if len(line) == LINE_PIECE and not line.endswith(("\n", "\r")):
            line = _long_line(source, line, table, number, width, wrong_width)
        elif "\0" in line:
            raise MediaDcrError.from_safe(_nul(table, number))
        yield line


def _nul(table: str, line: int) -> str:
    return f"The table '{table}' holds a NUL character at line {line}"


def _long_line(source, piece: str, table: str, number: int, width: int, wrong_width: Optional[str]) -> str:
    """The rest of a long line read in pieces, refused as soon as it must hold a value over the
    field size (a run of characters without a comma longer than a quoted value of that size can
    be, or the line longer than `width` such values) or, where it holds no quote, more values
    than `width` (counted to the line's end without keeping them)."""
    longest_value = 2 * FIELD_SIZE + 2
    pieces, run, commas, length, quoted = [], 0, 0, 0, False
    while piece:
        if "\0" in piece:
            raise MediaDcrError.from_safe(_nul(table, number))
        parts = piece.split(",")
        runs = [run + len(parts[0])] + [len(part) for part in parts[1:]]
        if max(runs) > longest_value:
            raise MediaDcrError.from_safe(_too_long(table, number))
        run, commas, length = runs[-1], commas + len(parts) - 1, length + len(piece)
        quoted = quoted or '"' in piece
        if not quoted and commas >= width:
            while piece and not piece.endswith(("\n", "\r")):
                piece = source.readline(LINE_PIECE)
                commas += piece.count(",")
            raise MediaDcrError.from_safe(_wrong_width(table, number, commas + 1, width, wrong_width))
        if length > width * (longest_value + 1):
            raise MediaDcrError.from_safe(_too_long(table, number))
        pieces.append(piece)
        if piece.endswith(("\n", "\r")):
            break
        piece = source.readline(LINE_PIECE)
    return "".join(pieces)


# What ends a line of a table, as the CSV reader reads it: a LF, a CRLF or a lone CR.
_LINE_ENDS = (b"\n", b"\r")


def _line_pieces(source) -> Iterator[bytes]:
    """The bytes of a binary file in pieces of at most LINE_PIECE bytes (one more for a CRLF cut
    at its CR), each ending at the first line end it holds: a LF, a CRLF or a lone CR, as the
    CSV reader splits the lines of a table read with universal line ends."""
    buffer, done = b"", False
    while True:
        while not done and len(buffer) <= LINE_PIECE:
            more = source.read(LINE_PIECE)
            done, buffer = not more, buffer + more
        if not buffer:
            return
        ends = [found for found in (buffer.find(b"\n", 0, LINE_PIECE), buffer.find(b"\r", 0, LINE_PIECE))
                if found >= 0]
        cut = min(ends) + 1 if ends else min(len(buffer), LINE_PIECE)
        if buffer[cut - 1:cut + 1] == b"\r\n":
            cut += 1
        piece, buffer = buffer[:cut], buffer[cut:]
        yield piece


def embeddings_first_row(path: str, table: str = "embeddings") -> List[str]:
    """The values of the first row of the embeddings table at `path` (blank lines before it
    skipped; nothing where the table holds no row), read in pieces of LINE_PIECE bytes, its lines ended as the CSV
    reader ends them (`_line_pieces`), and counted while read: a row of more values than a user's embedding may hold
    (`check_embedding_width`) is refused as soon as it holds more, and the rest of its line is
    counted for the error without being kept; a value over the CSV reader's field size is
    refused naming that size. The row is only read leniently here (bytes that are not UTF-8
    replaced, NULs dropped): the table's strict read refuses a malformed row with its line. A
    first row that ends in a comma (its last value empty) followed by a row of one value fewer is
    refused at its own line: the table's read would blame the row after it; a missing last value
    before a row as wide is read as missing."""
    if not os.path.exists(path):
        return []
    limit = MAX_EMBEDDING_VALUES + 2
    with open(path, "rb") as source:
        pieces = _line_pieces(source)
        piece, line = next(pieces, b""), 1
        if piece.startswith(_BOM):
            piece = piece[len(_BOM):]
        while piece in (b"\n", b"\r\n", b"\r"):
            piece, line = next(pieces, b""), line + 1
        kept, values, run, quoted = [], 1, 0, False
        while piece:
            commas, longest, run, quoted = _counted_piece(piece, run, quoted)
            values += commas
            if longest > 4 * (2 * FIELD_SIZE + 2):
                # Longer than any value the reader may take, however it is quoted and spelled.
                raise MediaDcrError.from_safe(_too_long(table, line))
            if values > limit:
                while piece and (quoted or not piece.endswith(_LINE_ENDS)):
                    piece = next(pieces, b"")
                    if quoted or b'"' in piece:
                        commas, _, run, quoted = _counted_piece(piece, run, quoted)
                    else:
                        commas = piece.count(b",")
                    values += commas
                check_embedding_width(values - 2)
            kept.append(piece)
            if piece.endswith(_LINE_ENDS) and not quoted:
                break
            piece = next(pieces, b"")
        # A first row that ends in a comma, before a row of one value fewer: the comma is the
        # likelier fault, and the row it ends is named (the rows after it would be, as too short).
        ends_in_comma = not quoted and b"".join(kept[-2:]).rstrip(b"\r\n").endswith(b",")
        following = _next_row_values(pieces, values) if ends_in_comma else None
    text = b"".join(kept).decode("utf-8", errors="replace").replace("\0", "")
    try:
        row = next(_csv_reader(io.StringIO(text, newline="")), [])
    except csv.Error as error:
        if "field larger than field limit" in str(error):
            raise MediaDcrError.from_safe(_too_long(table, line)) from None
        return []
    if following is not None and following == len(row) - 1:
        raise MediaDcrError.from_safe(
            f"The table '{table}' has a row ending in a comma at line {line}; its first row sets the number of values")
    return row


def _next_row_values(pieces: Iterator[bytes], most: int) -> Optional[int]:
    """The values of the next row of `pieces` (blank lines skipped), counted while read; None
    where there is none or it holds more than `most` (the rest of it is not read)."""
    piece = next(pieces, b"")
    while piece in (b"\n", b"\r\n", b"\r"):
        piece = next(pieces, b"")
    values, run, quoted = 1, 0, False
    while piece:
        commas, _, run, quoted = _counted_piece(piece, run, quoted)
        values += commas
        if values > most:
            return None
        if piece.endswith(_LINE_ENDS) and not quoted:
            return values
        piece = next(pieces, b"")
    return values if values > 1 or run else None


def embeddings_width(path: str) -> int:
    """The embedding values a user of the embeddings table at `path`: the values of its first row
    (`embeddings_first_row`) but the user id and the scope."""
    first = embeddings_first_row(path)
    if not first:
        raise MediaDcrError.from_safe("Unable to determine number of embeddings")
    count = len(first) - 2
    if count <= 0:
        raise MediaDcrError.from_safe("Number of embeddings cannot be zero")
    return count


def _counted_piece(piece: bytes, run: int, quoted: bool):
    """(commas between values, longest run of bytes of one value, the run at the piece's end,
    whether it ends inside a quoted value) of a piece of a CSV line, read on from a value of
    `run` bytes, inside quotes where `quoted`; in a few passes of array operations."""
    text = np.frombuffer(piece, dtype=np.uint8)
    quotes = text == ord('"')
    inside = (np.cumsum(quotes, dtype=np.int64) + quoted) % 2 == 1
    ends = np.flatnonzero((text == ord(",")) & ~inside)
    quoted = bool(inside[-1]) if len(text) else quoted
    if not len(ends):
        return 0, run + len(text), run + len(text), quoted
    lengths = np.diff(ends, prepend=-1) - 1
    lengths[0] += run
    last = len(text) - int(ends[-1]) - 1
    return len(ends), max(int(lengths.max()), last), last, quoted


def _first_undecodable_line(path: str) -> int:
    """The line of the first bytes that are not UTF-8, read in pieces (a line may be long)."""
    decoder, line = codecs.getincrementaldecoder("utf-8")(), 1
    with open(path, "rb") as source:
        for piece in iter(lambda: source.read(PIECE_BYTES), b""):
            try:
                decoder.decode(piece)
            except UnicodeDecodeError as error:
                # The error's bytes are those held back from the last piece (never a line break) and this one.
                return line + error.object[:error.start].count(b"\n")
            line += piece.count(b"\n")
    return line


# --- Parquet tables -----------------------------------------------------------------------------

# The rows of one Parquet upload, and the bytes its values take once read (the footer's
# uncompressed size first, then the values themselves, which a dictionary or a run of repeats
# can make far larger than the file): read from the footer before any value is, so that a
# file of a few hundred kilobytes cannot ask for minutes of work. Far above a real upload (tens
# of millions of ids take a few gigabytes), and what a CSV table of the same rows could hold.
# Both are counted across all the files of a dataset.
MAX_PARQUET_ROWS = 50_000_000
MAX_PARQUET_BYTES = 16 * 1024 ** 3
# The columns of one Parquet upload: the widest table, the embeddings, holds a user id, a scope
# and as many values as an embedding may.
MAX_PARQUET_COLUMNS = MAX_EMBEDDING_VALUES + 2
# The rows of a Parquet upload checked at a time (a bounded piece of values in memory).
PARQUET_BATCH_ROWS = 8_192
# The row groups of a dataset, its files' together (each file holds one at least): an engine pays
# for each group whatever rows it holds, so that a file of one-row groups costs many times its
# rows. Writers cut groups of tens of thousands of rows or more: 50,000,000 rows take a few
# hundred groups at most.
MAX_PARQUET_ROW_GROUPS = 1_000
# The data pages of one column of a row group: at most MAX_PARQUET_PAGES and one more for every
# PARQUET_PAGE_VALUES values it holds (writers cut pages of a megabyte or 20,000 values).
MAX_PARQUET_PAGES = 1_000
PARQUET_PAGE_VALUES = 1_000
# The entries of a column's dictionary in a row group: no more than the values it holds, or
# MAX_PARQUET_DICTIONARY where it holds fewer (a writer's dictionary holds the values written).
MAX_PARQUET_DICTIONARY = 65_536
# The bytes of one page once uncompressed (a writer's page takes a megabyte or so).
MAX_PARQUET_PAGE_BYTES = 256 * 1024 ** 2


def check_parquet(path: str, table: str, columns: Sequence[str], optional: Sequence[str] = (),
                  every_column: bool = False) -> int:
    """Checks the Parquet upload `table` at `path` (a file, or a folder of part files) as the CSV
    tables are checked, before an engine reads it, and returns its rows. Refused: a file that
    cannot be read as Parquet (a corrupt or truncated footer included), more rows, bytes or row
    groups than MAX_PARQUET_ROWS, MAX_PARQUET_BYTES and MAX_PARQUET_ROW_GROUPS (each read from the
    footers first, the dataset's files together), more columns than MAX_PARQUET_COLUMNS, two
    column names alike in any case, a NUL in a column name, a missing column of `columns`, and
    in each of those columns a value that is no text (an integer is one, as its digits; a nested
    or binary value is none, never cast to text), a NUL character, bytes that are not UTF-8, or
    a text longer than the CSV reader's field size. The columns `optional` are checked alike
    where the table has them. The pages of every column are counted from their own headers
    (`_check_parquet_pages`) before any value is read, and a file whose pages hold other rows
    than its footer states is refused, as are more pages or dictionary entries than the bounds
    allow; the values read are counted again. Where `every_column`, the node reads every column
    (a digest of the whole dataset): each is read through, so that a page the engine would fail
    on is refused here."""
    import pyarrow as pa

    try:
        files = _parquet_files(path, table)
        rows, size = _parquet_totals(files, table)
        for number, file in enumerate(files):
            _check_parquet_file(file, table, columns, optional, every_column)
    except (pa.ArrowException, UnicodeDecodeError):
        # A column name of bytes that are not UTF-8 fails the engine's reading of the footer.
        raise MediaDcrError.from_safe(_unreadable(table)) from None
    except OSError as error:
        if io_failure(error) not in (None, FILE_OPERATION_FAILED):
            raise
        raise MediaDcrError.from_safe(_unreadable(table)) from None
    return rows


def _unreadable(table: str) -> str:
    return f"The {table} dataset cannot be read as a Parquet file"


def _parquet_files(path: str, table: str) -> List[str]:
    """The file at `path`, or the part files of the folder at `path` (those an engine reads: not
    hidden, no marker of the engine's own)."""
    if os.path.isfile(path):
        return [path]
    if not os.path.isdir(path):
        raise MediaDcrError.from_safe("The dataset to ingest does not exist")
    files = sorted(os.path.join(path, name) for name in os.listdir(path) if not name.startswith(("_", ".")))
    if not files or not all(os.path.isfile(file) for file in files):
        raise MediaDcrError.from_safe(_unreadable(table))
    return files


def _parquet_totals(files: Sequence[str], table: str):
    """(rows, uncompressed bytes) of the files, read from their footers alone, each bound (the
    row groups' too) checked as soon as the footers read so far pass it."""
    import pyarrow.parquet as pq

    rows = size = groups = 0
    for file in files:
        metadata = pq.read_metadata(file)
        rows += metadata.num_rows
        groups += metadata.num_row_groups
        check_limit(groups, MAX_PARQUET_ROW_GROUPS, "row groups", f"The {table} dataset")
        size += sum(metadata.row_group(group).total_byte_size for group in range(metadata.num_row_groups))
        _check_parquet_size(rows, size, table)
    return rows, size


def _check_parquet_size(rows: int, size: int, table: str) -> None:
    check_limit(rows, MAX_PARQUET_ROWS, "rows", f"The {table} dataset")
    if size > MAX_PARQUET_BYTES:
        raise MediaDcrError.from_safe(
            f"The {table} dataset holds more than {MAX_PARQUET_BYTES} bytes of values; at most {MAX_PARQUET_BYTES} "
            f"are allowed")


def check_upload(path: Optional[str], table: str, columns: Sequence[str], optional: Sequence[str] = ()) -> None:
    """`check_parquet` of an upload a node may go without: nothing where it is not given."""
    if path is not None and os.path.exists(path):
        check_parquet(path, table, columns, optional=optional)


def _check_parquet_file(file: str, table: str, columns: Sequence[str], optional: Sequence[str],
                        every_column: bool) -> None:
    import pyarrow.parquet as pq

    source = pq.ParquetFile(file)
    schema = source.schema_arrow
    names = schema.names
    check_limit(len(names), MAX_PARQUET_COLUMNS, "columns", f"The {table} dataset")
    seen: Dict[str, str] = {}
    for name in names:
        if "\0" in name:
            raise MediaDcrError.from_safe(f"The {table} dataset has a column name holding a NUL character")
        folded = name.casefold()
        if folded in seen:
            raise MediaDcrError.from_safe(
                f"The {table} dataset has two columns named '{shown(seen[folded])}' and '{shown(name)}'")
        seen[folded] = name
    columns = [*columns, *(column for column in optional if column in names)]
    for column in columns:
        if column not in names:
            raise MediaDcrError.from_safe(f"The {table} dataset has no column '{column}'")
        kind = schema.field(column).type
        if not _text_kind(kind):
            raise MediaDcrError.from_safe(
                f"The {table} dataset has a column '{column}' of type {shown(str(kind).split('<')[0])}; it must hold "
                f"texts")
    # The file's structure before any value: its pages against its footer, and their bounds.
    _check_parquet_pages(file, table)
    _check_parquet_values(source, table, columns, names if every_column else columns)


def _text_kind(kind) -> bool:
    """Whether a column of the Parquet type `kind` holds texts: strings (a dictionary of them
    too), integers (read as their digits), or nothing but missing values (the type a writer
    gives a column it holds no value of)."""
    import pyarrow as pa

    if pa.types.is_dictionary(kind):
        kind = kind.value_type
    return _is_text(kind) or pa.types.is_integer(kind) or pa.types.is_null(kind)


def _is_text(kind) -> bool:
    """Whether the Arrow type `kind` is one of text: a string, a large string or a string view
    (the three layouts a writer may record for a Parquet text column)."""
    import pyarrow as pa

    return pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind)


def _check_parquet_values(source, table: str, columns: Sequence[str], read: Sequence[str]) -> None:
    """The values of the columns `read` (`columns` and any the node reads besides), a batch of
    PARQUET_BATCH_ROWS rows at a time, counted against the footer's rows; the text values of
    `columns` each UTF-8, holding no NUL and at most the CSV reader's field size long, their
    bytes together within MAX_PARQUET_BYTES."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not read:
        return
    checked = set(columns)
    row, size, longest = 0, 0, FIELD_SIZE
    for batch in source.iter_batches(batch_size=PARQUET_BATCH_ROWS, columns=list(read)):
        for name, column in zip(batch.schema.names, batch.columns):
            if name not in checked:
                continue
            if pa.types.is_dictionary(column.type):
                column = column.dictionary_decode()
            if not _is_text(column.type):
                continue
            if pa.types.is_string_view(column.type):
                column = column.cast(pa.large_string())
            try:
                column.validate(full=True)
            except pa.ArrowInvalid:
                raise MediaDcrError.from_safe(
                    f"The {table} dataset is not UTF-8 text at row {row + _first_invalid(column)}") from None
            fault = _first_true(pc.match_substring(column, "\0"))
            if fault is not None:
                raise MediaDcrError.from_safe(f"The {table} dataset holds a NUL character at row {row + fault}")
            fault = _first_true(pc.greater(pc.utf8_length(column), longest))
            if fault is not None:
                raise MediaDcrError.from_safe(
                    f"The {table} dataset has a value longer than {longest} characters at row {row + fault}")
            size += int(pc.sum(pc.binary_length(column)).as_py() or 0)
            _check_parquet_size(0, size, table)
        row += batch.num_rows
    if row != source.metadata.num_rows:
        raise MediaDcrError.from_safe(_rows_unlike_footer(table, row, source.metadata.num_rows))


def _rows_unlike_footer(table: str, rows: int, stated: int) -> str:
    return f"The {table} dataset holds {rows} rows where its footer states {stated}"


# Page types of a Parquet column chunk (the header's field 1).
_DATA_PAGE, _DICTIONARY_PAGE, _DATA_PAGE_V2 = 0, 2, 3
# The bytes a page header may take (its statistics hold at most two values of the field size).
_MAX_PAGE_HEADER = 4 * 1024 * 1024
_PAGE_HEADER_READ = 64 * 1024


def _check_parquet_pages(file: str, table: str) -> None:
    """Walks the page headers of every column of every row group of the Parquet file at `file`,
    reading no page itself: each column chunk lies within the file and its pages fill it
    exactly; its data pages hold as many values as the footer states for it, and as many rows as
    its row group states (a column of one value a row: those of a nested column are counted
    where its pages state them); the row groups' rows add up to the file's. Bounded before any
    value is read: the data pages of a column chunk (MAX_PARQUET_PAGES and one per
    PARQUET_PAGE_VALUES values), the entries of its dictionary (MAX_PARQUET_DICTIONARY or its
    values) and the bytes of each page once uncompressed (MAX_PARQUET_PAGE_BYTES). The footer is
    read here as the pages are (`_parquet_footer`), not through the engine's objects of it, which
    end the process on some malformed footers rather than raise."""
    footer, end_of_data = _parquet_footer(file, table)
    flat = _flat_columns(footer.get(2), table)
    groups = footer.get(4)
    if not isinstance(groups, list):
        raise MediaDcrError.from_safe(_unreadable(table))
    total = 0
    with open(file, "rb") as source:
        for group in groups:
            group_rows, chunks = group.get(3), group.get(1)
            if not isinstance(group_rows, int) or group_rows < 0 or not isinstance(chunks, list) or len(
                    chunks) != len(flat):
                raise MediaDcrError.from_safe(_unreadable(table))
            total += group_rows
            for chunk, one_a_row in zip(chunks, flat):
                meta = chunk.get(3)
                meta = meta if isinstance(meta, dict) else {}
                stated, size = meta.get(5), meta.get(7)
                # The chunk starts at its first page, its dictionary's or its first data page's (a
                # chunk of no row may hold a dictionary alone, its data page's offset 0).
                starts = [offset for offset in (meta.get(9), meta.get(11)) if isinstance(offset, int) and offset > 0]
                if not all(isinstance(value, int) and value >= 0 for value in (stated, size)) or not starts:
                    raise MediaDcrError.from_safe(_unreadable(table))
                start = min(starts)
                if start < 4 or start + size > end_of_data:
                    raise MediaDcrError.from_safe(_unreadable(table))
                # The pages allowed are counted from the rows where a column holds a value a row.
                values, rows = _chunk_pages(source, start, start + size, group_rows if one_a_row else stated, table)
                # A column of one value a row holds as many of them as rows; the rows of a nested
                # one are counted where its pages state them.
                rows = values if one_a_row else rows
                if rows is not None and rows != group_rows:
                    raise MediaDcrError.from_safe(_rows_unlike_footer(table, rows, group_rows))
                if values != stated:
                    raise MediaDcrError.from_safe(
                        f"The {table} dataset holds {values} values in a column where its footer states {stated}")
    if total != footer.get(3):
        raise MediaDcrError.from_safe(_rows_unlike_footer(table, total, footer.get(3)))


# The nesting of a footer's structs and lists (a column's statistics in its chunk's metadata in
# its row group in the file's list of them).
_FOOTER_DEPTH = 12


def _parquet_footer(file: str, table: str) -> Tuple[Dict[int, Any], int]:
    """(the footer's fields, the offset where it starts: the end of the pages) of the Parquet
    file at `file`, whose footer the engine read already (its length within the file)."""
    with open(file, "rb") as source:
        size = source.seek(0, os.SEEK_END)
        if size < 12:
            raise MediaDcrError.from_safe(_unreadable(table))
        source.seek(size - 8)
        length = int.from_bytes(source.read(4), "little")
        if length > size - 12:
            raise MediaDcrError.from_safe(_unreadable(table))
        source.seek(size - 8 - length)
        data = source.read(length)
    try:
        footer, _ = _thrift_struct(data, 0, 0, _FOOTER_DEPTH)
    except IndexError:
        raise MediaDcrError.from_safe(_unreadable(table)) from None
    return footer, size - 8 - length


def _flat_columns(schema: Any, table: str) -> List[bool]:
    """For each leaf column of a footer's schema (its elements in depth-first order: field 3 the
    repetition, 2 for a repeated one; field 5 the children of a group), whether it holds one
    value a row: no element on its path is repeated."""
    if not isinstance(schema, list) or not schema:
        raise MediaDcrError.from_safe(_unreadable(table))
    flat: List[bool] = []
    # (children still to come, whether the path to here repeats) of each open group.
    open_groups = [(schema[0].get(5) or 0, False)]
    for element in schema[1:]:
        if not open_groups:
            raise MediaDcrError.from_safe(_unreadable(table))
        remaining, repeats = open_groups.pop()
        open_groups.append((remaining - 1, repeats))
        repeats = repeats or element.get(3) == 2
        children = element.get(5)
        if isinstance(children, int) and children > 0:
            open_groups.append((children, repeats))
        else:
            flat.append(not repeats)
        while open_groups and open_groups[-1][0] == 0:
            open_groups.pop()
    if open_groups:
        raise MediaDcrError.from_safe(_unreadable(table))
    return flat


def _chunk_pages(source, start: int, end: int, stated: int, table: str) -> Tuple[int, Optional[int]]:
    """(values, rows) of the data pages of the column chunk at bytes [start, end) of `source`,
    from their headers (rows None where a page of the first format, which states values alone,
    is among them); `stated` the values the footer gives it, which bounds its pages and its
    dictionary."""
    pages_allowed = MAX_PARQUET_PAGES + stated // PARQUET_PAGE_VALUES
    values, rows, pages, at, first = 0, 0, 0, start, True
    window, base = b"", start
    while at < end:
        header, length = None, _PAGE_HEADER_READ
        while header is None:
            if at + length > base + len(window) and base + len(window) < end:
                # A piece of a few headers' length: the pages between them are not read.
                source.seek(at)
                window, base = source.read(min(4 * length, end - at)), at
            try:
                header, after = _thrift_struct(window, at - base, 0, _PAGE_HEADER_DEPTH)
            except IndexError:
                if base + len(window) >= end or length >= _MAX_PAGE_HEADER:
                    raise MediaDcrError.from_safe(_unreadable(table)) from None
                length *= 4
        kind, uncompressed, compressed = header.get(1), header.get(2), header.get(3)
        if not all(isinstance(value, int) and value >= 0 for value in (kind, uncompressed, compressed)):
            raise MediaDcrError.from_safe(_unreadable(table))
        if uncompressed > MAX_PARQUET_PAGE_BYTES:
            raise MediaDcrError.from_safe(
                f"The {table} dataset has a page of {uncompressed} bytes; at most {MAX_PARQUET_PAGE_BYTES} are allowed")
        at = base + after + compressed
        if kind == _DICTIONARY_PAGE:
            # A chunk's one dictionary comes before its data pages.
            if not first:
                raise MediaDcrError.from_safe(_unreadable(table))
            entries, allowed = _header_count(header, 7, 1, table), max(stated, MAX_PARQUET_DICTIONARY)
            if entries > allowed:
                raise MediaDcrError.from_safe(
                    f"The {table} dataset has a dictionary of {entries} entries for {stated} values; at most "
                    f"{allowed} are allowed")
        elif kind in (_DATA_PAGE, _DATA_PAGE_V2):
            pages += 1
            if pages > pages_allowed:
                raise MediaDcrError.from_safe(
                    f"The {table} dataset has a column of more than {pages_allowed} pages for {stated} values; at "
                    f"most {pages_allowed} are allowed")
            if kind == _DATA_PAGE:
                values += _header_count(header, 5, 1, table)
                rows = None
            else:
                values += _header_count(header, 8, 1, table)
                if rows is not None:
                    rows += _header_count(header, 8, 3, table)
        first = False
    if at != end:
        raise MediaDcrError.from_safe(_unreadable(table))
    return values, (rows if pages else 0)


def _header_count(header: Dict[int, Any], part: int, field: int, table: str) -> int:
    """The count at field `field` of the part `part` of a page header, refused where missing."""
    value = header.get(part)
    value = value.get(field) if isinstance(value, dict) else None
    if not isinstance(value, int) or value < 0:
        raise MediaDcrError.from_safe(_unreadable(table))
    return value


# Thrift compact types: those of a whole number, and of a struct.
_THRIFT_INTEGERS, _THRIFT_STRUCT = (4, 5, 6), 12
# The nesting of a page header's structs and lists (its statistics inside a header inside the
# page's): deeper is no page header, and read as such before it costs a deep recursion.
_PAGE_HEADER_DEPTH = 4


def _thrift_varint(data: bytes, at: int) -> Tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, at
        shift += 7
        if shift > 63:
            raise IndexError("varint too long")


def _skipped(data: bytes, at: int, length: int) -> int:
    """The offset `length` bytes past `at`, an IndexError where `data` ends first."""
    if at + length > len(data):
        raise IndexError("past the end")
    return at + length


def _thrift_struct(data: bytes, at: int, depth: int, limit: int) -> Tuple[Dict[int, Any], int]:
    """The fields of the compact-protocol struct at `at` of `data` ({field id: an integer, the
    fields of a struct, or a list of those of structs; other values skipped as None}) and the
    offset after it. An IndexError where `data` ends first; a value nested past `limit` or a
    type that is none is read as running past any end."""
    fields: Dict[int, Any] = {}
    last = 0
    while True:
        head = data[at]
        at += 1
        if head == 0:
            return fields, at
        kind, delta = head & 0x0F, head >> 4
        if delta:
            ident = last + delta
        else:
            ident, at = _thrift_varint(data, at)
            ident = (ident >> 1) ^ -(ident & 1)
        last = ident
        value, at = _thrift_value(data, at, kind, depth, limit)
        fields[ident] = value


def _thrift_value(data: bytes, at: int, kind: int, depth: int, limit: int) -> Tuple[Any, int]:
    """The value of Thrift type `kind` at `at` of `data` (an integer, the fields of a struct, a
    list of structs, None for one skipped) and the offset after it; `depth` the structs and
    lists it lies in."""
    if depth > limit:
        raise IndexError("nested too deep for a page header")
    if kind in (1, 2):
        return kind == 1, at
    if kind == 3:
        return data[at], at + 1
    if kind in _THRIFT_INTEGERS:
        value, at = _thrift_varint(data, at)
        return (value >> 1) ^ -(value & 1), at
    if kind == 7:
        return None, _skipped(data, at, 8)
    if kind == 8:
        length, at = _thrift_varint(data, at)
        return None, _skipped(data, at, length)
    if kind in (9, 10):
        head = data[at]
        at += 1
        count, element = head >> 4, head & 0x0F
        if count == 15:
            count, at = _thrift_varint(data, at)
        items = [] if element == _THRIFT_STRUCT else None
        for _ in range(count):
            if element in (1, 2):
                at = _skipped(data, at, 1)
            else:
                item, at = _thrift_value(data, at, element, depth + 1, limit)
                if items is not None:
                    items.append(item)
        return items, at
    if kind == 11:
        count, at = _thrift_varint(data, at)
        if count:
            head = data[at]
            at += 1
            for _ in range(count):
                _, at = _thrift_value(data, at, head >> 4, depth + 1, limit)
                _, at = _thrift_value(data, at, head & 0x0F, depth + 1, limit)
        return None, at
    if kind == _THRIFT_STRUCT:
        return _thrift_struct(data, at, depth + 1, limit)
    raise IndexError("not a page header")


def _first_true(mask) -> Optional[int]:
    """The row (from 1) of the first true value of a boolean array, None where none is."""
    import pyarrow.compute as pc

    if not pc.any(mask).as_py():
        return None
    return int(pc.index(mask, True).as_py()) + 1


def _first_invalid(column) -> int:
    """The row (from 1) of the first value of a text array that is not UTF-8."""
    import pyarrow as pa

    for number, value in enumerate(column.cast(pa.binary()).to_pylist(), 1):
        try:
            if value is not None:
                value.decode("utf-8")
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
    """`read_request` of bytes already read. Its nesting and its number of values are checked
    on the text, before it is parsed (`_check_shape`), so that parsing a document at the size
    limit costs a few times its size in memory and about what parsing alone costs in time."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise MediaDcrError.from_safe(f"{what} is not UTF-8 text") from None
    _check_shape(data, what)
    try:
        return json.loads(text, parse_int=request_number, parse_float=request_number, parse_constant=_no_constant)
    except NumberOutOfRange:
        raise MediaDcrError.from_safe(f"{what} holds a number out of range") from None
    except RecursionError:
        raise MediaDcrError.from_safe(f"{what} is nested deeper than {MAX_REQUEST_DEPTH} levels") from None
    except ValueError:
        raise MediaDcrError.from_safe(f"{what} is not valid JSON") from None


class NumberOutOfRange(ValueError):
    """A number of a request beyond what any of its fields can mean."""


# The digits of the largest finite float: an integer of more is beyond it, whatever they are.
_FLOAT_DIGITS = len(str(int(sys.float_info.max)))


def request_number(text: str):
    """A number of a request document read from its JSON text, its range checked on the text
    before it is converted: an integer of more digits than the largest finite float has is out
    of range (`NumberOutOfRange`) without being read, so that no number costs more than its
    digits to read and none is past the integer digit limit of the parser; below that, an
    integer stays exact (a field compares it as written) unless a float cannot hold it either,
    and a number with a fraction or an exponent is a float, out of range where it reads as an
    infinity. Every number a field may then convert to a float is finite, so that no figure
    derived from it and nothing written from it is a non-finite number, and no conversion of it
    fails before its field's own range is checked."""
    if text.lstrip("-").isdigit():
        if len(text.lstrip("-")) > _FLOAT_DIGITS:
            raise NumberOutOfRange(text[:_FLOAT_DIGITS])
        value = int(text)
        if abs(value) > sys.float_info.max:
            raise NumberOutOfRange(text)
        return value
    value = float(text)
    if not math.isfinite(value):
        raise NumberOutOfRange(text[:_FLOAT_DIGITS])
    return value


def _no_constant(name: str) -> None:
    """NaN and the infinities are no JSON."""
    raise ValueError(name)


# The bytes of a document that are no bracket, for the check of its nesting on its text.
_NOT_BRACKETS = bytes(byte for byte in range(256) if byte not in b"[]{}")
_ONE_BRACKET_KIND = bytes.maketrans(b"{}", b"[]")
# A string once its escapes are taken out: a quote, what is no quote, a quote. A match that
# starts at a quote can only end at the next quote, so the scan never goes back over the text.
_STRING_CONTENT = re.compile(rb'"[^"]*"')
# The brackets whose running depth is taken at a time (a bounded piece of numbers in memory).
_DEPTH_PIECE = 1 << 16


def _check_shape(data: bytes, what: str) -> None:
    """Refuses a document nested deeper than MAX_REQUEST_DEPTH or holding more than
    MAX_REQUEST_VALUES values, on its text, in time linear in its size for every input (each
    step one pass of the engine's own byte operations, none of which goes back over the text).
    Strings are taken out first, so that brackets and commas inside them count for nothing;
    what is not JSON at all is left for the parser to refuse, which stops at its first fault:
    up to there, these counts are those of what it reads."""
    bare = _without_strings(data, what)
    brackets = bare.translate(None, _NOT_BRACKETS).translate(_ONE_BRACKET_KIND)
    if _deeper_than(brackets, MAX_REQUEST_DEPTH):
        raise MediaDcrError.from_safe(f"{what} is nested deeper than {MAX_REQUEST_DEPTH} levels")
    if _values_of(bare, brackets) > MAX_REQUEST_VALUES:
        raise MediaDcrError.from_safe(f"{what} holds more than {MAX_REQUEST_VALUES} values")


def _values_of(bare: bytes, brackets: bytes) -> int:
    """The values of a document taken out of its strings (`_without_strings`), as the limit
    counts them: every number, string, array and object, an object member's key and value
    each. Each comma separates two values (or two members), each colon a key from its value,
    and each array or object holds one value more than it has commas; the document itself is
    one more. An empty array or object counts as two values (its pair of brackets, as if it
    held one): parsed, it takes far more memory than its two bytes."""
    return bare.count(b",") + bare.count(b":") + len(brackets) // 2 + 1


def _without_strings(data: bytes, what: str) -> bytes:
    r"""The document with the content of every string taken out (its quotes kept), so that what
    is left is brackets, commas and scalars. An escape is a backslash and the character after
    it, read left to right, so the escaped backslashes go first (`\\`), then the escaped quotes
    (`\"`); every quote left opens or closes a string, and the text between a pair goes. A
    string left open takes no text with it: the parser refuses it where it opens, and the text
    after it only adds to the counts. Every string is a value or a key, so a document of more
    strings than values allowed is refused before any is taken out."""
    if b'"' not in data:
        return data
    plain = data.replace(b"\\\\", b"__").replace(b'\\"', b"__") if b"\\" in data else data
    if plain.count(b'"') // 2 > MAX_REQUEST_VALUES:
        raise MediaDcrError.from_safe(f"{what} holds more than {MAX_REQUEST_VALUES} values")
    return _STRING_CONTENT.sub(b'""', plain)


def _deeper_than(brackets: bytes, depth: int) -> bool:
    """Whether the brackets (of one kind) nest deeper than `depth` at any point: their running
    depth, opening ones counted up and closing ones down, a piece at a time. Brackets that do
    not pair are left for the parser to refuse (up to its first fault, this is the depth it
    reaches)."""
    level = 0
    for start in range(0, len(brackets), _DEPTH_PIECE):
        piece = np.frombuffer(brackets, dtype=np.uint8, count=min(_DEPTH_PIECE, len(brackets) - start),
                              offset=start)
        running = np.cumsum(np.where(piece == ord("["), 1, -1).astype(np.int32), dtype=np.int64) + level
        if running.max() > depth:
            return True
        level = int(running[-1])
    return False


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

# I/O failures a computation may meet, by what its safe error says failed. The engine reports
# its own (the database's write failed) in words; the operating system by error number.
IO_FAILED = "The computation failed: {}"
_IO_ERRNOS = {
    errno.ENOSPC: "no space left on the device",
    errno.EDQUOT: "the disk quota was exceeded",
    errno.EFBIG: "a file size limit was reached",
    errno.EIO: "a read or write of the disk failed",
    errno.EROFS: "the file system is read-only",
    errno.EMFILE: "too many files are open",
    errno.ENFILE: "too many files are open",
    errno.ENOMEM: "out of memory",
}
# The database engine cannot create or open a file when the disk has no inode left, the folder is
# gone or cannot be written; it does not say which.
CANNOT_OPEN = "a database file could not be created or opened"
_ENGINE_IO = (
    ("database or disk is full", "no space left on the device"),
    ("disk i/o error", "a read or write of the disk failed"),
    ("file is larger than", "a file size limit was reached"),
    ("out of memory", "out of memory"),
    ("unable to open database", CANNOT_OPEN),
)
# The same by the engine's own result code (its primary code, the low byte of an extended one).
_ENGINE_CODES = {
    13: "no space left on the device",  # SQLITE_FULL
    10: "a read or write of the disk failed",  # SQLITE_IOERR
    7: "out of memory",  # SQLITE_NOMEM
    14: CANNOT_OPEN,  # SQLITE_CANTOPEN
}


# What failed where the operating system refused a file operation for another reason.
FILE_OPERATION_FAILED = "a file operation failed"


# What failed where a computation's engine (the JVM of Spark) ran out of memory, stopped or could
# not start: read from its error's class and its Java text, which is never shown itself.
OUT_OF_MEMORY = "out of memory"
ENGINE_STOPPED = "the computation's engine stopped"
DRIVER_MEMORY_TOO_LOW = "the driver memory (spark.driver.memory) is below the engine's minimum"
_ENGINE_TEXTS = (
    ("java.lang.OutOfMemoryError", OUT_OF_MEMORY),
    ("INVALID_DRIVER_MEMORY", DRIVER_MEMORY_TOO_LOW),
    ("Please increase heap size using the --driver-memory option", DRIVER_MEMORY_TOO_LOW),
    ("No space left on device", "no space left on the device"),
    ("Disk quota exceeded", "the disk quota was exceeded"),
    ("File too large", "a file size limit was reached"),
    ("JAVA_GATEWAY_EXITED", ENGINE_STOPPED),
    ("Java gateway process exited", ENGINE_STOPPED),
    ("Answer from Java side is empty", ENGINE_STOPPED),
    ("Error while sending or receiving", ENGINE_STOPPED),
    ("Error while receiving", ENGINE_STOPPED),
    ("SparkContext was shut down", ENGINE_STOPPED),
    ("Cannot call methods on a stopped SparkContext", ENGINE_STOPPED),
    ("SparkContext has been shutdown", ENGINE_STOPPED),
)
# The engine's connection refused, reset or broken: the JVM is gone (the nodes talk to no other
# process).
_ENGINE_ERRNOS = {errno.ECONNREFUSED, errno.ECONNRESET, errno.EPIPE}
# The engine's errors that say a file or folder could not be made, without saying why: the
# folders a computation works in are tried, so that a full disk or one out of inodes is told
# as what it is, never as an unreadable upload.
_ENGINE_FILE_FAULTS = ("java.io.", "java.nio.file.", "org.apache.hadoop.fs.", "Mkdirs failed", "Failed to create",
                       "Unable to create", "ot a directory")
# The folders a computation works in (test sandboxes map them below PVL_SANDBOX_ROOT).
WORKING_FOLDERS = ("/scratch", "/tmp")


def _engine_error(error: BaseException) -> bool:
    """Whether `error` is one of the engine's own (raised through its gateway, or by Spark)."""
    module = type(error).__module__ or ""
    return module.startswith(("py4j", "pyspark"))


def _engine_text(error: BaseException) -> str:
    """The engine's text of `error` (its message and, for one raised from Java, its Java trace);
    empty where it cannot be had (the engine being gone)."""
    parts = []
    for read in (lambda: str(error), lambda: str(getattr(error, "_stackTrace", "") or ""),
                 lambda: str(getattr(error, "java_exception", "") or "")):
        try:
            parts.append(read())
        except Exception:  # the gateway is gone: what the error holds in Python is all there is
            continue
    return "\n".join(parts)


def engine_failure(error: BaseException) -> Optional[str]:
    """What failed, where `error` (or an error it was raised from or while handling) is a fault
    of the computation's engine: it ran out of memory, stopped or could not start, was given
    less driver memory than it needs, or could not write its working files (its folders are
    then tried, `working_space_failure`); None otherwise."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, OSError) and error.errno in _ENGINE_ERRNOS:
            return ENGINE_STOPPED
        if _engine_error(error):
            text = _engine_text(error)
            for phrase, what in _ENGINE_TEXTS:
                if phrase in text:
                    return what
            if type(error).__name__ == "Py4JNetworkError":
                return ENGINE_STOPPED
            if any(phrase in text for phrase in _ENGINE_FILE_FAULTS):
                failed = working_space_failure()
                if failed is not None:
                    return failed
        error = error.__cause__ or error.__context__
    return None


def working_space_failure(folders: Optional[Iterable[str]] = None) -> Optional[str]:
    """What failed where a folder the computation works in (`WORKING_FOLDERS`) can take no new
    folder or file (a full disk, no inode left, a quota); None where each can."""
    root = os.environ.get("PVL_SANDBOX_ROOT", "")
    for folder in folders if folders is not None else [root + name for name in WORKING_FOLDERS]:
        probe = os.path.join(folder, f".space-{os.getpid()}-{threading.get_ident()}")
        try:
            os.mkdir(probe)
            try:
                with open(os.path.join(probe, "probe"), "wb") as written:
                    written.write(b"\0")
            finally:
                shutil.rmtree(probe, ignore_errors=True)
        except OSError as error:
            if error.errno in _IO_ERRNOS:
                return _IO_ERRNOS[error.errno]
    return None


def engine_refusal(error: BaseException, refusal: str, unsafe: Optional[str] = None) -> MediaDcrError:
    """The safe error of the engine failing to read an upload the checks admitted: the fault of
    the engine, or of a folder it works in, where that is what failed (a valid upload is never
    told it cannot be read because the disk is full); `refusal` (`unsafe` in the logs) otherwise."""
    failed = engine_failure(error) or working_space_failure()
    if failed is not None:
        return MediaDcrError.from_safe(IO_FAILED.format(failed))
    return MediaDcrError(refusal, refusal if unsafe is None else unsafe)


@contextmanager
def engine_faults():
    """Inside the block, a fault of the computation's engine (`engine_failure`: out of memory,
    stopped, unable to start, its working folders full) is refused with the safe error that
    says what failed, never a traceback of the engine's."""
    try:
        yield
    except MediaDcrError:
        raise
    except Exception as error:
        failed = engine_failure(error)
        if failed is None:
            raise
        raise MediaDcrError.from_safe(IO_FAILED.format(failed)) from None


def io_failure(error: BaseException) -> Optional[str]:
    """What failed, where `error` (or an error it was raised from or while handling) is an I/O
    failure of the operating system or of the database engine, or a fault of the computation's
    engine (`engine_failure`), or `error` itself is another refusal of the operating system
    (never its text, which may name a path); None otherwise."""
    engine = engine_failure(error)
    if engine is not None:
        return engine
    failed = FILE_OPERATION_FAILED if isinstance(error, OSError) else None
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, MemoryError):
            return "out of memory"
        if isinstance(error, OSError) and error.errno in _IO_ERRNOS:
            return _IO_ERRNOS[error.errno]
        code = getattr(error, "sqlite_errorcode", None) if isinstance(error, sqlite3.Error) else None
        if isinstance(code, int) and code & 0xFF in _ENGINE_CODES:
            return _ENGINE_CODES[code & 0xFF]
        # The engine's own errors, and the package's errors that carry an engine's text (beside
        # their safe one); a refusal the package words itself keeps its own message.
        text = str(error).lower() if isinstance(error, sqlite3.Error) or (
            isinstance(error, MediaDcrError) and str(error) != error.safe_str()) else ""
        for phrase, what in _ENGINE_IO:
            if phrase in text:
                return what
        error = error.__cause__ or error.__context__
    return failed


def temporary_name(path: str) -> str:
    """The name an output is written under until it is complete: hidden, in the same folder (so
    that the rename into place is atomic), and unique to this process."""
    folder, name = os.path.split(os.fspath(path))
    return os.path.join(folder, f".{name}.partial-{os.getpid()}")


class Outputs(list):
    """The paths a computation writes, each removed when it fails (a folder with what it holds).
    `stage(path)` gives the temporary name (`temporary_name`) the computation writes `path`
    under; each staged output is renamed into place only when the whole computation succeeds,
    so that a computation killed part-way leaves nothing under an output's name."""

    def __init__(self, paths: Iterable[str] = ()):
        super().__init__(paths)
        self.staged: Dict[str, str] = {}

    def stage(self, path: str) -> str:
        temporary = self.staged.get(path)
        if temporary is None:
            temporary = self.staged[path] = temporary_name(path)
            _remove(temporary)
            self.append(path)
        return temporary

    def publish(self) -> None:
        """Renames every staged output that was written into place, the reports first (as
        `publishing_order` does), else in the order staged."""
        for path, temporary in sorted(self.staged.items(), key=lambda staged: not is_report(staged[0])):
            if os.path.lexists(temporary):
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                os.replace(temporary, path)

    def remove_all(self, also: Iterable[str] = ()) -> None:
        """Removes every output, staged or written under its own name, and the paths `also`."""
        for path in [*self, *also, *self.staged.values()]:
            _remove(path)


def _remove(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            os.remove(path)
        except OSError:
            pass


@contextmanager
def fail_closed(written: Iterable[str]):
    """Runs a computation that writes the outputs `written` (an `Outputs`, which the block may
    extend and whose `stage` gives the names to write under); yields the `Outputs`. When the
    block fails, for any reason, every output is removed, so that a computation that fails
    leaves nothing half written, no user-level data in particular; an I/O failure (a full disk,
    a file size limit, a failed write) is then refused with a safe error that says what failed,
    never a raw traceback. When it succeeds, the staged outputs are renamed into place."""
    outputs = written if isinstance(written, Outputs) else Outputs(written)
    # A plain list the caller extends while the block runs names outputs too.
    also = written if isinstance(written, list) and written is not outputs else []
    try:
        yield outputs
        outputs.publish()
    except BaseException as error:
        outputs.remove_all(also)
        failed = io_failure(error)
        if failed is not None and not isinstance(error, KeyboardInterrupt):
            raise MediaDcrError.from_safe(IO_FAILED.format(failed)) from None
        raise


_STAGING = threading.local()


def staged_node(function: Callable, prepares: bool = False) -> Callable:
    """A node's entry function (one that takes its `output_dir`), run so that it fails closed
    and never leaves a partial output under an output's name: it writes into a hidden staging
    folder inside `output_dir` (as does every output it is given a path of there, and its scratch
    database `db_path`), and what it wrote is renamed into `output_dir` only when it succeeds.
    When it fails, for any reason, the staging folder goes with all it holds, and an I/O failure
    is refused with a safe error that says what failed (`fail_closed`). A node killed part-way
    leaves its partial files in the staging folder alone, which the node's next run removes. A
    node called by another runs inside the caller's staging.

    A node of several steps is one staging scope: a step that `prepares` (the first steps of such
    a node) publishes nothing and leaves what it wrote in the staging folder, where the node's
    next step on the same `output_dir` finds it (its scratch database included); the step that
    does not prepare publishes what the steps wrote, leaving out the scratch database the steps
    passed on (no output of the node). So a node killed at any instant leaves nothing under a
    final name that a later run could take in; one that ends before its last step leaves
    nothing at all."""
    signature, run_staged = inspect.signature(function), _run_staged

    def run(*args, **kwargs):
        return run_staged(function, signature, args, kwargs, prepares)

    # The wrapper keeps the globals of the function it runs, as code that looks into a node's
    # module through it expects.
    run = types.FunctionType(run.__code__, function.__globals__, function.__name__, None, run.__closure__)
    return functools.update_wrapper(run, function)


class _Scope:
    """The staging of the node that runs in this process: its output folder, its staging folder
    inside it, and the scratch databases (their staged paths) that its steps passed on."""

    def __init__(self, output_dir: str):
        self.output_dir = output_dir
        self.staging = temporary_name(os.path.join(output_dir, "output"))
        self.scratch: set = set()


# The node whose preparing steps ran and whose last step is still to come, if any.
_OPEN = threading.local()


def _run_staged(function: Callable, signature: inspect.Signature, args: tuple, kwargs: dict,
                prepares: bool = False) -> Any:
    try:
        bound = signature.bind(*args, **kwargs)
    except TypeError:
        return function(*args, **kwargs)
    output_dir = bound.arguments.get("output_dir", _default(signature, "output_dir"))
    if getattr(_STAGING, "active", False) or not isinstance(output_dir, str) or not os.path.isdir(output_dir):
        return function(*args, **kwargs)
    scope = _joined_scope(os.path.abspath(output_dir))
    with fail_closed([scope.staging]):
        try:
            bound.arguments["output_dir"] = scope.staging
            for name, value in bound.arguments.items():
                if name != "output_dir" and isinstance(value, str) and value:
                    bound.arguments[name] = _staged_path(value, scope, name == "db_path",
                                                         name.startswith("output_") and name.endswith("_path"))
            _STAGING.active = True
            try:
                positional, keywords = _by_keyword(signature, bound.arguments)
                result = function(*positional, **keywords)
            finally:
                _STAGING.active = False
        except BaseException:
            _OPEN.scope = None
            raise
        if prepares:
            scratch = bound.arguments.get("db_path")
            if isinstance(scratch, str) and scratch.startswith(scope.staging + os.sep):
                scope.scratch.add(scratch)
            _OPEN.scope = scope
            return result
        _OPEN.scope = None
        for scratch in scope.scratch:
            _remove(scratch)
        _publish(scope.staging, scope.output_dir)
    return result


def _joined_scope(output_dir: str) -> "_Scope":
    """The open scope of the node's earlier steps on `output_dir`, or a new one: its staging
    folder made afresh, after the abandoned ones of killed runs (and a scope this process left
    open on another folder) are removed."""
    scope = getattr(_OPEN, "scope", None)
    if scope is not None and scope.output_dir == output_dir and os.path.isdir(scope.staging):
        return scope
    if scope is not None:
        _remove(scope.staging)
    _OPEN.scope = None
    scope = _Scope(output_dir)
    _remove_abandoned_staging(output_dir)
    with fail_closed([scope.staging]):
        _remove(scope.staging)
        os.mkdir(scope.staging)
    return scope


@atexit.register
def _close_open_scope() -> None:
    """A node that ends before its last step leaves nothing: the staging of its preparing steps
    goes when the process ends."""
    scope = getattr(_OPEN, "scope", None)
    if scope is not None:
        _remove(scope.staging)


def _remove_abandoned_staging(output_dir: str) -> None:
    """Removes the staging folders that runs of a node killed part-way left in `output_dir`
    (those of a process that no longer runs; this process's own is replaced anyway), so that a
    killed run's partial files go at the next run."""
    prefix = os.path.basename(temporary_name(os.path.join(output_dir, "output"))).rsplit("-", 1)[0] + "-"
    try:
        names = os.listdir(output_dir)
    except OSError:
        return
    for name in names:
        pid = name[len(prefix):]
        if name.startswith(prefix) and pid.isdigit() and not _running(int(pid)):
            _remove(os.path.join(output_dir, name))


def _running(pid: int) -> bool:
    """Whether a process of that id runs (one of another user's included)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (OSError, OverflowError):
        return True
    return True


def publishing_order(names: Iterable[str]) -> List[str]:
    """The order in which a node's outputs are renamed into place: its reports first, then what
    they report on (its datasets, lists and documents), each part by name. The last rename
    publishes the set: a node killed between its renames leaves reports of outputs that are
    not there, which no later node takes in, and never a dataset without its report."""
    return sorted(names, key=lambda name: (not is_report(name), name))


def is_report(path: str) -> bool:
    """Whether the output at `path` is a report of a node (its report.json, its timing report)."""
    return "report" in os.path.basename(path)


def _publish(staging: str, output_dir: str) -> None:
    """Renames every entry of `staging` into `output_dir` (replacing an entry of the same name),
    in `publishing_order`, then removes `staging`. Each rename within one file system is atomic,
    so each output stands under its name whole or not at all; when a rename fails, the entries
    already renamed are removed again, so that the node leaves nothing."""
    moved = []
    try:
        for name in publishing_order(os.listdir(staging)):
            target = os.path.join(output_dir, name)
            if os.path.isdir(target) and not os.path.islink(target):
                shutil.rmtree(target)
            os.replace(os.path.join(staging, name), target)
            moved.append(target)
        os.rmdir(staging)
    except BaseException:
        for target in moved:
            _remove(target)
        raise


def _by_keyword(signature: inspect.Signature, arguments: Dict[str, Any]):
    """The arguments as (positional, keywords), each passed by its name where it has one (the
    timing wrapper finds `output_dir` among the keywords)."""
    positional, keywords = [], {}
    for name, value in arguments.items():
        kind = signature.parameters[name].kind
        if kind is inspect.Parameter.POSITIONAL_ONLY:
            positional.append(value)
        elif kind is inspect.Parameter.VAR_POSITIONAL:
            positional.extend(value)
        elif kind is inspect.Parameter.VAR_KEYWORD:
            keywords.update(value)
        else:
            keywords[name] = value
    return positional, keywords


def _default(signature: inspect.Signature, name: str) -> Any:
    parameter = signature.parameters.get(name)
    return None if parameter is None or parameter.default is inspect.Parameter.empty else parameter.default


def _staged_path(path: str, scope: _Scope, scratch: bool, output: bool) -> str:
    """Where the path argument `path` is in the staging folder: a file inside the output folder
    that does not exist there yet (one an earlier step of the node wrote, in the staging folder,
    included) or is an `output` by its argument's name (`output_..._path`, written anew and
    renamed over the one a run before left), or the node's `scratch` database `db_path`; `path`
    otherwise (an input). A scratch database found under its final name is what a killed run
    left (the steps of a node pass theirs on in the staging folder): it is removed, never taken
    in, and the node writes its own."""
    full = os.path.abspath(path)
    if not full.startswith(scope.output_dir + os.sep) or (os.path.lexists(full) and not (scratch or output)):
        return path
    staged = os.path.join(scope.staging, os.path.relpath(full, scope.output_dir))
    os.makedirs(os.path.dirname(staged), exist_ok=True)
    if scratch and os.path.lexists(full):
        _remove(full)
    return staged


def staged_nodes(namespace: Dict[str, Any], names: Iterable[str], preparing: Iterable[str] = ()) -> None:
    """Runs each named entry function of `namespace` (a package's or a module's) as a
    `staged_node`; those named in `preparing` as the first steps of a node of several steps
    (`staged_node(..., prepares=True)`)."""
    preparing = set(preparing)
    for name in names:
        namespace[name] = staged_node(namespace[name], prepares=name in preparing)

"""The rules of the CSV tables participants publish, read the same way in every lineage.

A table is header-less CSV of UTF-8 text (a byte-order mark before it is the file's encoding
mark, no part of the first value). A row of the wrong number of values, a NUL character, a
quoted value that is not closed or is followed by more text, bytes that are not UTF-8, a header
line where the table has none, a row that starts with a byte-order mark (a second one before the
first row, or one at the start of a later line: data, and invisible) and an empty value where the
table names one in every row (`FILLED_VALUES`: a segment, empty or `""`, which one engine reads
as missing and another as a text of nothing) are refused; blank lines are skipped. A reader that then hands the file to an engine reading it
line by line refuses a quoted value that holds a line break too. The first row of the embeddings
table is read here too, counted while read (`embeddings_first_row`).
"""
import codecs
import csv
import io
import os
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Deque, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from .cores import cpu_count
from .error import MediaDcrError
from .limits import MAX_EMBEDDING_VALUES, check_embedding_width

# What an id may be padded with: an id of nothing else is empty, and never matches.
ID_PADDING = " \t\n\r\f\v"

# The longest value a table or a Parquet upload may hold: the CSV reader's own default field
# size. That limit is the process's, and code run earlier in the same process (a check of the
# platform reading its own files) may have lifted it: every strict read sets it again first,
# so that what is refused never depends on what ran before.
FIELD_SIZE = 131_072


# The values a table must hold in every row, by table and position, with their names: an empty
# one (bare, or quoted as `""`) means nothing the table can hold, and the engines disagree on it
# (Spark reads it as missing, the CSV reader as a text of nothing), so every lineage refuses it.
FILLED_VALUES = {"segments": {1: "segment"}}
# What a byte-order mark decodes to: only the file's first character may be one (the reader
# takes it off as the encoding mark); a row that starts with one is refused.
_MARK = "\ufeff"


def _csv_reader(lines, **options):
    """A CSV reader over `lines` that refuses a value over FIELD_SIZE characters."""
    csv.field_size_limit(FIELD_SIZE)
    return csv.reader(lines, **options)


def blank_id(value: str) -> bool:
    """Whether an id is empty once its padding (`ID_PADDING`) is trimmed."""
    return not value.strip(ID_PADDING)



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
    filled = FILLED_VALUES.get(table, {})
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
                if row[0].startswith(_MARK):
                    raise MediaDcrError.from_safe(f"The table '{table}' has a row that starts with a byte-order mark "
                                                  f"at line {line}")
                for position, name in filled.items():
                    if not row[position]:
                        raise MediaDcrError.from_safe(f"The table '{table}' has an empty {name} at line {line}")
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
    rows = _well_formed_rows(path, width, header, line_breaks, tuple(FILLED_VALUES.get(table, {})))
    if rows is None:
        rows = sum(1 for _ in table_rows(path, table, width, header, wrong_width, line_breaks))
    return rows


def _well_formed_rows(path: str, width: int, header: Optional[Sequence[str]], line_breaks: bool,
                      filled: Sequence[int] = ()) -> Optional[int]:
    """The data rows of the table at `path` where it holds nothing that `table_rows` refuses;
    None where it may hold something (a NUL, bytes that are not UTF-8, a broken quote, a row of
    another width, a header line, a value over two lines where `line_breaks` is off, a row that
    starts with a byte-order mark, an empty value at a position of `filled`)."""
    if not os.path.exists(path):
        return 0
    expected = None if header is None else [name.strip().lower() for name in header]
    rows = _plain_rows(path, width, expected, bool(filled))
    if rows is not None:
        return rows
    with open(path, "rb") as raw:
        # A NUL, or a byte-order mark past the file's own (a row may start with it): the reader
        # names its line.
        head = raw.read(len(_BOM))
        if b"\0" in head:
            return None
        tail = b"" if head == _BOM else head
        for chunk in iter(lambda: raw.read(1 << 24), b""):
            if b"\0" in chunk or _BOM in chunk or _BOM in tail + chunk[:2]:
                return None
            tail = chunk[-2:]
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
            if filled and not all(map(first.__getitem__, filled)):
                return None
            for row in reader:
                records += 1
                if len(row) != width:
                    if row:
                        return None
                    blanks += 1
                elif filled and not all(map(row.__getitem__, filled)):
                    return None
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


def _plain_rows(path: str, width: int, expected: Optional[List[str]], filled: bool = False) -> Optional[int]:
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
            checks.append(pool.submit(_plain_piece, data, width, filled))
            if not settle(workers):
                return None


def _plain_piece(data: bytes, width: int, filled: bool = False) -> Optional[Tuple[int, Optional[str]]]:
    """(the lines of the piece `data` of whole lines, its first line that is not blank or None)
    where every line holds `width` values split at its commas and nothing `_plain_rows` leaves
    to the strict reader (with `filled`, an empty value anywhere: the reader tells which); else
    None."""
    if b'"' in data or b"\r" in data or b"\0" in data:
        return None
    if not data.isascii():
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            return None
        # A line that starts with a byte-order mark (only non-ASCII text can hold one).
        if data.startswith(_BOM) or b"\n" + _BOM in data:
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
    if filled and len(commas):
        # Every line holds its values, so a value is empty where a comma starts a line, ends it,
        # or follows another.
        before = np.where(commas > 0, text[np.maximum(commas - 1, 0)], ord("\n"))
        after = np.where(commas + 1 < len(text), text[np.minimum(commas + 1, len(text) - 1)], ord("\n"))
        if np.any((before == ord("\n")) | (after == ord("\n")) | (after == ord(","))):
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

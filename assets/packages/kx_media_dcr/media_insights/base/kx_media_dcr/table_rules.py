"""The rules of the CSV tables participants publish, read the same way in every lineage.

A table is header-less CSV of UTF-8 text (a byte-order mark before it is the file's encoding
mark, no part of the first value). A row of the wrong number of values, a NUL character, a
quoted value that is not closed or is followed by more text, bytes that are not UTF-8, a header
line where the table has none, a row that starts with a byte-order mark (a second one before the
first row, or one at the start of a later line: data, and invisible) and an empty value where the
table names one in every row (`FILLED_VALUES`: a segment, empty or `""`, which one engine reads
as missing and another as a text of nothing) are refused; blank lines are skipped. A reader that then hands the file to an engine reading it
line by line refuses a quoted value that holds a line break too. The first row of the embeddings
table is read here too, counted while read (`embeddings_first_row`), and so is the one grammar of
a number every lineage reads a value by (`plain_number`, the table reader's).
"""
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
from .regular_files import IrregularFile, link_fault, open_regular, regular_file
# The one grammar of a number (`plain_number`, `PLAIN_NUMBER`) and the one rule of a header line
# (`header_line`) are the table reader's, shared with the scripts that run without the package.
from .table_text import (FIELD_SIZE, FILLED_VALUES, LINE_PIECE, PLAIN_NUMBER, TableFault, _checked_lines,  # noqa: F401
                         _csv_reader, _too_long, header_line, plain_number, plain_numbers)
from .table_text import table_rows as _table_rows

# What an id may be padded with: an id of nothing else is empty, and never matches.
ID_PADDING = " \t\n\r\f\v"

def blank_id(value: str) -> bool:
    """Whether an id is empty once its padding (`ID_PADDING`) is trimmed."""
    return not value.strip(ID_PADDING)


def blank_value(text: str) -> bool:
    """Whether a value is missing: empty once its padding (`ID_PADDING`) is trimmed."""
    return not text.strip(ID_PADDING)


def link_refusal(where: str) -> MediaDcrError:
    """The refusal of an upload (`where` names it as its errors do) that is a symbolic link or
    holds one."""
    return MediaDcrError.from_safe(link_fault(where))


def refuse_link(path: str, where: str) -> None:
    """Refuses the upload at `path` where it is a symbolic link (a dangling one too): a link may
    lead out of the upload, to another party's file or the node's own, which a reader would take
    for the upload. Every link is refused, one that stays inside the upload too: an upload
    holds its files itself, and telling where a link ends (through further links, or a folder
    renamed after the check) is a race a reader need not run. The folders the platform mounts
    the upload under are its own and not looked at."""
    if os.path.islink(path):
        raise link_refusal(where)


def refuse_irregular(path: str, where: str) -> bool:
    """Whether the upload at `path` (`where` names it) is there: a regular file, looked at on its
    own descriptor (`regular_files.open_regular`, which neither follows a link nor waits on a
    named pipe); False where nothing is there; a symbolic link, a folder, a named pipe, a device
    or a socket is refused before a byte is read."""
    try:
        return regular_file(path, where)
    except IrregularFile as fault:
        raise MediaDcrError.from_safe(str(fault)) from None



def table_rows(path: str, table: str, width: int, header: Optional[Sequence[str]] = None,
               wrong_width: Optional[str] = None, line_breaks: bool = True) -> Iterator[List[str]]:
    """The rows of the header-less CSV table at `path`, each a list of `width` texts, read by the
    one strict rule every reader shares (`table_text.table_rows`, which gives the arguments), a
    fault refused with its safe error."""
    try:
        yield from _table_rows(path, table, width, header, wrong_width, line_breaks)
    except TableFault as fault:
        raise MediaDcrError.from_safe(str(fault)) from None


def check_table(path: str, table: str, width: int, header: Optional[Sequence[str]] = None,
                wrong_width: Optional[str] = None, line_breaks: bool = True) -> int:
    """Checks the table as `table_rows` reads it and returns its rows, for engines that read the
    file themselves once it is known to be well formed. A well-formed table takes one tight
    pass; where that pass meets anything `table_rows` might refuse, `table_rows` reads the table
    again and names the fault and its line."""
    refuse_irregular(path, f"The table '{table}'")
    rows = _well_formed_rows(path, width, header, line_breaks, tuple(FILLED_VALUES.get(table, {})), table)
    if rows is None:
        rows = sum(1 for _ in table_rows(path, table, width, header, wrong_width, line_breaks))
    return rows


def _well_formed_rows(path: str, width: int, header: Optional[Sequence[str]], line_breaks: bool,
                      filled: Sequence[int] = (), table: str = "") -> Optional[int]:
    """The data rows of the table at `path` where it holds nothing that `table_rows` refuses;
    None where it may hold something (a NUL, bytes that are not UTF-8, a broken quote, a row of
    another width, a header line, a value over two lines where `line_breaks` is off, a row that
    starts with a byte-order mark, an empty value at a position of `filled`); `table` names the
    table, whose header line `header_line` tells."""
    if not os.path.exists(path):
        return 0
    rows = _plain_rows(path, width, header, bool(filled), table)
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
            if len(first) != width or header_line(table, first, header):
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
    except (UnicodeDecodeError, csv.Error, TableFault):
        return None
    return records - blanks


_BOM = b"\xef\xbb\xbf"
# The bytes read at a time by the bulk count of a plain table.
PIECE_BYTES = 1 << 24
# The most pieces of a plain table checked at once, each holding about four times its bytes
# while it is: past a few, the reading of the file, a piece at a time, is what bounds the check.
CHECK_THREADS = 4


def _plain_rows(path: str, width: int, header: Optional[Sequence[str]], filled: bool = False,
                table: str = "") -> Optional[int]:
    """The data rows of a table that holds no quote and no carriage return, counted in bulk, a
    piece of whole lines at a time: each line of such a table splits at its commas, as the CSV
    reader splits it. None where the table holds a quote or a carriage return (the CSV reader
    then reads it), or may hold a fault: a NUL, bytes that are not UTF-8, a line of another
    width, a header line, a value over the CSV reader's field size, a line longer than a piece.
    The pieces are read in order and checked on threads of their own (the bulk work runs
    outside the interpreter's lock), up to one a core and CHECK_THREADS at a time beside the
    one being read; their results are taken in order, so the header is looked for in the first
    line of the table (`header_line`, of the table `table` with the column names `header`) and
    the first fault ends the count."""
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
                if header_line(table, first_line.split(","), header):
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
    try:
        source = open_regular(path, f"The table '{table}'")
    except FileNotFoundError:
        return []
    except IrregularFile as fault:
        raise MediaDcrError.from_safe(str(fault)) from None
    limit = MAX_EMBEDDING_VALUES + 2
    with source:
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

"""The strict reading of a header-less CSV table a participant publishes, the one rule of every
reader of such a table: the package's (`table_rules`, which reads through this) and the scripts
that run without the package (this text is spliced into them).

A table is UTF-8 text (a byte-order mark before it is no part of the first value), one row a
line, each of the table's number of values. A row of another number of values, a NUL character,
a value longer than FIELD_SIZE characters, a quoted value that is not closed or is followed by
more text, bytes that are not UTF-8 and a header line where the table has none (`header_line`)
are refused with `TableFault`, whose text is a safe error (one line, naming the table and the
line, never a value); blank lines are skipped. A line is read in pieces, so that a line of one
huge value is refused before it is all held; lines are counted as the CSV reader ends them (a
LF, a CRLF or a lone CR), wherever a piece ends (`line_pieces`, `line_ends`). The one grammar
of a number every lineage reads a value by (`plain_number`) is here too: a header line of the
embeddings is told from a row of numbers by it."""
import codecs
import csv
import math
import re

try:
    from .regular_files import IrregularFile, link_fault, open_regular  # noqa: F401
except ImportError:
    # Spliced into a script, the text of regular_files.py stands before this one.
    pass


class TableFault(ValueError):
    """A table the strict reading refuses; its text names the fault and is safe to show."""


# The longest value a table or a Parquet upload may hold: the CSV reader's own default field
# size. That limit is the process's, and code run earlier in the same process (a check of the
# platform reading its own files) may have lifted it: every strict read sets it again first,
# so that what is refused never depends on what ran before.
FIELD_SIZE = 131_072
# The most values a row of a table read without a set width may hold: a user id, a scope and the
# most embedding values a user any lineage takes.
MAX_ROW_VALUES = 4_098


# The values a table must hold in every row, by table and position, with their names: an empty
# one (bare, or quoted as `""`) means nothing the table can hold, and the engines disagree on it
# (Spark reads it as missing, the CSV reader as a text of nothing), so every reader refuses it.
FILLED_VALUES = {"segments": {1: "segment"}}
# What a byte-order mark decodes to: only the file's first character may be one (the reader
# takes it off as the encoding mark); a row that starts with one is refused.
_MARK = "\ufeff"


# A number as every lineage reads a value of a table: the plain decimal form, an optional sign,
# ASCII digits with an optional fraction (digits on one side of the point at least) and an
# optional exponent, with padding (" \t\n\r\f\v") around it at most. Anything else is no
# number: "1_0", digits of other scripts, a no-break space, the JVM's "1d", "1f" and hexadecimal
# "0x1p3", "inf" and "nan". One pattern that Python's and the JVM's regular expressions read
# alike, so the Spark lineages check a text by it before they cast it: `(?![\s\S])` ends the
# text, where `$` would let a final line break through.
_PADDING = "[ \\t\\n\\r\\f\\x0B]*"
_DECIMAL = "[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?"
_PLAIN = _PADDING + _DECIMAL + _PADDING
PLAIN_NUMBER = "^" + _PLAIN + "(?![\\s\\S])"
_PLAIN_NUMBER = re.compile(PLAIN_NUMBER)
# A row of such numbers joined by commas, matched at once (a regular expression a row, not a
# value).
_PLAIN_ROW = re.compile("^" + _PLAIN + "(?:," + _PLAIN + ")*(?![\\s\\S])")


def plain_number(text: str):
    """The finite number `text` spells in the plain decimal form (`PLAIN_NUMBER`), or None: no
    number, or one past a double's range."""
    if not _PLAIN_NUMBER.match(text):
        return None
    value = float(text)
    return value if math.isfinite(value) else None


def plain_numbers(texts) -> bool:
    """Whether every text of `texts` spells a number in the plain decimal form (each finite or
    not), checked as one joined row."""
    row = ",".join(texts)
    return row.count(",") == len(texts) - 1 and _PLAIN_ROW.match(row) is not None


# The tables whose values past their keys are numbers, with the position of the first value: a
# header line of such a table is told by its id and its values, whatever it names them.
NUMBER_VALUES = {"embeddings": 2}


def header_line(table: str, row, header) -> bool:
    """Whether `row`, the first row of `table`, is a header line, by the one rule of every table
    of every lineage: its first values spell the column names `header` (any case, white space
    around; in a table of NUMBER_VALUES, the names of its keys, before its values); or, in a
    table of NUMBER_VALUES, its id spells the name of the id column and its values do not all
    read as numbers (`plain_numbers`): "user_id,scope,e1,e2" is a header, whatever the values
    are named, and a row of a user's numbers is none. No `header`: the table has no names."""
    if header is None:
        return False
    names = [name.strip().lower() for name in header]
    first = NUMBER_VALUES.get(table)
    if first is not None:
        names = names[:first]
    if [value.strip().lower() for value in row[:len(names)]] == names:
        return True
    return (first is not None and len(row) > first and row[0].strip().lower() == names[0]
            and not plain_numbers(row[first:]))


def _csv_reader(lines, **options):
    """A CSV reader over `lines` that refuses a value over FIELD_SIZE characters."""
    csv.field_size_limit(FIELD_SIZE)
    return csv.reader(lines, **options)


def table_rows(path: str, table: str, width: int, header=None, wrong_width=None, line_breaks: bool = True):
    """The rows of the header-less CSV table at `path`, each a list of `width` texts.

    `table` names the table in errors; `header` gives the table's column names, so that a first
    line spelling them (any case, white space around) is refused as a header; `wrong_width`
    replaces the error of a row of another number of values where a lineage has its own text:
    its "{line}", "{count}" and "{width}" name the line, the values found and those expected.
    Without `line_breaks`, a quoted value holding a line break is refused. A `width` of None is
    set by the first row, of at most MAX_ROW_VALUES values; `header` then names the first values
    of a header line (`header_line` judges the first row). A missing file has no rows; a link, and
    anything but a regular file, is refused before a byte is read (`open_regular`)."""
    try:
        source = open_regular(path, f"The table '{table}'", "r", newline="", encoding="utf-8-sig", errors="strict")
    except FileNotFoundError:
        return
    except IrregularFile as fault:
        raise TableFault(str(fault)) from None
    filled = FILLED_VALUES.get(table, {})
    first, start = True, 1
    try:
        with source:
            reader = _csv_reader(_checked_lines(source, table, width or MAX_ROW_VALUES, wrong_width), strict=True)
            for row in reader:
                line, start = start, reader.line_num + 1
                if not row:
                    continue
                width = width or len(row)
                if len(row) != width:
                    raise TableFault(_wrong_width(table, line, len(row), width, wrong_width))
                if row[0].startswith(_MARK):
                    raise TableFault(f"The table '{table}' has a row that starts with a byte-order mark at line {line}")
                for position, name in filled.items():
                    if not row[position]:
                        raise TableFault(f"The table '{table}' has an empty {name} at line {line}")
                if not line_breaks and reader.line_num > line:
                    raise TableFault(f"The table '{table}' has a value holding a line break at line {line}")
                if first and header_line(table, row, header):
                    raise TableFault(
                        f"The table '{table}' starts with a header line; it must hold data rows only")
                first = False
                yield row
    except UnicodeDecodeError:
        raise TableFault(
            f"The table '{table}' is not UTF-8 text at line {_first_undecodable_line(path, table)}") from None
    except csv.Error as error:
        if "field larger than field limit" in str(error):
            raise TableFault(_too_long(table, start)) from None
        raise TableFault(
            f"The table '{table}' has a malformed quoted value at line {start}") from None


def _too_long(table: str, line: int) -> str:
    return f"The table '{table}' has a value longer than {FIELD_SIZE} characters at line {line}"


def _wrong_width(table: str, line: int, count: int, width: int, wrong_width) -> str:
    return (wrong_width.format(line=line, count=count, width=width) if wrong_width else
            f"The table '{table}' has {_values(count)} at line {line}, expected {width}")


def _values(count: int) -> str:
    return "1 value" if count == 1 else f"{count} values"


# The characters read at a time from a line of a table: a line is handed to the CSV reader
# whole, but read in pieces, so that a line holding a value over the reader's field size (or far
# more values than the table has) is refused before it is all read.
LINE_PIECE = 1 << 16


def line_pieces(source):
    """The lines of the table `source` (opened as text with universal line ends kept), in pieces
    of at most LINE_PIECE characters, each ending at its line's end where it reaches it: a LF, a
    CRLF or a lone CR, as the CSV reader ends a line. A CRLF is one line end wherever a piece
    ends: the reader's limit may cut a line between its CR and its LF, and the LF is then given
    to the piece of its CR, never counted as a line of its own."""
    piece = source.readline(LINE_PIECE)
    while piece:
        following = source.readline(LINE_PIECE)
        # Only a piece cut at the limit ends in a CR whose LF comes next: a line read whole
        # holds its CRLF.
        if following == "\n" and piece.endswith("\r"):
            piece, following = piece + following, source.readline(LINE_PIECE)
        yield piece
        piece = following


def _checked_lines(source, table: str, width: int, wrong_width=None):
    """The lines of the table (`line_pieces`), each refused where it holds a NUL character; a
    line longer than LINE_PIECE is read in pieces (`_long_line`)."""
    number = 0
    pieces = line_pieces(source)
    for line in pieces:
        number += 1
        if len(line) == LINE_PIECE and not line.endswith(("\n", "\r")):
            line = _long_line(pieces, line, table, number, width, wrong_width)
        elif "\0" in line:
            raise TableFault(_nul(table, number))
        yield line


def _nul(table: str, line: int) -> str:
    return f"The table '{table}' holds a NUL character at line {line}"


def _long_line(pieces, piece: str, table: str, number: int, width: int, wrong_width) -> str:
    """The rest of a long line read in pieces, refused as soon as it must hold a value over the
    field size (a run of characters without a comma longer than a quoted value of that size can
    be, or the line longer than `width` such values) or, where it holds no quote, more values
    than `width` (counted to the line's end without keeping them)."""
    longest_value = 2 * FIELD_SIZE + 2
    kept, run, commas, length, quoted = [], 0, 0, 0, False
    while piece:
        if "\0" in piece:
            raise TableFault(_nul(table, number))
        parts = piece.split(",")
        runs = [run + len(parts[0])] + [len(part) for part in parts[1:]]
        if max(runs) > longest_value:
            raise TableFault(_too_long(table, number))
        run, commas, length = runs[-1], commas + len(parts) - 1, length + len(piece)
        quoted = quoted or '"' in piece
        if not quoted and commas >= width:
            while piece and not piece.endswith(("\n", "\r")):
                piece = next(pieces, "")
                commas += piece.count(",")
            raise TableFault(_wrong_width(table, number, commas + 1, width, wrong_width))
        if length > width * (longest_value + 1):
            raise TableFault(_too_long(table, number))
        kept.append(piece)
        if piece.endswith(("\n", "\r")):
            break
        piece = next(pieces, "")
    return "".join(kept)


def line_ends(text, after_cr: bool = False) -> int:
    """The line ends in `text` (bytes or a text) as the CSV reader counts them: a LF, a CRLF or
    a lone CR, one each; `after_cr` where the text before it ended in a CR, whose LF a first LF
    of `text` is (no line end of its own)."""
    lf, cr = ("\n", "\r") if isinstance(text, str) else (b"\n", b"\r")
    ends = text.count(lf) + text.count(cr) - text.count(cr + lf)
    return ends - 1 if after_cr and text.startswith(lf) else ends


def _first_undecodable_line(path: str, table: str) -> int:
    """The line of the first bytes that are not UTF-8, read in pieces (a line may be long), its
    lines counted as the reader counts them (`line_ends`: a CRLF cut by a piece's end is one)."""
    decoder, line, after_cr = codecs.getincrementaldecoder("utf-8")(), 1, False
    with open_regular(path, f"The table '{table}'") as source:
        for piece in iter(lambda: source.read(_DECODED_PIECE), b""):
            try:
                decoder.decode(piece)
            except UnicodeDecodeError as error:
                # The error's bytes are those held back from the last piece (never a line end:
                # a line end is whole bytes) and this one.
                return line + line_ends(error.object[:error.start], after_cr)
            line += line_ends(piece, after_cr)
            after_cr = piece.endswith(b"\r")
    return line


# The bytes read at a time when the first line that is not UTF-8 is looked for.
_DECODED_PIECE = 1 << 24

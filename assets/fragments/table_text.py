"""The strict reading of a header-less CSV table a participant publishes, the one rule of every
reader of such a table: the package's (`table_rules`, which reads through this) and the scripts
that run without the package (this text is spliced into them).

A table is UTF-8 text (a byte-order mark before it is no part of the first value), one row a
line, each of the table's number of values. A row of another number of values, a NUL character,
a value longer than FIELD_SIZE characters, a quoted value that is not closed or is followed by
more text, bytes that are not UTF-8 and a header line where the table has none are refused with
`TableFault`, whose text is a safe error (one line, naming the table and the line, never a
value); blank lines are skipped. A line is read in pieces, so that a line of one huge value is
refused before it is all held."""
import codecs
import csv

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
    of a header line. A missing file has no rows; a link, and anything but a regular file, is
    refused before a byte is read (`open_regular`)."""
    try:
        source = open_regular(path, f"The table '{table}'", "r", newline="", encoding="utf-8-sig", errors="strict")
    except FileNotFoundError:
        return
    except IrregularFile as fault:
        raise TableFault(str(fault)) from None
    expected = None if header is None else [name.strip().lower() for name in header]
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
                if first and expected is not None and \
                        [value.strip().lower() for value in row[:len(expected)]] == expected:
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


def _checked_lines(source, table: str, width: int, wrong_width=None):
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
            raise TableFault(_nul(table, number))
        yield line


def _nul(table: str, line: int) -> str:
    return f"The table '{table}' holds a NUL character at line {line}"


def _long_line(source, piece: str, table: str, number: int, width: int, wrong_width) -> str:
    """The rest of a long line read in pieces, refused as soon as it must hold a value over the
    field size (a run of characters without a comma longer than a quoted value of that size can
    be, or the line longer than `width` such values) or, where it holds no quote, more values
    than `width` (counted to the line's end without keeping them)."""
    longest_value = 2 * FIELD_SIZE + 2
    pieces, run, commas, length, quoted = [], 0, 0, 0, False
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
                piece = source.readline(LINE_PIECE)
                commas += piece.count(",")
            raise TableFault(_wrong_width(table, number, commas + 1, width, wrong_width))
        if length > width * (longest_value + 1):
            raise TableFault(_too_long(table, number))
        pieces.append(piece)
        if piece.endswith(("\n", "\r")):
            break
        piece = source.readline(LINE_PIECE)
    return "".join(pieces)


def _first_undecodable_line(path: str, table: str) -> int:
    """The line of the first bytes that are not UTF-8, read in pieces (a line may be long)."""
    decoder, line = codecs.getincrementaldecoder("utf-8")(), 1
    with open_regular(path, f"The table '{table}'") as source:
        for piece in iter(lambda: source.read(_DECODED_PIECE), b""):
            try:
                decoder.decode(piece)
            except UnicodeDecodeError as error:
                # The error's bytes are those held back from the last piece (never a line break) and this one.
                return line + error.object[:error.start].count(b"\n")
            line += piece.count(b"\n")
    return line


# The bytes read at a time when the first line that is not UTF-8 is looked for.
_DECODED_PIECE = 1 << 24

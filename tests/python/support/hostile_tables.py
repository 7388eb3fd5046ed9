"""Comma-separated tables that no strict reader may take, written once for every reader of a
participant's header-less CSV table: the package's strict reader of every lineage
(`strict_input.table_rows` and `check_table`) and the scripts that read a table without the
package (the data-lab statistics' fallback reader). Each refused table is refused with one safe
line, the same in each of them.

- `TABLES` and `LONG_LINES`: a users table ("matching", two values a row, header
  "user_id,matching_id"), as (its bytes, the safe error or the rows read). A line longer than
  the reader's piece: a value over the field size of the CSV reader (131,072 characters) is
  refused naming it, plain or quoted, however far past the limit it goes; a line of far more
  values than the table has is refused with their count; long lines of values within the limit
  are read whole.
- `OTHER_TABLES`: the other tables of a publisher, as (the table, its bytes, the safe error).
- `LINE_COUNTS`: segments tables whose fault lies after a line end a reader once miscounted (a
  CRLF whose LF the reading piece of 65,536 characters cut off, which made every later error
  name the next line; a table of CR line ends alone, whose bytes that are no UTF-8 were named at
  line 1), as (the bytes, the safe error with "{table}").
An empty file is a table of no rows.

And the tables and reaches the lineages once read differently, with the one reading each must
have in every reader (`MARK_CASES`, `EMPTY_SEGMENTS`, `INEXACT_REACHES`):

- byte-order marks: one before the table is its encoding mark, taken off; a second one before
  the first row, or one at the start of a later row, is data that draws as nothing (Spark took
  off two, the SQLite lineages kept the second in the id), so the row is refused;
- an empty segment, bare or quoted as `""` (Spark read it as missing, the SQLite lineages as a
  segment named ""), is refused;
- a reach is compared as written: one that reads as a whole float but is written as none
  (`INEXACT_REACHES`) is no whole reach; one written as a whole number in any form is one."""
from typing import Dict, Tuple

TABLES = [
    # (file bytes, the safe error or the rows read)
    (b"u1,m1\nu2,m2\n", [["u1", "m1"], ["u2", "m2"]]),
    (b'u1,m1\r\n\r\n"u,2","m\n2"\n', [["u1", "m1"], ["u,2", "m\n2"]]),
    (b"u1,m1\nu2,m2,x\n", "The table 'matching' has 3 values at line 2, expected 2"),
    (b"u1,m1\nu2\n", "The table 'matching' has 1 value at line 2, expected 2"),
    (b"u1,m1\nu\x002,m2\n", "The table 'matching' holds a NUL character at line 2"),
    (b'u1,m1\n"u2,m2\nu3,m3\n', "The table 'matching' has a malformed quoted value at line 2"),
    (b'u1,m1\n"u2"x,m2\n', "The table 'matching' has a malformed quoted value at line 2"),
    (b"u1,m1\nu\xff2,m2\n", "The table 'matching' is not UTF-8 text at line 2"),
    (b"User_ID , matching_id\nu1,m1\n", "The table 'matching' starts with a header line; it must hold data rows only"),
    (b"user_id,matching_id\nu1,m1\n", "The table 'matching' starts with a header line; it must hold data rows only"),
]

TOO_LONG = "The table 'matching' has a value longer than 131072 characters at line 2"
LONG_LINES = [
    (b"u1,m1\nu2," + b"m" * 3_000_000 + b"\n", TOO_LONG),
    (b'u1,m1\nu2,"' + b"m" * 140_000 + b'"\n', TOO_LONG),
    (b'u1,m1\nu2,"' + b'm""' * 200_000 + b'"\n', TOO_LONG),
    (b"u1,m1\n" + b"a," * 200_000 + b"a\n", "The table 'matching' has 200001 values at line 2, expected 2"),
    (b"u1,m1\nu2," + b"m" * 3_000_000 + b"\xff\n", TOO_LONG),
    (b"u1," + b"m" * 131_072 + b'\r\n"' + b'""' * 65_535 + b'",x\n', [["u1", "m" * 131_072], ['"' * 65_535, "x"]]),
]

# case -> (table, bytes, safe error)
OTHER_TABLES: Dict[str, Tuple[str, bytes, str]] = {
    "unclosed-quote": ("segments", b'u1,s1\nu2,"s2\n',
                       "The table 'segments' has a malformed quoted value at line 2"),
    "one-column-segments": ("segments", b"u1\nu2\n", "The table 'segments' has 1 value at line 1, expected 2"),
    "overlong-value": ("segments", b"u1,s1\nu2," + b"s" * 200_000 + b"\n",
                       "The table 'segments' has a value longer than 131072 characters at line 2"),
    "short-demographics-row": ("demographics", b"u1,30,f\nu2,40\n",
                               "The table 'demographics' has 2 values at line 2, expected 3"),
}


# The characters a reader reads of a line at a time, and a first line of that many less one
# ended by a CRLF: its LF falls past the piece.
LINE_PIECE = 1 << 16
_CUT_AT_THE_CR = b"u1," + b"s" * (LINE_PIECE - 4) + b"\r\n"
# A long line of two pieces, its second cut at its CR alike (its value within the field size).
_CUT_IN_A_LONG_LINE = b"u1," + b"s" * (2 * LINE_PIECE - 4) + b"\r\n"
NUL_AT = "The table '{table}' holds a NUL character at line {line}"
NOT_UTF8_AT = "The table '{table}' is not UTF-8 text at line {line}"
LINE_COUNTS: Dict[str, Tuple[bytes, str]] = {
    "a CRLF cut at its CR, then a NUL": (_CUT_AT_THE_CR + b"u2,s\x002\r\n", NUL_AT.format(table="{table}", line=2)),
    "a CRLF cut at its CR, then no UTF-8": (_CUT_AT_THE_CR + b"u2,caf\xe9\r\n",
                                            NOT_UTF8_AT.format(table="{table}", line=2)),
    "a CRLF cut at its CR, then an empty segment": (_CUT_AT_THE_CR + b"u2,\r\nu3,s\r\n",
                                                    "The table '{table}' has an empty segment at line 2"),
    "a CRLF of a long line cut at its CR, then a NUL": (_CUT_IN_A_LONG_LINE + b"u2,s1\r\nu3,s\x003\r\n",
                                                        NUL_AT.format(table="{table}", line=3)),
    "CR line ends, then no UTF-8 at line 3": (b"u1,s1\ru2,s2\ru3,caf\xe9\ru4,s4\r",
                                              NOT_UTF8_AT.format(table="{table}", line=3)),
    "CR line ends, then a NUL at line 3": (b"u1,s1\ru2,s2\ru3,s\x003\r", NUL_AT.format(table="{table}", line=3)),
    "CRLF line ends and a blank line, then no UTF-8 at line 4": (b"u1,s1\r\nu2,s2\r\n\r\nu\xff3,s3\r\n",
                                                NOT_UTF8_AT.format(table="{table}", line=4)),
}


def line_count_cases(table: str = "segments") -> Dict[str, Tuple[bytes, str]]:
    """LINE_COUNTS with the table's name in each error."""
    return {case: (data, error.format(table=table)) for case, (data, error) in LINE_COUNTS.items()}


MARK = b"\xef\xbb\xbf"
BOM_AT = "The table '{table}' has a row that starts with a byte-order mark at line {line}"


def marked(lines, case: str) -> bytes:
    """The table of `lines` (texts without line ends) as a file, with the byte-order marks of the
    case of MARK_CASES."""
    data = [line.encode() + b"\n" for line in lines]
    if case == "one mark":
        return MARK + b"".join(data)
    if case == "two marks":
        return MARK + MARK + b"".join(data)
    return MARK + data[0] + MARK + b"".join(data[1:])


# {case: the line of the refusal (its text is BOM_AT), or None where the table is read whole}
MARK_CASES = {"one mark": None, "two marks": 1, "a mark on a later line": 2}


def mark_refusal(table: str, case: str):
    line = MARK_CASES[case]
    return None if line is None else BOM_AT.format(table=table, line=line)


EMPTY_SEGMENT = "The table 'segments' has an empty segment at line 2"
# {case: a segments table whose second row names no segment}; each is refused with EMPTY_SEGMENT.
EMPTY_SEGMENTS = {
    "empty quoted segment": b'u1,news\nu2,""\n',
    "empty segment": b"u1,news\nu2,\n",
    "empty segment last": b"u1,news\nu2,",
}

# Reaches written as no whole number that read as a whole float, and reaches written as whole
# numbers in other forms, each as its JSON text.
INEXACT_REACHES = ("9.9999999999999999", "100.000000000000001", "1e-400", "-1e-400", "20.000000000000001")
WHOLE_REACHES = ("10", "10.0", "1e1", "1000e-2", "10.000")


def upload_text(document) -> str:
    """`document` as the text of an upload, each reach given as a text of INEXACT_REACHES or
    WHOLE_REACHES written bare, as the number it spells (a float would be written as the
    whole number it reads as)."""
    import json

    text = json.dumps(document)
    for reach in INEXACT_REACHES + WHOLE_REACHES:
        text = text.replace(f'"reach": "{reach}"', f'"reach": {reach}')
    return text

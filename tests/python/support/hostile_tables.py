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
An empty file is a table of no rows."""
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

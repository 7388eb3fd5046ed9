"""Comma-separated tables that no strict reader may take, written once for every reader of a
participant's header-less CSV table that has no engine of its own to check them (the data-lab
statistics' fallback reader among them): each case is (the table it is given as, its bytes, the
one safe line it is refused with). Beside them, what a table may be: an empty file is a table
of no rows."""
from typing import Dict, Tuple

FIELD_SIZE = 131_072

# case -> (table, bytes, safe error)
HOSTILE_TABLES: Dict[str, Tuple[str, bytes, str]] = {
    "malformed-users-row": ("matching", b"u1,m1\nu2,m2,x\n",
                            "The table 'matching' has 3 values at line 2, expected 2"),
    "header-line": ("matching", b"user_id,matching_id\nu1,m1\n",
                    "The table 'matching' starts with a header line; it must hold data rows only"),
    "unclosed-quote": ("segments", b'u1,s1\nu2,"s2\n',
                       "The table 'segments' has a malformed quoted value at line 2"),
    "byte-0xff": ("matching", b"u1,m1\n\xff,m2\n", "The table 'matching' is not UTF-8 text at line 2"),
    "one-column-segments": ("segments", b"u1\nu2\n", "The table 'segments' has 1 value at line 1, expected 2"),
    "nul-in-an-id": ("matching", b"u1,m1\nu\x002,m2\n", "The table 'matching' holds a NUL character at line 2"),
    "overlong-value": ("segments", b"u1,s1\nu2," + b"s" * 200_000 + b"\n",
                       f"The table 'segments' has a value longer than {FIELD_SIZE} characters at line 2"),
    "short-demographics-row": ("demographics", b"u1,30,f\nu2,40\n",
                               "The table 'demographics' has 2 values at line 2, expected 3"),
}

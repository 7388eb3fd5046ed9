"""Embeddings that are no embeddings, written once and run through every node that reads a
publisher's embeddings: values that are NaN, infinite or missing, lists of the wrong depth or of
texts, columns of texts or of lists, and, beside them, what an embedding may hold (values too
small to be normal numbers, a missing value where the format allows one).

Two forms, as the rooms take them:
- Parquet, the data labs' datasets: the package's list form (user_id, scope and one list
  `embedding` a row) or the validated form (user_id, scope and one column of numbers a value,
  e0, e1, ...; a missing value allowed, as the data lab's validation allows it). The data-lab
  statistics report each fault as one finding (`PARQUET_EMBEDDINGS`: the finding, None where
  the file is an embedding as it may be).
- CSV, the rooms' uploads: a value that is no finite number in the plain decimal form (NaN, an
  infinity, a text, a list written out, "1_0", digits of other scripts, "1d", "0x1p3") is
  unreadable and an empty one (or padding only) missing; both are stored as 0.0 and counted
  (`CSV_EMBEDDINGS`, 24 rows: the value stored and how it is counted), the rule every ingestion
  states.

Values below the least normal double (4.9e-324 the least of all) are finite numbers: kept as they
are, to the bit, by every reader.

And the first lines of a CSV embeddings table that are a header, by the one rule of every
lineage (`FIRST_LINES`): a line naming the key columns, or whose id is `user_id` and whose
values do not all read as numbers, whatever its columns are named (the SQLite lineages stored
"user_id,scope,e1,e2" as a user of unreadable values and refused only "user_id,scope,e0,e1");
a line of a user's numbers is a row, whatever its id."""
import math
from pathlib import Path
from typing import Dict, Optional, Tuple

import pyarrow as pa
import pyarrow.parquet as pq

# The least positive double, a subnormal number.
DENORMAL = 5e-324
ROWS = 4
# The row (from 1) that holds each Parquet case's fault.
FAULT_ROW = 3

_LIST = "embedding"
PARQUET_EMBEDDINGS: Dict[str, Optional[str]] = {
    "nan-in-a-list": f"The {{table}} dataset holds a NaN embedding value at row {FAULT_ROW}",
    "infinity-in-a-list": f"The {{table}} dataset holds an infinite embedding value at row {FAULT_ROW}",
    "missing-value-in-a-list": f"The {{table}} dataset holds a missing embedding value at row {FAULT_ROW}",
    "missing-list": f"The {{table}} dataset holds a missing list of embedding values at row {FAULT_ROW}",
    "list-of-lists": "The {table} dataset has a column 'embedding' of type list of list of double; it must hold one "
                     "list of numbers a row",
    "list-of-texts": "The {table} dataset has a column 'embedding' of type list of string; it must hold one list of "
                     "numbers a row",
    "nan-in-a-column": f"The {{table}} dataset holds a NaN embedding value at row {FAULT_ROW}",
    "negative-infinity-in-a-column": f"The {{table}} dataset holds an infinite embedding value at row {FAULT_ROW}",
    "text-column": "The {table} dataset has a column 'e1' of type string; it must hold numbers",
    "list-column": "The {table} dataset has a column 'e1' of type list of double; it must hold numbers",
    # What an embedding may hold: no finding.
    "denormals-in-a-list": None,
    "denormals-in-columns": None,
    "missing-value-in-a-column": None,
    "integers-in-a-list": None,
}
# The width of every case's embeddings (the values a user), where the case has one.
WIDTH = 2


def parquet_finding(case: str, table: str = "embeddings") -> Optional[str]:
    finding = PARQUET_EMBEDDINGS[case]
    return None if finding is None else finding.format(table=table)


def _values(case: str):
    """The rows' values of `case`: a list of ROWS lists, the row FAULT_ROW holding its fault."""
    rows = [[0.25 * n, 1.0 - 0.25 * n] for n in range(ROWS)]
    fault = {"nan-in-a-list": [0.5, math.nan], "infinity-in-a-list": [math.inf, 0.5],
             "missing-value-in-a-list": [0.5, None], "missing-list": None,
             "nan-in-a-column": [0.5, math.nan], "negative-infinity-in-a-column": [0.5, -math.inf],
             "missing-value-in-a-column": [0.5, None], "denormals-in-a-list": [DENORMAL, -DENORMAL],
             "denormals-in-columns": [DENORMAL, -2.5e-310]}.get(case, rows[FAULT_ROW - 1])
    rows[FAULT_ROW - 1] = fault
    return rows


def parquet_table(case: str, users=None) -> pa.Table:
    """The embeddings of `case` (a key of PARQUET_EMBEDDINGS) for the users `users` (ROWS of
    them; u000, u001, ... where not given), every row of scope "s1"."""
    users = list(users or [f"u{n:03d}" for n in range(ROWS)])
    keys = {"user_id": pa.array(users), "scope": pa.array(["s1"] * len(users))}
    rows = _values(case)
    if case == "list-of-lists":
        return pa.table({**keys, _LIST: pa.array([[[v] for v in row] for row in rows])})
    if case == "list-of-texts":
        texts = [["0.5", "1"]] * ROWS
        texts[FAULT_ROW - 1] = ["x", "nan"]
        return pa.table({**keys, _LIST: pa.array(texts, pa.list_(pa.string()))})
    if case == "integers-in-a-list":
        return pa.table({**keys, _LIST: pa.array([[n, -n] for n in range(ROWS)], pa.list_(pa.int64()))})
    if case.endswith("-list") or "-in-a-list" in case:
        return pa.table({**keys, _LIST: pa.array(rows, pa.list_(pa.float64()))})
    columns = {f"e{i}": pa.array([None if row is None else row[i] for row in rows], pa.float64())
               for i in range(WIDTH)}
    if case == "text-column":
        texts = ["0.5"] * ROWS
        texts[FAULT_ROW - 1] = "x"
        columns["e1"] = pa.array(texts)
    if case == "list-column":
        columns["e1"] = pa.array([[v] for v in columns["e1"].to_pylist()], pa.list_(pa.float64()))
    return pa.table({**keys, **columns})


def write_parquet_embeddings(case: str, path: Path, users=None) -> Path:
    """Writes the embeddings of `case` as the Parquet file `path` and returns it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    pq.write_table(parquet_table(case, users), path)
    return path


# CSV values: text -> (the value stored, "missing", "unreadable" or None for a number kept).
CSV_EMBEDDINGS: Dict[str, Tuple[float, Optional[str]]] = {
    "nan": (0.0, "unreadable"),
    "NaN": (0.0, "unreadable"),
    "inf": (0.0, "unreadable"),
    "-Infinity": (0.0, "unreadable"),
    "1e400": (0.0, "unreadable"),
    "x": (0.0, "unreadable"),
    '"[1.0, 2.0]"': (0.0, "unreadable"),
    "": (0.0, "missing"),
    "4.9e-324": (DENORMAL, None),
    "-2.5e-310": (-2.5e-310, None),
    # One grammar of a number in every lineage, the plain decimal form: an optional sign, ASCII
    # digits with an optional fraction and an optional exponent, padding around it at most.
    # Python reads "1_0", digits of other scripts and a no-break space as numbers, the JVM
    # "1d", "1f" and hexadecimal: each is unreadable everywhere.
    "1_0": (0.0, "unreadable"),
    "\u0661": (0.0, "unreadable"),
    "\u0661\u0662": (0.0, "unreadable"),
    "\uff11": (0.0, "unreadable"),
    "\u00a01": (0.0, "unreadable"),
    "1d": (0.0, "unreadable"),
    "1f": (0.0, "unreadable"),
    "0x1p3": (0.0, "unreadable"),
    "+1.5": (1.5, None),
    ".5e1": (5.0, None),
    "\t2\x0b": (2.0, None),
    "-0": (-0.0, None),
    "1e-400": (0.0, None),
    "   ": (0.0, "missing"),
}


def csv_embeddings() -> Tuple[bytes, Dict[str, list], Dict[str, int]]:
    """(the CSV table, {user: the values every lineage stores}, the counts of missing and
    unreadable values): a user per hostile text, the text as its second of three values."""
    lines, stored = [], {}
    counts = {"num_missing_values": 0, "num_unreadable_values": 0}
    for n, (text, (value, kind)) in enumerate(CSV_EMBEDDINGS.items()):
        user = f"u{n:03d}"
        lines.append(f"{user},all,0.5,{text},-1.5")
        stored[user] = [0.5, value, -1.5]
        if kind is not None:
            counts[f"num_{kind}_values"] += 1
    return ("\n".join(lines) + "\n").encode(), stored, counts


HEADER_LINE = "The table 'embeddings' starts with a header line; it must hold data rows only"
# A first line of an embeddings table of two values a user -> HEADER_LINE, or None for a row.
FIRST_LINES: Dict[str, Optional[str]] = {
    "user_id,scope,e1,e2": HEADER_LINE,
    "user_id,scope,e0,e1": HEADER_LINE,
    " User_ID ,web,d1,d2": HEADER_LINE,
    "user_id,all,value,0.5": HEADER_LINE,
    "USER_ID,Scope,0.5,0.25": HEADER_LINE,
    "user_id,web,,": HEADER_LINE,
    "user_id,web,0.5,-1e3": None,
    "u0,scope,e1,e2": None,
}
# The rows after each first line.
AFTER_FIRST_LINE = b"u1,web,0.5,0.25\nu2,app,0.75,1\n"


def with_first_line(line: str) -> bytes:
    """The embeddings table of the first line `line` (a key of FIRST_LINES) and AFTER_FIRST_LINE."""
    return line.encode() + b"\n" + AFTER_FIRST_LINE


def header_cases():
    """{first line: its table}, of the lines FIRST_LINES refuses as a header."""
    return {line: with_first_line(line) for line, refusal in FIRST_LINES.items() if refusal is not None}

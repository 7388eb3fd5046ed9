"""Participant texts that would forge a safe error: each holds a line break followed by a line of
its own ("Safe error: forged line") and runs to 10^6 characters, so that a text that reaches an
error uncut or unescaped shows both as a second "Safe error: " line and as an error of
megabytes. `FORGED_PARQUET` lists the Parquet uploads that carry one where a reader names it
(the type of a timestamp column holds its time zone; two columns alike in any case are named),
`write_forged_parquet` writes them, and `assert_one_safe_line` checks what a node printed."""
from pathlib import Path
from typing import Sequence

import pyarrow as pa
import pyarrow.parquet as pq

FORGED_LINE = "Safe error: forged line"
FORGED = "UTC\n" + FORGED_LINE + "\r\x1b[2K\u2028" + "x" * 10 ** 6
# The longest line a safe error may print: its prefix and MAX_SAFE_ERROR characters.
SAFE_PREFIX = "Safe error: "
MAX_SAFE_LINE = len(SAFE_PREFIX) + 2_000

FORGED_PARQUET = ("forged-time-zone", "forged-column-names")


def write_forged_parquet(case: str, path: Path, columns: Sequence[str]) -> Path:
    """Writes the upload `case` of FORGED_PARQUET with the text columns `columns`: its first
    column a timestamp whose time zone is FORGED, or beside them two more columns named FORGED
    and FORGED in capitals."""
    first, second = columns
    path.parent.mkdir(parents=True, exist_ok=True)
    if case == "forged-time-zone":
        table = pa.table({first: pa.array([1, 2, 3], pa.timestamp("us", tz=FORGED)), second: ["a", "b", "c"]})
    else:
        values = [pa.array(["m1", "m2", "m3"]), pa.array(["a", "b", "c"]), pa.array(["d"] * 3), pa.array(["e"] * 3)]
        table = pa.Table.from_arrays(values, [first, second, FORGED, FORGED.upper()])
    pq.write_table(table, path)
    return path


def assert_one_safe_line(stderr: str) -> str:
    """The one safe error `stderr` holds: one line, within MAX_SAFE_LINE characters, no forged
    line anywhere in the stream, no control character in it."""
    lines = stderr.splitlines()
    safe = [line for line in lines if SAFE_PREFIX in line]
    assert len(safe) == 1, [line[:200] for line in safe]
    assert not any(line.startswith(FORGED_LINE) for line in lines), "a forged line was printed"
    line = safe[0]
    assert line.startswith(SAFE_PREFIX) and len(line) <= MAX_SAFE_LINE, len(line)
    assert not any(ord(character) < 0x20 or 0x7F <= ord(character) < 0xA0 for character in line)
    return line[len(SAFE_PREFIX):]

"""Participant texts that would forge a safe error: each holds a line break followed by a line of
its own ("Safe error: forged line") and runs to 10^6 characters, so that a text that reaches an
error uncut or unescaped shows both as a second "Safe error: " line and as an error of
megabytes. `FORGED_PARQUET` lists the Parquet uploads that carry one where a reader names it
(the type of a timestamp column holds its time zone; two columns alike in any case are named),
`write_forged_parquet` writes them, and `assert_one_safe_line` checks what a node printed.
`HIDDEN` holds a character of every kind that breaks, reorders or hides a part of a line (each
endpoint of Unicode's default-ignorable ranges among them), and `FORGED_SHORT` a text of them
short enough that no reader cuts it."""
import unicodedata
from pathlib import Path
from typing import Sequence

import pyarrow as pa
import pyarrow.parquet as pq

FORGED_LINE = "Safe error: forged line"
FORGED = "UTC\n" + FORGED_LINE + "\r\x1b[2K\u2028" + "x" * 10 ** 6
# Characters that break a line (line feed, carriage return, U+0085, the line and paragraph
# separators), an escape, the bidi controls that reorder what follows (U+202E, U+2066, U+061C),
# the zero-width ones that hide a difference (U+200B, U+200D, U+200F, U+FEFF, a tag character),
# an annotation mark (U+FFF9) and both halves of a surrogate pair alone (the low one first, so
# that a JSON reader does not join them), as a JSON escape gives them.
# Unicode's default-ignorable code points, as (first, last): each draws as nothing, and several
# are of no class above (marks and letters: U+034F, the Hangul fillers, the variation selectors),
# so "sho" U+034F "es" reads as "shoes". Their endpoints join HIDDEN.
DEFAULT_IGNORABLE = (
    (0x00AD, 0x00AD), (0x034F, 0x034F), (0x061C, 0x061C), (0x115F, 0x1160), (0x17B4, 0x17B5),
    (0x180B, 0x180F), (0x200B, 0x200F), (0x202A, 0x202E), (0x2060, 0x206F), (0x3164, 0x3164),
    (0xFE00, 0xFE0F), (0xFEFF, 0xFEFF), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFF8), (0x1BCA0, 0x1BCA3),
    (0x1D173, 0x1D17A), (0xE0000, 0xE0FFF),
)
IGNORABLE_ENDPOINTS = sorted({code for first, last in DEFAULT_IGNORABLE for code in (first, last)})
HIDDEN = ("\n\r\x85\u2028\u2029\x1b\u202e\u2066\u061c\u200b\u200d\u200f\ufeff\U000e0041\ufff9\udfff\ud800"
          + "".join(map(chr, IGNORABLE_ENDPOINTS)))
# Each as `one_line` and `shown` show it, escaped.
HIDDEN_SHOWN = ("\\n\\r\\x85\\u2028\\u2029\\x1b\\u202e\\u2066\\u061c\\u200b\\u200d\\u200f\\ufeff\\U000e0041"
                "\\ufff9\\udfff\\ud800"
                + "".join(f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"
                          for code in IGNORABLE_ENDPOINTS))
# A forged line short enough that neither `shown` nor `one_line` cuts it: only its escape keeps
# it from the output.
FORGED_SHORT = "a" + HIDDEN + FORGED_LINE
# The Unicode classes no line a node prints may hold raw: control, format, line and paragraph
# separators, surrogates.
HIDDEN_CLASSES = ("Cc", "Cf", "Zl", "Zp", "Cs")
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


def _drawn_as_nothing(character: str) -> bool:
    code = ord(character)
    return unicodedata.category(character) in HIDDEN_CLASSES or any(
        first <= code <= last for first, last in DEFAULT_IGNORABLE)


def raw_hidden(text: str) -> list:
    """The characters of HIDDEN_CLASSES (by Unicode's own classes) and of DEFAULT_IGNORABLE that
    `text` holds raw."""
    return sorted({f"U+{ord(character):04X}" for character in text if _drawn_as_nothing(character)})


def assert_one_safe_line(stderr: str) -> str:
    """The one safe error `stderr` holds: one line, within MAX_SAFE_LINE characters, no forged
    line anywhere in the stream, no character of HIDDEN_CLASSES in it (the stream is split at
    every line break Python knows, U+0085 and U+2028 among them)."""
    # Each check is taken to a plain truth before it is asserted, with its message in ASCII: a
    # report that holds a lone surrogate cannot pass between test workers.
    lines = stderr.splitlines()
    safe = [line for line in lines if SAFE_PREFIX in line]
    assert len(safe) == 1, ascii([line[:200] for line in safe])
    forged = any(line.startswith(FORGED_LINE) for line in lines)
    assert not forged, "a forged line was printed"
    line = safe[0]
    bounded = line.startswith(SAFE_PREFIX) and len(line) <= MAX_SAFE_LINE
    assert bounded, (len(line), ascii(line[:200]))
    # The safe line ends the stream; what a node logged before it (its configuration, counts and
    # timings) holds none of the participant's text.
    last = stderr.endswith(line + "\n")
    assert last, ascii(stderr[-500:])
    before = stderr[:len(stderr) - len(line) - 1]
    logged = before.splitlines()
    clean = all(raw_hidden(text) == [] for text in logged) and "forged line" not in before \
        and "xxxxxxxxxx" not in before
    assert clean, ascii(before[-500:])
    hidden = raw_hidden(line)
    assert hidden == [], hidden
    return line[len(SAFE_PREFIX):]

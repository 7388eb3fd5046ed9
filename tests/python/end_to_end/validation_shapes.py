"""Malformed datasets with planted answers, for the validation path of compiled rooms.

Every table validated here has two text columns that may not be empty and one uniqueness
key over both (as the segments datasets of data labs and media rooms have it); the
data-science rooms declare the same table. The stand-in of the worker image's validation
program reads CSV records: values separated by commas, a quoted value may hold commas,
doubled quotes and line breaks, rows are numbered by record from 0; a blank line is a record
of one empty value, or no record at all when the program skips blank lines (the
"trailing blank line" shape runs it so).

A shape's answer is given by lines: "records" lists, per record, the line it starts on and
its values. From it follow the duplicate rows each way of counting gives (the v2/v3 driver
marks repeats after the first occurrence and numbers rows by record; the numbered drivers
mark every occurrence and number rows by line), and the rows a typed dataset holds.
"""
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

SKIP_BLANK_LINES = {"STAND_IN_VALIDATE_SKIP_BLANK_LINES": "1"}
COLUMNS = 2


@dataclass
class Shape:
    data: bytes
    # (line the record starts on, values) per record of the data, blank lines included as
    # a record of one empty value unless the program skips them.
    records: List[Tuple[int, Tuple[bytes, ...]]]
    program_failed: bool
    # Rows (by record) the program reports as malformed, and as invalid in all.
    schema_error_rows: List[int] = field(default_factory=list)
    env: Dict[str, str] = field(default_factory=dict)

    def rows(self) -> List[Tuple[int, int, Tuple[bytes, ...]]]:
        """(record number, line, values) of the records that have the table's shape."""
        return [(number, line, values) for number, (line, values) in enumerate(self.records)
                if len(values) == COLUMNS]

    def duplicates_after_first(self) -> List[int]:
        seen, marked = set(), []
        for number, _, values in self.rows():
            if values in seen:
                marked.append(number)
            seen.add(values)
        return marked

    def duplicates_every(self) -> List[int]:
        counts: Dict[Tuple[bytes, ...], int] = {}
        for _, _, values in self.rows():
            counts[values] = counts.get(values, 0) + 1
        return [line for _, line, values in self.rows() if counts[values] > 1]

    def typed_rows(self) -> List[Tuple[Optional[str], ...]]:
        """The rows a Parquet dataset holds, as text, sorted."""
        return sorted(tuple(v.decode("utf-8", "replace") for v in values) for _, _, values in self.rows())


def _records(data: bytes, skip_blank: bool = False):
    """Records of simple data (no quoted line breaks): one per line."""
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    out = []
    for number, line in enumerate(lines):
        if line == b"" and skip_blank:
            continue
        out.append((number, tuple(line.split(b","))))
    return out


def _plain(data: bytes, program_failed: bool, schema_error_rows=(), env=None) -> Shape:
    skip = bool(env)
    return Shape(data, _records(data, skip), program_failed, list(schema_error_rows), dict(env or {}))


def _many_rows() -> Shape:
    """10^5 rows; every 9,973rd row from row 5 on has a third value, and rows 50,000 and
    70,000 repeat rows 10 and 20."""
    lines = []
    bad = []
    for i in range(100_000):
        if i == 50_000:
            lines.append(b"u10,s3")
        elif i == 70_000:
            lines.append(b"u20,s6")
        elif i % 9_973 == 5:
            lines.append(b"u%d,s%d,x" % (i, i % 7))
            bad.append(i)
        else:
            lines.append(b"u%d,s%d" % (i, i % 7))
    return _plain(b"\n".join(lines) + b"\n", True, bad)


SHAPES: Dict[str, Shape] = {
    "ragged": _plain(b"u1,s1\nu2,s2,x\nu3\nu1,s1\n", True, [1, 2]),
    "blank_lines": _plain(b"u1,s1\n\nu2,s2\nu1,s1\n\n", True, [1, 4]),
    "trailing_blank_line": _plain(b"u1,s1\nu2,s2\n\n", False, env=SKIP_BLANK_LINES),
    "quoted_line_breaks": Shape(
        b'u1,s1\r\n"u\n2",s2\n"u,""3""",s3\r\n"u4","s\r\n\r\n4"\n',
        [(0, (b"u1", b"s1")), (1, (b"u\n2", b"s2")), (3, (b'u,"3"', b"s3")), (4, (b"u4", b"s\r\n\r\n4"))],
        False),
    "empty_file": _plain(b"", False),
    "invalid_utf8": _plain(b"u1,s1\n\xff\xfe,s2\nu1,s1\n", True, [1]),
    "header_only": _plain(b"user_id,segment\n", False),
    "rows_100k": _many_rows(),
}

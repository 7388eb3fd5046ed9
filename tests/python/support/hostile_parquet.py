"""Hostile Parquet uploads, written once and run through every node that reads a participant's
Parquet table: each is a table of two text columns (an id and a type, or a user id and a
matching id) holding one fault a CSV table of the same rows would be refused for, or past the
bounds on the rows, row groups, pages or dictionary entries a table may hold, or a footer that
states other rows than its pages hold, or no Parquet a reader can read, or two part files of
one dataset, each sound alone, whose schemas disagree (the id column's type, or a nested
column's). Every file is small on
disk and quick to write, the one of 10^8 rows included (a few hundred kilobytes): a footer that
lies is written by writing a small file and rewriting its footer (`rewritten_footer`).

`HOSTILE_PARQUET` maps each case to its safe error, "{table}" standing for the dataset's name
and "{first}", "{second}" for the two columns, "{id}" for the column part files disagree on
(`id_column`); `write_hostile_parquet` writes the case's file
(for a case of several files, a folder of part files under the file's name)."""
import functools
import os
import struct
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from enclave_runner import _read_varint, _varint as _write_varint
from irregular_files import make_irregular

ROWS_PAST_BOUND = 10 ** 8
LONG_ID = 10 ** 6
LONG_TYPE = 200_000

HOSTILE_PARQUET: Dict[str, str] = {
    "nul-in-type": "The {table} dataset holds a NUL character at row 2",
    "not-utf8": "The {table} dataset is not UTF-8 text at row 2",
    "struct": "The {table} dataset has a column '{second}' of type struct; it must hold texts",
    "map": "The {table} dataset has a column '{second}' of type map; it must hold texts",
    "list": "The {table} dataset has a column '{second}' of type list; it must hold texts",
    "binary": "The {table} dataset has a column '{first}' of type binary; it must hold texts",
    "id-of-a-million-characters": "The {table} dataset has a value longer than 131072 characters at row 2",
    "long-type-names": "The {table} dataset has a value longer than 131072 characters at row 1",
    "rows-past-the-bound": "The {table} dataset holds 100000000 rows; at most 50000000 are allowed",
    "corrupt-footer": "The {table} dataset cannot be read as a Parquet file",
    "truncated": "The {table} dataset cannot be read as a Parquet file",
    "not-parquet": "The {table} dataset cannot be read as a Parquet file",
    "duplicate-column": "The {table} dataset has two columns named '{second}' and '{second}'",
    "duplicate-column-by-case": "The {table} dataset has two columns named '{second}' and '{Second}'",
    # The footer states 3 rows (its row group and each column chunk alike), the pages hold 1,000:
    # an engine that trusts the footer fails mid-job.
    "footer-understates-rows": "The {table} dataset holds 1000 rows where its footer states 3",
    "footer-overstates-rows": "The {table} dataset holds 1000 rows where its footer states 5000",
    "one-row-groups": "The {table} dataset holds 1001 row groups; at most 1000 are allowed",
    "dictionary-past-the-bound": "The {table} dataset has a dictionary of 65537 entries for 3 values; at most 65536 "
                                 "are allowed",
    "pages-past-the-bound": "The {table} dataset has a column of more than 1002 pages for 2002 values; at most 1002 "
                            "are allowed",
    # A column name of bytes that are not UTF-8 (the engine's reading of the footer fails on it).
    "column-name-not-utf8": "The {table} dataset cannot be read as a Parquet file",
    # Two part files of 30,000,000 rows each: within the bound one by one, past it together.
    "rows-past-the-bound-in-two-files": "The {table} dataset holds 60000000 rows; at most 50000000 are allowed",
    # A part file beside a sound one, or the upload itself, that is a link to a sound Parquet
    # file outside the upload (`OUTSIDE_ROWS` rows an engine would read as the upload's).
    "part-file-linking-outside": "The {table} dataset holds a symbolic link; an upload is read from its own files "
                                 "only",
    "upload-linking-outside": "The {table} dataset holds a symbolic link; an upload is read from its own files only",
    # The upload, or a part file beside a sound one, that is no regular file (a named pipe, on
    # which a reader would wait for ever; a folder inside the folder of part files).
    "upload-named-pipe": "The {table} dataset is a named pipe, not a regular file; only regular files are read",
    "part-file-named-pipe": "A part file of the {table} dataset is a named pipe, not a regular file; only regular "
                            "files are read",
    "part-file-folder": "A part file of the {table} dataset is a folder, not a regular file; only regular files are "
                        "read",
    # One part file of rows and PART_FILES_PAST_THE_BOUND - 1 of no row group (a writer closed
    # without rows), counted as part files all the same.
    "part-files-past-the-bound": "The {table} dataset holds 1001 part files; at most 1000 are allowed",
    # A footer of key-value metadata one byte past the bound, refused from the file's last
    # eight bytes before the footer is read.
    "footer-past-the-bound": "The {table} dataset has a footer of 16777217 bytes; at most 16777216 are allowed",
    # A part file beside a sound one whose name is not UTF-8 (bytes of no text, or a name in
    # Latin-1): no reader can name it to the library or the engine. The name is shown escaped,
    # each byte that is no text as the escape of the surrogate the listing holds it by.
    "part-file-named-not-utf8": "The {table} dataset has a part file whose name is not UTF-8 text: "
                                "'part-\\udcff\\udcfe.parquet'",
    "part-file-named-in-latin-1": "The {table} dataset has a part file whose name is not UTF-8 text: "
                                  "'caf\\udce9.parquet'",
}
# The names of the part files of those cases, as the bytes a folder's listing gives.
UNDECODABLE_NAMES = {"part-file-named-not-utf8": b"part-\xff\xfe.parquet",
                     "part-file-named-in-latin-1": b"caf\xe9.parquet"}
# The bounds on the part files and on a footer's bytes (the packages' MAX_PARQUET_FILES and
# MAX_PARQUET_FOOTER_BYTES) and the cases one past them.
MAX_PART_FILES = 1_000
PART_FILES_PAST_THE_BOUND = MAX_PART_FILES + 1
MAX_FOOTER_BYTES = 16 * 1024 ** 2
OUTSIDE_ROWS = 300
LINKING_OUTSIDE = {"part-file-linking-outside", "upload-linking-outside"}
# The cases of an upload or a part file that is no regular file (the test module
# irregular_files makes it); a reader of one must not wait on it.
IRREGULAR_PARTS = {"upload-named-pipe": (None, "named pipe"), "part-file-named-pipe": ("part-1.parquet", "named pipe"),
                   "part-file-folder": ("part-1.parquet", "folder")}
# Two part files, each sound alone, whose schemas disagree (`DISAGREEING_PARTS`): an engine reads
# the dataset by one file's schema and fails on the other mid-job.
DISAGREEING: Dict[str, str] = {
    "parts-of-text-and-int64-ids":
        "The {table} dataset's part files disagree on the column '{id}': string in the first, int64 in another",
    "parts-of-int64-and-text-ids":
        "The {table} dataset's part files disagree on the column '{id}': int64 in the first, string in another",
    "parts-of-int32-and-int64-ids":
        "The {table} dataset's part files disagree on the column '{id}': int32 in the first, int64 in another",
    "parts-of-nested-types-that-differ":
        "The {table} dataset's part files disagree on the column 'extra': struct<a: list<item: int64>> in the "
        "first, struct<a: list<item: string>> in another",
    "parts-of-other-columns":
        "The {table} dataset's part files disagree on the column 'extra': missing in the first, string in another",
    "third-part-of-int64-ids":
        "The {table} dataset's part files disagree on the column '{id}': string in the first, int64 in another",
}
HOSTILE_PARQUET.update(DISAGREEING)
# The types of each part file of a case of DISAGREEING: (the id column's in each part), or
# (a third column's, nested, in each part, the id column text in both), or (a third column's,
# None where the part has none).
DISAGREEING_PARTS = {
    "parts-of-text-and-int64-ids": (pa.string(), pa.int64()),
    "parts-of-int64-and-text-ids": (pa.int64(), pa.string()),
    "parts-of-int32-and-int64-ids": (pa.int32(), pa.int64()),
    "parts-of-nested-types-that-differ": (pa.struct([("a", pa.list_(pa.int64()))]),
                                          pa.struct([("a", pa.list_(pa.string()))])),
    # The second part file has a column the first has not.
    "parts-of-other-columns": (None, pa.string()),
    # Three part files, the first two alike: the third is compared with the first as well.
    "third-part-of-int64-ids": (pa.string(), pa.string(), pa.int64()),
}
NESTED_PARTS = {"parts-of-nested-types-that-differ"}
OTHER_COLUMNS = {"parts-of-other-columns"}
# The cases whose dataset is a folder of several part files.
SEVERAL_FILES = {"rows-past-the-bound-in-two-files": 2, "part-file-linking-outside": 2,
                 "part-files-past-the-bound": PART_FILES_PAST_THE_BOUND,
                 **{case: len(DISAGREEING_PARTS[case]) for case in DISAGREEING}}
ROWS_OF_EACH_PART = 30_000_000


def id_column(columns: Sequence[str]) -> str:
    """The column whose type the part files of a case of DISAGREEING disagree on: the matching
    id where the dataset has one, else its first column."""
    return "matching_id" if "matching_id" in columns else columns[0]


def expected_error(case: str, table: str, columns: Sequence[str]) -> str:
    first, second = columns
    return HOSTILE_PARQUET[case].format(table=table, first=first, second=second, Second=second.upper(),
                                        id=id_column(columns))


def _disagreeing_parts(case: str, columns: Sequence[str]) -> List[pa.Table]:
    """The part files of a case of DISAGREEING, three rows each."""
    ids = id_column(columns)
    parts = []
    for part, kind in enumerate(DISAGREEING_PARTS[case]):
        table = {}
        for column in columns:
            values = [f"{column[0]}{part}{n}" for n in range(3)]
            if column == ids and case not in NESTED_PARTS | OTHER_COLUMNS:
                values = [part * 10 + n for n in range(3)] if pa.types.is_integer(kind) else values
                table[column] = pa.array(values, kind)
            else:
                table[column] = pa.array(values, pa.string())
        if case in NESTED_PARTS:
            numbers = pa.types.is_integer(kind.field(0).type.value_type)
            table["extra"] = pa.array([{"a": [n if numbers else f"{n}"]} for n in range(3)], kind)
        if case in OTHER_COLUMNS and kind is not None:
            table["extra"] = pa.array(["x"] * 3, kind)
        parts.append(pa.table(table))
    return parts


def _strings(values) -> pa.Array:
    """A text array holding the bytes given as they are, UTF-8 or not."""
    raw = pa.array(values, pa.binary())
    return pa.Array.from_buffers(pa.string(), len(raw), raw.buffers())


def _table(case: str, first: str, second: str) -> pa.Table:
    ids = pa.array(["m1", "m2", "m3"])
    if case == "nul-in-type":
        return pa.table({first: ids, second: ["shoes", "sh\0oes", "hats"]})
    if case == "not-utf8":
        return pa.table({first: _strings([b"m1", b"caf\xe9", b"m3"]), second: ["shoes"] * 3})
    if case == "struct":
        return pa.table({first: ids, second: pa.array([{"a": 0, "b": "x"}] * 3)})
    if case == "map":
        return pa.table({first: ids, second: pa.array([[("shoes", "hats")]] * 3, pa.map_(pa.string(), pa.string()))})
    if case == "list":
        return pa.table({first: ids, second: pa.array([["shoes", "hats"]] * 3)})
    if case == "binary":
        return pa.table({first: pa.array([b"m1", b"m2", b"m3"]), second: ["shoes"] * 3})
    if case == "id-of-a-million-characters":
        return pa.table({first: ["m1", "m" * LONG_ID, "m3"], second: ["shoes"] * 3})
    if case == "long-type-names":
        return pa.table({first: ids, second: [f"{n}" + "t" * LONG_TYPE for n in range(3)]})
    if case == "duplicate-column":
        return pa.Table.from_arrays([ids, pa.array(["shoes"] * 3), pa.array(["hats"] * 3)], [first, second, second])
    if case == "duplicate-column-by-case":
        return pa.Table.from_arrays([ids, pa.array(["shoes"] * 3), pa.array(["hats"] * 3)],
                                    [first, second, second.upper()])
    if case.startswith("footer-"):
        return pa.table({first: [f"m{n}" for n in range(1000)], second: ["shoes", "hats"] * 500})
    if case in ("one-row-groups", "pages-past-the-bound"):
        rows = 1001 if case == "one-row-groups" else 2002
        return pa.table({first: [f"m{n}" for n in range(rows)], second: ["shoes"] * rows})
    if case == "dictionary-past-the-bound":
        # Three rows of a dictionary one entry past the bound (a writer's dictionary holds the
        # values it writes: this one holds 65,534 it never uses).
        entries = pa.array([f"t{n}" for n in range(65_537)])
        return pa.table({first: ids, second: pa.DictionaryArray.from_arrays(pa.array([0, 1, 2], pa.int32()), entries)})
    return pa.table({first: ids, second: ["shoes", "hats", "shoes"]})


# --- the footer, rewritten -----------------------------------------------------------------------
# A Parquet footer is a Thrift struct in the compact protocol. It is read here into nested lists
# ([field id, type, value] per field; a list as ("list", element type, items)) and written back
# byte for byte, so that one field (a count of rows) can be set to what the file does not hold.

def _unzigzag(value: int) -> int:
    return (value >> 1) ^ -(value & 1)


def _zigzag(value: int) -> int:
    return ((value << 1) ^ (value >> 63)) & ((1 << 64) - 1)


def _read_value(data: bytes, at: int, kind: int):
    if kind in (1, 2):
        return kind == 1, at
    if kind == 3:
        return struct.unpack_from("b", data, at)[0], at + 1
    if kind in (4, 5, 6):
        value, at = _read_varint(data, at)
        return _unzigzag(value), at
    if kind == 7:
        return struct.unpack_from("<d", data, at)[0], at + 8
    if kind == 8:
        length, at = _read_varint(data, at)
        return bytes(data[at:at + length]), at + length
    if kind in (9, 10):
        head = data[at]
        count, element = head >> 4, head & 0x0F
        at += 1
        if count == 15:
            count, at = _read_varint(data, at)
        items = []
        for _ in range(count):
            if element in (1, 2):
                items.append(data[at] == 1)
                at += 1
            else:
                item, at = _read_value(data, at, element)
                items.append(item)
        return ("list", element, items), at
    if kind == 12:
        return _read_struct(data, at)
    raise ValueError(f"no Thrift type {kind} in a footer")


def _read_struct(data: bytes, at: int = 0):
    fields, last = [], 0
    while True:
        head = data[at]
        at += 1
        if head == 0:
            return fields, at
        kind, delta = head & 0x0F, head >> 4
        if delta:
            ident = last + delta
        else:
            ident, at = _read_varint(data, at)
            ident = _unzigzag(ident)
        value, at = _read_value(data, at, kind)
        fields.append([ident, kind, value])
        last = ident


def _written_value(kind: int, value) -> bytes:
    if kind in (1, 2):
        return b""
    if kind == 3:
        return struct.pack("b", value)
    if kind in (4, 5, 6):
        return _write_varint(_zigzag(value))
    if kind == 7:
        return struct.pack("<d", value)
    if kind == 8:
        return _write_varint(len(value)) + value
    if kind in (9, 10):
        _, element, items = value
        head = bytes([(len(items) << 4) | element]) if len(items) < 15 else bytes([0xF0 | element]) + _write_varint(
            len(items))
        return head + b"".join(bytes([1 if item else 2]) if element in (1, 2) else _written_value(element, item)
                               for item in items)
    return _written_struct(value)


def _written_struct(fields) -> bytes:
    out, last = bytearray(), 0
    for ident, kind, value in fields:
        if kind in (1, 2):
            kind = 1 if value else 2
        if 0 < ident - last <= 15:
            out.append(((ident - last) << 4) | kind)
        else:
            out += bytes([kind]) + _write_varint(_zigzag(ident))
        out += _written_value(kind, value)
        last = ident
    out.append(0)
    return bytes(out)


def footer_field(fields, ident: int) -> List:
    """The field `ident` ([id, type, value]) of a struct read by `rewritten_footer`."""
    return next(field for field in fields if field[0] == ident)


def rewritten_footer(data: bytes, edit: Callable) -> bytes:
    """The Parquet file `data` with its footer read, changed in place by `edit` and written
    back (its length after it)."""
    length = struct.unpack("<I", data[-8:-4])[0]
    footer, _ = _read_struct(data[-8 - length:-8])
    edit(footer)
    written = _written_struct(footer)
    return data[:-8 - length] + written + struct.pack("<I", len(written)) + b"PAR1"


def stating_rows(rows: int) -> Callable:
    """An edit of a footer that states `rows` rows: the file's, each row group's and each column
    chunk's values (file field 3; row group fields 1, the chunks, and 3; chunk field 3, its
    metadata, field 5)."""
    def edit(footer):
        footer_field(footer, 3)[2] = rows
        for group in footer_field(footer, 4)[2][2]:
            footer_field(group, 3)[2] = rows
            for chunk in footer_field(group, 1)[2][2]:
                footer_field(footer_field(chunk, 3)[2], 5)[2] = rows
    return edit


@functools.lru_cache(maxsize=None)
def _many_rows(first: str, second: str) -> bytes:
    """One row repeated ROWS_PAST_BOUND times, as a dictionary of one value: a few hundred
    kilobytes on disk, written once a process (it takes seconds)."""
    indices = pa.array(np.zeros(ROWS_PAST_BOUND, dtype=np.int8))
    table = pa.table({first: pa.DictionaryArray.from_arrays(indices, pa.array(["m1"])),
                      second: pa.DictionaryArray.from_arrays(indices, pa.array(["shoes"]))})
    sink = pa.BufferOutputStream()
    pq.write_table(table, sink, row_group_size=ROWS_PAST_BOUND, compression="zstd", write_statistics=False)
    return sink.getvalue().to_pybytes()


def write_hostile_parquet(case: str, path: Path, columns: Sequence[str],
                          well_formed: Optional[Dict[str, Sequence[str]]] = None) -> Path:
    """Writes the Parquet file of `case` (a key of HOSTILE_PARQUET) with the two text columns
    `columns` at `path` (a folder of part files for a case of SEVERAL_FILES), and returns
    `path`. `well_formed` adds text columns of three values each, without fault, to the cases
    of a table of three rows (those of a fault in a value or a column)."""
    first, second = columns
    path.parent.mkdir(parents=True, exist_ok=True)
    if case in DISAGREEING:
        # A folder of part files under the file's name, as an engine writes one.
        path.mkdir()
        for part, table in enumerate(_disagreeing_parts(case, columns)):
            for name, values in (well_formed or {}).items():
                table = table.append_column(name, pa.array(list(values), pa.string()))
            pq.write_table(table, path / f"part-{part}.parquet", compression="zstd")
        return path
    if case == "rows-past-the-bound":
        path.write_bytes(_many_rows(first, second))
        return path
    if case == "not-parquet":
        path.write_bytes(b"m1,shoes\nm2,hats\n")
        return path
    if case in LINKING_OUTSIDE:
        return _linking_outside(case, path, columns)
    if case in UNDECODABLE_NAMES:
        # A sound part file first in name order, then the one of a name that is no text.
        path.mkdir()
        pq.write_table(_table("sound", first, second), path / "a-part-0.parquet")
        # Written under a name of text, then renamed: the library takes no other name either.
        pq.write_table(_table("sound", first, second), path / "b-part-1.parquet")
        os.rename(os.fsencode(path / "b-part-1.parquet"), os.fsencode(path) + b"/" + UNDECODABLE_NAMES[case])
        return path
    if case in IRREGULAR_PARTS:
        part, kind = IRREGULAR_PARTS[case]
        if part is None:
            return make_irregular(kind, path)
        path.mkdir()
        pq.write_table(pa.table({first: ["a1"], second: ["b1"]}), path / "part-0.parquet")
        make_irregular(kind, path / part)
        return path
    if case == "part-files-past-the-bound":
        return write_part_files(path, columns, PART_FILES_PAST_THE_BOUND)
    if case == "footer-past-the-bound":
        return write_footer_of(path, columns, MAX_FOOTER_BYTES + 1)
    options = {"one-row-groups": {"row_group_size": 1},
               "pages-past-the-bound": {"data_page_size": 1, "write_batch_size": 1}}.get(case, {})
    table = _table(case, first, second)
    for name, values in (well_formed or {}).items():
        table = table.append_column(name, pa.array(list(values), pa.string()))
    pq.write_table(table, path, compression="zstd", **options)
    data = path.read_bytes()
    if case in SEVERAL_FILES:
        # The dataset is a folder of part files under the file's name, as an engine writes one.
        path.unlink()
        path.mkdir()
        for part in range(SEVERAL_FILES[case]):
            (path / f"part-{part}.parquet").write_bytes(rewritten_footer(data, stating_rows(ROWS_OF_EACH_PART)))
    elif case == "column-name-not-utf8":
        def named(footer):
            footer_field(footer_field(footer, 2)[2][2][1], 4)[2] = b"\xffid"
        path.write_bytes(rewritten_footer(data, named))
    elif case == "footer-understates-rows":
        path.write_bytes(rewritten_footer(data, stating_rows(3)))
    elif case == "footer-overstates-rows":
        path.write_bytes(rewritten_footer(data, stating_rows(5000)))
    elif case == "corrupt-footer":
        # The footer's length and magic kept, the footer itself overwritten.
        path.write_bytes(data[:-64] + b"\xff" * 56 + data[-8:])
    elif case == "truncated":
        path.write_bytes(data[:len(data) // 2])
    return path


# A third column no reader names, which a node that digests every column reads all the same: its
# page's compressed bytes damaged, or its footer stating fewer values than its pages hold. The
# two named columns are sound (three rows).
UNREAD_COLUMN_CASES: Dict[str, str] = {
    "corrupt-page-in-an-unread-column": "The {table} dataset cannot be read as a Parquet file",
    "unread-column-states-fewer-values": "The {table} dataset holds 3 values in a column where its footer states 2",
}
UNREAD_COLUMN = "extra"
# The cases found only by reading the column through (its page headers are sound): a check of
# the named columns admits them.
FOUND_AS_READ = {"corrupt-page-in-an-unread-column"}


def write_unread_column_case(case: str, path: Path, columns: Sequence[str]) -> Path:
    """Writes the Parquet file of `case` (a key of UNREAD_COLUMN_CASES): the two text columns
    `columns` and UNREAD_COLUMN, whose fault the case holds, at `path`; returns `path`."""
    first, second = columns
    path.parent.mkdir(parents=True, exist_ok=True)
    table = pa.table({first: ["u1", "u2", "u3"], second: ["m1", "m2", "m3"], UNREAD_COLUMN: ["abc" * 150] * 3})
    pq.write_table(table, path, compression="zstd", use_dictionary=[first, second])
    data = path.read_bytes()
    if case == "corrupt-page-in-an-unread-column":
        chunk = pq.read_metadata(path).row_group(0).column(2)
        end = chunk.data_page_offset + chunk.total_compressed_size
        # The last bytes of the page's compressed stream (its header and length kept).
        damaged = bytearray(data)
        for at in range(end - 6, end):
            damaged[at] ^= 0x5A
        path.write_bytes(bytes(damaged))
    else:
        def fewer(footer):
            chunk = footer_field(footer_field(footer, 4)[2][2][0], 1)[2][2][2]
            footer_field(footer_field(chunk, 3)[2], 5)[2] = 2
        path.write_bytes(rewritten_footer(data, fewer))
    return path


def _linking_outside(case: str, path: Path, columns: Sequence[str]) -> Path:
    """The upload of a case of LINKING_OUTSIDE at `path`: a link (to a sound file of
    OUTSIDE_ROWS rows beside the upload's folder, outside the upload) as a part file beside a
    sound one, or as the upload itself."""
    first, second = columns
    outside = path.parent.parent / f"{path.parent.name}-outside.parquet"
    pq.write_table(pa.table({first: [f"o{n}" for n in range(OUTSIDE_ROWS)], second: ["shoes"] * OUTSIDE_ROWS}),
                   outside)
    if case == "upload-linking-outside":
        path.symlink_to(outside.resolve())
        return path
    path.mkdir()
    pq.write_table(_table("sound", first, second), path / "part-0.parquet")
    (path / "part-1.parquet").symlink_to(outside.resolve())
    return path


def write_part_files(path: Path, columns: Sequence[str], files: int) -> Path:
    """A folder at `path` of `files` part files: the first of three sound rows, every other of no
    row group (the schema alone, as a writer closed without rows leaves it)."""
    first, second = columns
    path.mkdir(parents=True)
    pq.write_table(_table("sound", first, second), path / "part-00000.parquet")
    sink = pa.BufferOutputStream()
    pq.ParquetWriter(sink, pa.schema([(first, pa.string()), (second, pa.string())])).close()
    empty = sink.getvalue().to_pybytes()
    assert pq.ParquetFile(pa.BufferReader(empty)).metadata.num_row_groups == 0
    for part in range(1, files):
        (path / f"part-{part:05d}.parquet").write_bytes(empty)
    return path


def write_footer_of(path: Path, columns: Sequence[str], size: int) -> Path:
    """A Parquet file at `path` of three sound rows whose footer takes exactly `size` bytes, padded
    by a key-value entry of the file's metadata (the Arrow schema left out of the footer, so
    that the padding is written once)."""
    first, second = columns
    path.parent.mkdir(parents=True, exist_ok=True)
    table = _table("sound", first, second)
    padding = 0
    for _ in range(4):
        with pq.ParquetWriter(path, table.schema, store_schema=False) as writer:
            writer.write_table(table)
            writer.add_key_value_metadata({"padding": "p" * padding})
        with path.open("rb") as written:
            written.seek(-8, 2)
            data = written.read()
        footer = int.from_bytes(data[-8:-4], "little")
        if footer == size:
            return path
        padding += size - footer
    raise AssertionError(f"a footer of {footer} bytes where {size} were asked for")

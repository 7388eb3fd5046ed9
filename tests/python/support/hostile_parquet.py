"""Hostile Parquet uploads, written once and run through every node that reads a participant's
Parquet table: each is a table of two text columns (an id and a type, or a user id and a
matching id) holding one fault a CSV table of the same rows would be refused for, or past the
bounds on the rows a table may hold, or no Parquet a reader can read. Every file is small on
disk and quick to write, the one of 10^8 rows included (a few hundred kilobytes).

`HOSTILE_PARQUET` maps each case to its safe error, "{table}" standing for the dataset's name
and "{first}", "{second}" for the two columns; `write_hostile_parquet` writes the case's file."""
import functools
from pathlib import Path
from typing import Dict, Optional, Sequence

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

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
}


def expected_error(case: str, table: str, columns: Sequence[str]) -> str:
    first, second = columns
    return HOSTILE_PARQUET[case].format(table=table, first=first, second=second, Second=second.upper())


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
    return pa.table({first: ids, second: ["shoes", "hats", "shoes"]})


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
    `columns` at `path`, and returns `path`. `well_formed` adds text columns of three values
    each, without fault, to the cases of a table of three rows (those of a fault in a value or
    a column)."""
    first, second = columns
    path.parent.mkdir(parents=True, exist_ok=True)
    if case == "rows-past-the-bound":
        path.write_bytes(_many_rows(first, second))
        return path
    if case == "not-parquet":
        path.write_bytes(b"m1,shoes\nm2,hats\n")
        return path
    table = _table(case, first, second)
    for name, values in (well_formed or {}).items():
        table = table.append_column(name, pa.array(list(values), pa.string()))
    pq.write_table(table, path, compression="zstd")
    data = path.read_bytes()
    if case == "corrupt-footer":
        # The footer's length and magic kept, the footer itself overwritten.
        path.write_bytes(data[:-64] + b"\xff" * 56 + data[-8:])
    elif case == "truncated":
        path.write_bytes(data[:len(data) // 2])
    return path

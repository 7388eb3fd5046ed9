"""The digest of the publisher's data that the Spark lineages key every draw by
(`privacy.spark_data_digest`): it must move with any value of any column of every dataset
kind, or a refresh that changes a value and keeps the number of rows would reuse every
draw; and it must tell the same rows apart from other rows exactly as the Python digest of
the SQLite lineages does (order free, duplicates counted, parts adding up to the whole).
The module is taken from the shipped archives."""
import importlib
import math
import struct

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from sandbox import ARCHIVES, imported_package

ARCHIVE_OF = {
    "media_insights_v5": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz",
    "ab_v7": ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz",
}
# Each dataset kind as the ingestion nodes store it: texts, and doubles for embedding values.
DATASETS = {
    "matching": (["user_id", "matching_id"], [("u1", "m1"), ("u2", "m2"), ("u3", "m3")]),
    "segments": (["user_id", "segment"], [("u1", "sport"), ("u2", "news"), ("u1", "news")]),
    "demographics": (["user_id", "age", "gender"], [("u1", "18-24", "f"), ("u2", "25-34", "m"), ("u3", None, "f")]),
    "embeddings": (["user_id", "scope", "e0", "e1", "e2"],
                   [("u1", "s1", 0.5, 1.0, -2.0), ("u2", "s1", 0.25, 0.0, 3.0), ("u1", "s2", 0.75, 2.0, 1.0)]),
    "audiences": (["matching_id", "audience_type"], [("m1", "shoes"), ("m2", "hats"), ("m2", "shoes")]),
}


@pytest.fixture(scope="module", params=sorted(ARCHIVE_OF))
def privacy(request, tmp_path_factory):
    with imported_package(ARCHIVE_OF[request.param], tmp_path_factory.mktemp("pkg")):
        yield importlib.import_module("kx_media_dcr.privacy")


def _frame(spark, columns, rows):
    schema = ", ".join(f"`{c}` {'double' if c.startswith('e') and c[1:].isdigit() else 'string'}" for c in columns)
    return spark.createDataFrame(rows, schema)


def _changed(value):
    if value is None:
        return "x"
    return value + 1.5 if isinstance(value, float) else value + "x"


def _cases():
    for dataset, (columns, _) in sorted(DATASETS.items()):
        for index, column in enumerate(columns):
            yield pytest.param(dataset, index, id=f"{dataset}-{column}")


@pytest.mark.parametrize("dataset, column", list(_cases()))
def test_a_value_changed_in_any_column_moves_the_digest(privacy, spark, dataset, column):
    columns, rows = DATASETS[dataset]
    before = privacy.spark_data_digest(_frame(spark, columns, rows))
    row = list(rows[-1])
    row[column] = _changed(row[column])
    after = privacy.spark_data_digest(_frame(spark, columns, rows[:-1] + [tuple(row)]))
    assert after.rows == before.rows == len(rows)
    assert after != before
    # A value made missing moves it too.
    if columns[column] not in ("user_id", "matching_id"):
        row = list(rows[0])
        row[column] = None if row[column] is not None else _changed(row[column])
        assert privacy.spark_data_digest(_frame(spark, columns, [tuple(row)] + rows[1:])) != before


# Rows of the same values but one missing in another place: the engine's hash passes over a
# missing value, so the digest must mark where one was, among numbers as among texts.
MOVED_GAPS = {
    "embeddings": [("u1", "s1", None, 1.0, 2.0), ("u1", "s1", 1.0, None, 2.0), ("u1", "s1", 1.0, 2.0, None)],
    "demographics": [("u3", None, "f"), ("u3", "f", None)],
}


@pytest.mark.parametrize("dataset", sorted(MOVED_GAPS))
def test_a_missing_value_moved_to_another_column_moves_the_digest(privacy, spark, dataset):
    columns, rows = DATASETS[dataset]
    digests = {privacy.spark_data_digest(_frame(spark, columns, rows[:1] + [row])) for row in MOVED_GAPS[dataset]}
    assert len(digests) == len(MOVED_GAPS[dataset])


def _variants(columns, rows):
    """Named versions of a dataset: some hold the same rows, others other rows."""
    swapped = [tuple(r[1] if i == 0 else r[0] if i == 1 else v for i, v in enumerate(r)) for r in rows]
    return {
        "same": rows,
        "reordered": list(reversed(rows)),
        "row duplicated": rows + [rows[0]],
        "row dropped": rows[1:],
        "two first values swapped": swapped,
        "empty": [],
    }


@pytest.mark.parametrize("dataset", sorted(DATASETS))
def test_the_spark_digest_tells_rows_apart_as_the_python_digest_does(privacy, spark, dataset):
    columns, rows = DATASETS[dataset]
    spark_digests, python_digests = {}, {}
    for name, variant in _variants(columns, rows).items():
        spark_digests[name] = privacy.spark_data_digest(_frame(spark, columns, variant))
        python_digests[name] = privacy.frame_digest(pd.DataFrame(variant, columns=columns, dtype=object))
        assert spark_digests[name].rows == python_digests[name].rows == len(variant), name
    names = sorted(spark_digests)
    for a in names:
        for b in names:
            assert (spark_digests[a] == spark_digests[b]) == (python_digests[a] == python_digests[b]), (a, b)
    assert spark_digests["same"] == spark_digests["reordered"]
    assert len({spark_digests[n] for n in names if n != "reordered"}) == len(names) - 1
    # The digests of parts add up to the digest of the whole, as the Python digest's do.
    parts = privacy.spark_data_digest(_frame(spark, columns, rows[:1])) + \
        privacy.spark_data_digest(_frame(spark, columns, rows[1:]))
    assert parts == spark_digests["same"]
    assert privacy.spark_data_digest(_frame(spark, columns, [])) == privacy.DataDigest()


# An independent reading of the row hash: Spark's xxhash64 is the 64-bit xxHash, each column's
# hash seeded by the one before (42 for the first). A text is hashed as its UTF-8 bytes, an
# integer as its decimal text, a double as its 8 and a float as its 4 stored bytes (-0.0 as
# 0.0, every NaN as the canonical one) followed by nothing, a missing value as the mark's text.
_M64 = (1 << 64) - 1
_P1, _P2, _P3, _P4, _P5 = (11400714785074694791, 14029467366897019727, 1609587929392839161,
                           9650029242287828579, 2870177450012600261)


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & _M64


def _lane(acc, lane):
    return _rotl((acc + lane * _P2) & _M64, 31) * _P1 & _M64


def _xxh64(data: bytes, seed: int) -> int:
    n, i = len(data), 0
    if n >= 32:
        v = [(seed + _P1 + _P2) & _M64, (seed + _P2) & _M64, seed, (seed - _P1) & _M64]
        while i + 32 <= n:
            v = [_lane(v[j], struct.unpack_from("<Q", data, i + 8 * j)[0]) for j in range(4)]
            i += 32
        h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & _M64
        for x in v:
            h = ((h ^ _lane(0, x)) * _P1 + _P4) & _M64
    else:
        h = (seed + _P5) & _M64
    h = (h + n) & _M64
    while i + 8 <= n:
        h = (_rotl(h ^ _lane(0, struct.unpack_from("<Q", data, i)[0]), 27) * _P1 + _P4) & _M64
        i += 8
    if i + 4 <= n:
        h = (_rotl(h ^ (struct.unpack_from("<I", data, i)[0] * _P1 & _M64), 23) * _P2 + _P3) & _M64
        i += 4
    for byte in data[i:]:
        h = _rotl(h ^ (byte * _P5 & _M64), 11) * _P1 & _M64
    h ^= h >> 33
    h = h * _P2 & _M64
    h ^= h >> 29
    h = h * _P3 & _M64
    return h ^ (h >> 32)


def _stored(value, kind: str) -> bytes:
    if value is None:
        return b"\0null"
    if kind not in ("double", "float"):
        return str(value).encode()
    value = 0.0 if value == 0 else math.nan if math.isnan(value) else value
    return struct.pack("<d" if kind == "double" else "<f", value)


def _expected_digest(rows, kinds) -> tuple:
    total = 0
    for row in rows:
        h = 42
        for value, kind in zip(row, kinds):
            h = _xxh64(_stored(value, kind), h)
        total += h
    return total & _M64, len(rows)


def test_the_digest_hashes_each_number_as_it_is_stored(privacy, spark):
    kinds = ["string", "bigint", "double", "double", "float"]
    rows = [("u1 has an id longer than one stripe of the hash's input", 7, 0.1, -0.0, 0.1),
            ("u2", None, None, math.inf, -0.0), ("u3", -12, math.nan, 5e-324, None),
            ("", 2**62, -1.5e300, 1.0, math.nan)]
    frame = spark.createDataFrame(rows, ", ".join(f"c{i} {kind}" for i, kind in enumerate(kinds)))
    digest = privacy.spark_data_digest(frame)
    assert (digest.total, digest.rows) == _expected_digest(rows, kinds)


def _stored_frame(spark, path, values: np.ndarray, extra=None):
    """A Parquet table of one double column holding exactly `values` (bits as given), read by Spark."""
    columns = {"user_id": pa.array([f"u{i}" for i in range(len(values))]), "e0": pa.array(values)}
    columns.update(extra or {})
    pq.write_table(pa.table(columns), path)
    return spark.read.parquet(str(path))


def test_one_form_for_negative_zero_and_for_nan_and_any_other_change_moves_it(privacy, spark, tmp_path):
    bits = lambda *words: np.array(words, dtype=np.uint64).view(np.float64)
    canonical = privacy.spark_data_digest(_stored_frame(spark, tmp_path / "a.parquet",
                                                        bits(0x0, 0x7FF8000000000000, 0x3FF0000000000000)))
    # -0.0, and NaNs of other signs and payloads, are the same values.
    same = privacy.spark_data_digest(_stored_frame(spark, tmp_path / "b.parquet",
                                                   bits(0x8000000000000000, 0xFFF8000000000001, 0x3FF0000000000000)))
    assert same == canonical
    # One bit of a value's last place, or a NaN for 0.0, is another table.
    for name, words in {"one place": (0x0, 0x7FF8000000000000, 0x3FF0000000000001),
                        "nan for zero": (0x7FF8000000000000, 0x7FF8000000000000, 0x3FF0000000000000)}.items():
        moved = privacy.spark_data_digest(_stored_frame(spark, tmp_path / f"{name}.parquet", bits(*words)))
        assert moved != canonical, name
    # A column named as the mark of a missing value is digested like any other.
    marked = [privacy.spark_data_digest(_stored_frame(spark, tmp_path / f"m{v}.parquet", bits(0x0, 0x0, 0x0),
                                                      {"_digest_null_text": pa.array([v, "b", None])}))
              for v in ("a", "c")]
    assert marked[0] != marked[1]

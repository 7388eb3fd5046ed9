"""The digest of the publisher's data that the Spark lineages key every draw by
(`privacy.spark_data_digest`): it must move with any value of any column of every dataset
kind, or a refresh that changes a value and keeps the number of rows would reuse every
draw; and it must tell the same rows apart from other rows exactly as the Python digest of
the SQLite lineages does (order free, duplicates counted, parts adding up to the whole).
The module is taken from the shipped archives."""
import importlib

import pandas as pd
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

"""The Spark lineages read a plain embeddings table (no quote, every value a number Arrow
parses, empty, NaN or an infinity) with Arrow in bulk, and anything else with Spark: both
readings store the same rows, types, values (to the bit) and report, for every text either may
meet. Each case below is ingested twice, once as the node does and once by Spark alone."""
import importlib
import json
import math
import shutil

import pyarrow.parquet as pq
import pytest

from sandbox import ARCHIVES, imported_package

# Texts every reading must agree on, one a value; each gets a row of its own, so a row holds
# the text at every value.
NUMBERS = ["0.5", "-0", "+2", "1.", ".5", "-.5e-3", "1e+5", "1E5", "00012", " 1", "1 ", "\t1", "1e400", "-1e400",
           "1e-400", "4.9e-324", "1.7976931348623157e308", "2.2250738585072012e-308",
           "0.1234567890123456789012345", "12345678901234567890123", "nan", "NaN", "-nan", "nan(1)", "inf", "+inf",
           "-Infinity", "INFINITY", "Inf", ""]
# Texts Arrow does not read as Spark does (or not at all): a table holding one is Spark's to read.
SPARKS_OWN = ["1d", "0x1p3", "\x0b1", "\f1", "1_0", "abc", " ", "\u00a01", "++1", "1e5.5", "\u0663"]
# Ids a row may carry: an empty or padding-only id is left out (and counted), any other is kept
# as it is, padding included.
IDS = ["u1", " u2 ", "", " ", "\t", "\u00e9t\u00e9", "\f"]
KEPT_IDS = 3


def _table(values, ids=("u1",), width=3, line_end="\n", bom=False):
    """A row per value and id, the value at each of its `width` places, every other row of no
    scope."""
    rows = []
    for n, value in enumerate(values):
        for user in ids:
            user = f"{user}{n}" if user.strip(" \t\f") else user
            rows.append(",".join([user, "all" if n % 2 else "", *[value] * width]))
    return ("\ufeff" if bom else "") + line_end.join(rows) + line_end


@pytest.fixture
def kx(tmp_path):
    with imported_package(ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz", tmp_path / "package"):
        yield lambda name: importlib.import_module(f"kx_media_dcr.{name}")


def _stored(folder):
    table = pq.read_table(folder / "embeddings.parquet")
    rows = sorted(table.to_pylist(), key=lambda row: (row["user_id"], row["scope"] or ""))
    # Doubles compared by their bits: -0.0 and 0.0 are told apart.
    return table.schema.types, [{k: (v.hex() if isinstance(v, float) else v) for k, v in row.items()} for row in rows]


def _both_readings(kx, spark, tmp_path, text):
    """(what the node stores, what Spark alone stores, whether the node read the table in bulk)."""
    ingest, utils = kx("ingest"), kx("utils")
    path = tmp_path / "embeddings.csv"
    path.write_bytes(text.encode())
    results = []
    for reading in ("node", "spark"):
        out, temp = tmp_path / reading, tmp_path / f"{reading}-temp"
        for folder in (out, temp):
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
        if reading == "node":
            ingest.ingest_embeddings(output_dir=str(out), csv_path=str(path), ss=spark, temp_dir=str(temp))
        else:
            names = ingest.embedding_names(len(ingest.first_row(str(path))) - 2)
            raw = ingest.spark_csv(spark, str(path), ingest._text_schema(["user_id", "scope", *names]))
            utils.write_embeddings(raw, names, str(temp), str(out), ingest.EMBEDDINGS)
        results.append((_stored(out), json.loads((out / "report.json").read_text())))
        assert {p.name for p in out.iterdir()} - {"timer_report.csv"} == {"embeddings.parquet", "report.json"}
    names = ingest.embedding_names(len(ingest.first_row(str(path))) - 2)
    probe = tmp_path / "probe"
    shutil.rmtree(probe, ignore_errors=True)
    (probe / "temp").mkdir(parents=True)
    bulk = ingest.plain_embeddings(str(path), names, str(probe / "temp"), str(probe), "probe.parquet") is not None
    return results[0], results[1], bulk


@pytest.mark.parametrize("case", [
    dict(values=NUMBERS, ids=IDS),
    dict(values=NUMBERS[:6], line_end="\r\n", bom=True),
    dict(values=NUMBERS[:4], width=1),
])
def test_a_plain_table_is_read_in_bulk_to_what_spark_stores(kx, spark, tmp_path, case):
    node, spark_alone, bulk = _both_readings(kx, spark, tmp_path, _table(**case))
    assert bulk
    assert node == spark_alone


def test_the_report_of_every_case(kx, spark, tmp_path):
    """11 texts of NaN or an infinity and one empty value, at 3 places of each row of a kept id."""
    node, _, _ = _both_readings(kx, spark, tmp_path, _table(NUMBERS, IDS))
    rows = len(NUMBERS) * KEPT_IDS
    assert node[1] == {"embeddings": {"num_ingested_rows": rows, "num_missing_values": KEPT_IDS * 3,
                                      "num_unreadable_values": 11 * KEPT_IDS * 3,
                                      "rows_with_empty_id": len(NUMBERS) * (len(IDS) - KEPT_IDS)}}


def test_pieces_and_row_groups_of_a_few_rows_store_the_same_table(kx, spark, tmp_path, monkeypatch):
    """Pieces of a few lines and row groups of a few rows (a line split across reads, blank
    lines alone in a piece) store what one piece does."""
    text = _table(NUMBERS, IDS).replace("\n", "\n\n", 5)
    whole = _both_readings(kx, spark, tmp_path, text)
    monkeypatch.setattr(kx("ingest"), "PIECE_BYTES", 37)
    monkeypatch.setattr(kx("ingest"), "ROW_GROUP_VALUES", 7)
    (tmp_path / "pieces").mkdir()
    pieces = _both_readings(kx, spark, tmp_path / "pieces", text)
    assert pieces[2] and pieces[0] == whole[0] == whole[1]
    # Each row group is written to a file of its own, beside the next; read in the order of
    # their names, the files hold the rows in the table's order.
    files = sorted((tmp_path / "pieces" / "node" / "embeddings.parquet").glob("*.parquet"))
    assert len(files) > 5
    stored = [user for path in files for user in pq.read_table(path, columns=["user_id"]).column("user_id").to_pylist()]
    assert stored == [line.split(",")[0] for line in text.splitlines() if line.split(",")[0].strip(" \t\f")]


@pytest.mark.parametrize("text", SPARKS_OWN + ['"1.5"', '"u1"'])
def test_a_table_of_any_other_text_is_read_by_spark(kx, spark, tmp_path, text):
    table = _table(NUMBERS[:3]) + (f"{text},all,1,2,3\n" if text == '"u1"' else f"v,all,1,{text},3\n")
    node, spark_alone, bulk = _both_readings(kx, spark, tmp_path, table)
    assert not bulk
    assert node == spark_alone
    assert not (tmp_path / "probe" / "temp" / "probe.parquet").exists()
    assert not (tmp_path / "probe" / "probe.parquet").exists()

"""Embeddings that are no embeddings (`hostile_embeddings`), run through every node that reads a
publisher's embeddings, over the committed archives and the rooms' own scripts.

- The data-lab statistics read the embeddings as Parquet (the archives of media insights v3,
  v4 and v5, AB media v7 and the data labs v13 and v15): a NaN or infinite value, a list of the
  wrong depth or of texts, a column of texts or of lists, and a missing list or value of the
  list form are each reported as one finding, which nulls the distributions; values below the
  least normal double, integers and a missing value of a column of one value are no finding.
  The rule is one function of the shared module (`parquet_check.embedding_fault`), which every
  archive's check is run against too, rows numbered across batches and part files.
- The ingestions read the embeddings as CSV (SQLite media insights v0 and v3, Spark media
  insights v4 and v5, AB media v0 and v7, the data labs v13 and v15, the lookalike revisions):
  a value that is no finite number is unreadable and an empty one missing, both stored as 0.0
  (the SQLite media insights store NaN, which their models read as 0.0) and counted in the
  report, and a value below the least normal double is stored to the bit."""
import json
import sqlite3
import sys
import tarfile
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest

from sandbox import ARCHIVES, REPO, imported_package, run_script  # noqa: I100 (puts the shared support on the path)
from hostile_embeddings import (FAULT_ROW, PARQUET_EMBEDDINGS, ROWS, csv_embeddings, parquet_finding,
                                write_parquet_embeddings)
from statistics_fixture import users_frame

DATA_LAB = REPO / "assets" / "data_lab"
API = {"kx_media_dcr_api.tar.gz": ARCHIVES / "data_lab" / "kx_media_dcr_api.tar.gz"}
# data-lab lineage -> (statistics script, archive, the mounts it needs besides)
STATISTICS = {
    "v3_archive": ("publisher_data_statistics_v3.py", ARCHIVES / "media_insights" / "kx_media_dcr_v3.tar.gz", {}),
    "v4_archive": ("publisher_data_statistics_v5.py", ARCHIVES / "media_insights" / "kx_media_dcr_v4.tar.gz", {}),
    "v5_archive": ("publisher_data_statistics_v5.py", ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz", {}),
    "ab_v7_archive": ("publisher_data_statistics_v11.py", ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz", {}),
    "dl_v13": ("publisher_data_statistics_v13.py", ARCHIVES / "data_lab" / "kx_media_dcr_v13.tar.gz", API),
    "dl_v15": ("publisher_data_statistics_v13.py", ARCHIVES / "data_lab" / "kx_media_dcr_v15.tar.gz", API),
}
# Every case through the statistics of the data lab the fault was found in; in the others a type
# fault, a value fault of each form and a case of no fault (they share the module with it).
END_TO_END = [("dl_v15", case) for case in sorted(PARQUET_EMBEDDINGS)] + [
    (lineage, case) for lineage in sorted(STATISTICS) if lineage != "dl_v15"
    for case in ("list-of-texts", "missing-value-in-a-list", "negative-infinity-in-a-column", "denormals-in-a-list")]


def _statistics(tmp_path: Path, lineage: str, embeddings: Path):
    script, archive, extra = STATISTICS[lineage]
    root = tmp_path / "node"
    users = tmp_path / "matching"
    users.mkdir(parents=True)
    users_frame().to_parquet(users / "dataset.parquet", index=False)
    config = {"dataset_users": {"path": f"{root}/input/matching/dataset.parquet"}, "dataset_segments": None,
              "dataset_demographics": None,
              "dataset_embeddings": {"path": f"{root}/input/embeddings/{embeddings.name}"}}
    return run_script(root, DATA_LAB / script, "publisher_data_statistics.py", archive,
                      {"matching": users, "embeddings": embeddings.parent, "datalab_config.json": json.dumps(config),
                       **extra})


@pytest.mark.parametrize("lineage", sorted(STATISTICS))
def test_the_shared_rule_of_every_data_lab_archive_names_each_fault(tmp_path, monkeypatch, lineage):
    """The check each archive ships gives each case's finding, and names the row of a fault
    across batches of one row and across part files."""
    _, archive, extra = STATISTICS[lineage]
    if extra:
        with tarfile.open(extra["kx_media_dcr_api.tar.gz"]) as platform:
            platform.extractall(tmp_path / "package", filter="data")
    with imported_package(archive, tmp_path / "package") as kx:
        check = kx.strict_input.embedding_fault
        found = {case: check(str(write_parquet_embeddings(case, tmp_path / case / "dataset.parquet")))
                 for case in PARQUET_EMBEDDINGS}
        assert found == {case: parquet_finding(case) for case in PARQUET_EMBEDDINGS}
        # Two part files, batches of one row: the NaN of the second file's third row is the dataset's seventh.
        parts = tmp_path / "parts"
        write_parquet_embeddings("denormals-in-a-list", parts / "part-0.parquet")
        write_parquet_embeddings("nan-in-a-list", parts / "part-1.parquet", users=[f"w{n}" for n in range(ROWS)])
        monkeypatch.setattr(sys.modules[check.__module__], "EMBEDDING_CHECK_VALUES", 1)
        assert check(str(parts)) == f"The embeddings dataset holds a NaN embedding value at row {ROWS + FAULT_ROW}"


@pytest.mark.parametrize("lineage,case", END_TO_END)
def test_the_data_lab_statistics_report_each_fault_as_a_finding(spark, tmp_path, lineage, case):
    embeddings = write_parquet_embeddings(case, tmp_path / "upload" / "dataset.parquet")
    result = _statistics(tmp_path / "run", lineage, embeddings)
    assert result.code == 0, result.stderr[-3000:]
    statistics = result.json("statistics.json")
    finding = parquet_finding(case)
    assert statistics["errors"] == ([finding] if finding else [])
    # Every user of the embeddings is counted, whatever their values hold.
    assert statistics["original_number_of_unique_users"]["embeddings"] == ROWS
    assert "Traceback" not in result.stderr


# --- CSV: the ingestions ---------------------------------------------------------------------------

MEDIA_CONFIG = json.dumps({"modelEvaluation": None, "enableDebugMode": False, "enableRetargeting": True,
                           "enableInsights": True, "enableLookalike": True, "hideAbsoluteValuesFromInsights": False,
                           "enableExclusionTargeting": False}, separators=(",", ":"))
MEDIA_V4_CONFIG = ('{"modelEvaluation":{"preScopeMerge":[],"postScopeMerge":[]},"enableDebugMode":false,'
                   '"enableRetargeting":true,"enableInsights":true,"enableLookalike":true,'
                   '"hideAbsoluteValuesFromInsights":false,"enableExclusionTargeting":true}')
AB_CONFIG = json.dumps({"enableRemarketing": False, "enableHideAbsoluteAudienceSizes": False,
                        "enableRuleBasedAudiences": True})
LOOKALIKE_CONFIG = json.dumps({"enableDebugMode": False, "modelEvaluation": {"preScopeMerge": [],
                                                                             "postScopeMerge": []}})
MI, AB, LAL = REPO / "assets" / "media_insights", REPO / "assets" / "ab_media", REPO / "assets" / "lookalike_media"
# lineage -> (script, its mount name, archive, mounts besides the embeddings, the stored form)
INGESTIONS = {
    "mi_v0": (MI / "ingest_embeddings.py", "ingest.py", ARCHIVES / "media_insights" / "kx_media_dcr_v0.tar.gz",
              {"lm_dcr_config.json": MEDIA_CONFIG}, "sqlite"),
    "mi_v3": (MI / "ingest_embeddings.py", "ingest.py", ARCHIVES / "media_insights" / "kx_media_dcr_v3.tar.gz",
              {"lm_dcr_config.json": MEDIA_CONFIG}, "sqlite"),
    "mi_v4": (MI / "ingest_embeddings_v4.py", "ingest.py", ARCHIVES / "media_insights" / "kx_media_dcr_v4.tar.gz",
              {"lm_dcr_config.json": MEDIA_V4_CONFIG}, "parquet"),
    "mi_v5": (MI / "ingest_embeddings_v4.py", "ingest.py", ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz",
              {"lm_dcr_config.json": MEDIA_V4_CONFIG}, "parquet"),
    "ab_v0": (AB / "family_v0" / "ingest_embeddings.py", "run.py", ARCHIVES / "ab_media" / "kx_media_dcr_v0.tar.gz",
              {"config.json": AB_CONFIG}, "parquet"),
    "ab_v7": (AB / "family_v7" / "ingest_embeddings.py", "run.py", ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz",
              {"config.json": AB_CONFIG}, "parquet"),
    "dl_v13": (AB / "family_v7" / "ingest_embeddings.py", "run.py",
               ARCHIVES / "data_lab" / "kx_media_dcr_v13.tar.gz", {"config.json": AB_CONFIG}, "parquet"),
    "dl_v15": (AB / "family_v7" / "ingest_embeddings.py", "run.py",
               ARCHIVES / "data_lab" / "kx_media_dcr_v15.tar.gz", {"config.json": AB_CONFIG}, "parquet"),
    **{f"lookalike_{revision}": (LAL / f"kx_{revision}" / "ingest_embeddings.py", "ingest.py",
                                 ARCHIVES / "lookalike_media" / f"kx_media_dcr-{revision}.tar.gz", {}, "sqlite")
       for revision in ("0.1.0", "0.2.0", "0.3.0")},
    **{f"lookalike_{revision}": (LAL / "configured" / "ingest_embeddings.py", "ingest.py",
                                 ARCHIVES / "lookalike_media" / f"kx_media_dcr-{revision}.tar.gz",
                                 {"lm_dcr_config.json": LOOKALIKE_CONFIG}, "sqlite")
       for revision in ("compute-v1", "compute-v3")},
}


def _stored_values(output: Path, form: str) -> dict:
    """{user: the values the models read} of an ingestion's output."""
    if form == "parquet":
        table = pq.read_table(output / "embeddings.parquet")
        return {row["user_id"]: row["embedding"] for row in table.to_pylist()}
    with sqlite3.connect(output / "embeddings.db") as db:
        rows = db.execute("SELECT user_id, vector FROM embeddings").fetchall()
    # A missing or unreadable value stored as NaN is read as 0.0 by every model.
    return {user: np.nan_to_num(np.frombuffer(vector, dtype="<f8"), nan=0.0).tolist() for user, vector in rows}


@pytest.mark.parametrize("lineage", sorted(INGESTIONS))
def test_every_ingestion_fills_and_counts_what_is_no_number_and_keeps_denormals(spark, tmp_path, monkeypatch,
                                                                              lineage):
    script, mount, archive, extra, form = INGESTIONS[lineage]
    if lineage.startswith("dl_"):
        # The data-lab package imports the platform's result models, which its rooms install.
        with tarfile.open(API["kx_media_dcr_api.tar.gz"]) as platform:
            platform.extractall(tmp_path / "api", filter="data")
        monkeypatch.syspath_prepend(str(tmp_path / "api"))
    table, stored, counts = csv_embeddings()
    if lineage.startswith("lookalike_0"):
        # The first lookalike revisions unpack their archive by its own name.
        extra = {**extra, archive.name: archive}
    result = run_script(tmp_path / "node", script, mount, archive, {"embeddings": table, **extra})
    assert result.code == 0, result.stderr[-3000:]
    values = _stored_values(result.output, form)
    # Compared by their bits: a denormal is kept as it is, -0.0 told from 0.0.
    assert {user: [v.hex() for v in row] for user, row in values.items()} == {
        user: [float(v).hex() for v in row] for user, row in stored.items()}
    report = json.loads((result.output / "report.json").read_text())["embeddings"]
    assert {key: report[key] for key in counts} == counts

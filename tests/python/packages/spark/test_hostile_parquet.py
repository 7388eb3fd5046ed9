"""Every node that reads a participant's Parquet table, run as the room runs it over the shipped
archive, refuses each hostile file of `hostile_parquet` with the safe error naming the fault and
the dataset, before any work and leaving nothing in its output: the audiences ingestion of the
Spark media insights (computes v4 and v5) and of AB media (its v0 archive, which renames what it
stores), the AB nodes that read the validated uploads themselves (v7: the overlap, the
attributes of the segments), and the data-lab
statistics over the publisher's datasets (the archives of media insights v3 and v5)."""
import json
import time
from pathlib import Path

import pandas as pd
import pytest

from sandbox import ARCHIVES, REPO, run_script  # noqa: I100 (puts the shared support on the path)
from hostile_parquet import HOSTILE_PARQUET, expected_error, write_hostile_parquet
from media_rooms import MediaRoom

AUDIENCES, MATCHING, SEGMENTS = ("matching_id", "audience_type"), ("user_id", "matching_id"), ("user_id", "segment")
AB_SCRIPTS = REPO / "assets" / "ab_media"
AB_CONFIG = json.dumps({"enableRemarketing": True, "enableHideAbsoluteAudienceSizes": False,
                        "enableRuleBasedAudiences": True})


def _parquet_folder(folder: Path, frame: pd.DataFrame) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    frame.to_parquet(folder / "dataset.parquet", index=False)
    return folder


def _media_insights(version):
    def run(tmp_path: Path, hostile: Path):
        room = MediaRoom(version, tmp_path)
        room.files["audiences"] = {"dataset.parquet": hostile.read_bytes()}
        return room.run("ingest_audiences", expect_ok=False)
    return run


def _ab_ingest(tmp_path: Path, hostile: Path):
    return run_script(tmp_path / "node", AB_SCRIPTS / "family_v0" / "ingest_audiences.py", "run.py",
                      ARCHIVES / "ab_media" / "kx_media_dcr_v0.tar.gz",
                      {"config.json": AB_CONFIG, "audiences": hostile.parent})


def _ab_overlap(dataset):
    """The AB v7 overlap over the validated uploads, `dataset` the hostile one."""
    def run(tmp_path: Path, hostile: Path):
        mounts = {"config.json": AB_CONFIG,
                  "ingest_audiences": _parquet_folder(tmp_path / "audiences", pd.DataFrame(
                      {"matching_id": ["m1", "m2"], "audience_type": ["shoes", "hats"]})),
                  "ingest_matching": _parquet_folder(tmp_path / "matching", pd.DataFrame(
                      {"user_id": ["u1", "u2"], "matching_id": ["m1", "m2"]}))}
        mounts[f"ingest_{dataset}"] = hostile.parent
        return run_script(tmp_path / "node", AB_SCRIPTS / "family_v7" / "overlap.py", "run.py",
                          ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz", mounts)
    return run


def _ab_data_attributes(tmp_path: Path, hostile: Path):
    """The AB v7 attributes of the publisher's validated segments, the hostile upload."""
    return run_script(tmp_path / "node", AB_SCRIPTS / "family_v7" / "data_attributes.py", "run.py",
                      ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz",
                      {"config.json": AB_CONFIG, "ingest_segments": hostile.parent})


def _statistics(script, archive):
    """The data-lab statistics of a publisher whose users dataset is the hostile one."""
    def run(tmp_path: Path, hostile: Path):
        root = tmp_path / "node"
        config = {"dataset_users": {"path": f"{root}/input/matching/dataset.parquet"}, "dataset_segments": None,
                  "dataset_demographics": None, "dataset_embeddings": None}
        return run_script(root, REPO / "assets" / "data_lab" / script, "publisher_data_statistics.py",
                          ARCHIVES / archive, {"matching": hostile.parent, "datalab_config.json": json.dumps(config)})
    return run


# reader -> (how it runs, the dataset its errors name, the columns it reads)
READERS = {
    "media_insights_v4_ingest_audiences": (_media_insights("v4"), "audiences", AUDIENCES),
    "media_insights_v5_ingest_audiences": (_media_insights("v5"), "audiences", AUDIENCES),
    "ab_v0_ingest_audiences": (_ab_ingest, "audiences", AUDIENCES),
    "ab_v7_overlap_audiences": (_ab_overlap("audiences"), "audiences", AUDIENCES),
    "ab_v7_overlap_matching": (_ab_overlap("matching"), "matching", MATCHING),
    "ab_v7_data_attributes_segments": (_ab_data_attributes, "segments", SEGMENTS),
    "data_lab_statistics_v5_archive": (_statistics("publisher_data_statistics_v5.py",
                                                   "media_insights/kx_media_dcr_v5.tar.gz"), "matching", MATCHING),
    "data_lab_statistics_v3_archive": (_statistics("publisher_data_statistics_v3.py",
                                                   "media_insights/kx_media_dcr_v3.tar.gz"), "matching", MATCHING),
}
# The v3 archive's statistics read the users dataset's first column alone, as a column of ids.
FIRST_COLUMN_ONLY = {"data_lab_statistics_v3_archive": {"struct", "map", "list", "nul-in-type", "long-type-names"}}


@pytest.mark.parametrize("case", sorted(HOSTILE_PARQUET))
@pytest.mark.parametrize("reader", sorted(READERS))
def test_a_hostile_parquet_upload_is_refused_before_any_work(spark, tmp_path, reader, case):
    run, table, columns = READERS[reader]
    if case in FIRST_COLUMN_ONLY.get(reader, ()):
        pytest.skip("the reader reads the first column alone")
    hostile = write_hostile_parquet(case, tmp_path / "upload" / "dataset.parquet", columns)
    assert hostile.stat().st_size < 512 * 1024
    start = time.perf_counter()
    result = run(tmp_path / "run", hostile)
    seconds = time.perf_counter() - start
    assert (result.code, result.safe_error) == (1, expected_error(case, table, columns)), result.stderr[-3000:]
    assert "Traceback" not in result.stderr and "Exception" not in result.stderr
    assert not list(result.output.iterdir())
    if case == "rows-past-the-bound":
        # Refused from the footer: the time of a node that refuses its input at once.
        assert seconds < 20, seconds

"""Runs of the Spark media insights' nodes started together in one container root
(`runs_in_one_root`): each succeeds with a lone run's result and leaves nothing, in computes v4
and v5, and in the data-lab statistics over the archives of media insights v3 and v5."""
import json

import pytest

from media_rooms import MediaRoom
from runs_in_one_root import assert_runs_in_one_root_agree
from sandbox import ARCHIVES, REPO, prepare_node, run_prepared
from statistics_fixture import users_frame


@pytest.mark.parametrize("version", ["v4", "v5"])
def test_ingestion_runs_in_one_root_never_meet(spark, tmp_path, version):
    """The segments ingestion writes its dataset through its scratch folder: runs in one root
    each write through a folder of their own."""
    room = MediaRoom(version, tmp_path)
    assert_runs_in_one_root_agree(room.prepared("ingest_segments", "node"), tmp_path / "node")


@pytest.mark.parametrize("script,version", [("publisher_data_statistics_v5.py", "v5"),
                                            ("publisher_data_statistics_v3.py", "v3")])
def test_statistics_runs_in_one_root_never_meet(spark, tmp_path, script, version):
    """The data-lab statistics over the media insights archives: the engine of each run works in
    a folder of its own."""
    root = tmp_path / "node"
    folder = tmp_path / "datasets" / "matching"
    folder.mkdir(parents=True)
    users_frame().to_parquet(folder / "dataset.parquet", index=False)
    config = {"dataset_users": {"path": f"{root}/input/matching/dataset.parquet"}, "dataset_segments": None,
              "dataset_demographics": None, "dataset_embeddings": None}
    prepare_node(root, REPO / "assets" / "data_lab" / script, "publisher_data_statistics.py",
                 ARCHIVES / "media_insights" / f"kx_media_dcr_{version}.tar.gz",
                 {"matching": folder, "datalab_config.json": json.dumps(config)})
    assert_runs_in_one_root_agree(lambda: run_prepared(root, "publisher_data_statistics.py"), root)

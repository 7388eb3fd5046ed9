"""Runs of the data-lab statistics started together in one container root (`runs_in_one_root`),
over the archives of data labs v13 and v15: each succeeds with a lone run's statistics and
leaves nothing, its engine's working files and its staging included."""
import json
import sys
from pathlib import Path

import pytest

from sandbox import ARCHIVES, REPO, prepare_node, run_prepared
from statistics_fixture import users_frame

sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
from runs_in_one_root import assert_runs_in_one_root_agree  # noqa: E402


@pytest.mark.parametrize("archive", ["kx_media_dcr_v13", "kx_media_dcr_v15"])
def test_statistics_runs_in_one_root_never_meet(spark, tmp_path, archive):
    root = tmp_path / "node"
    config = {"dataset_users": None, "dataset_segments": None, "dataset_demographics": None,
              "dataset_embeddings": None}
    mounts = {"kx_media_dcr_api.tar.gz": ARCHIVES / "data_lab" / "kx_media_dcr_api.tar.gz"}
    # The users alone: the fewest jobs of the engine that still give statistics and a report.
    for kind, key, frame in (("matching", "dataset_users", users_frame()),):
        folder = tmp_path / "datasets" / kind
        folder.mkdir(parents=True)
        frame.to_parquet(folder / "dataset.parquet", index=False)
        mounts[kind] = folder
        config[key] = {"path": f"{root}/input/{kind}/dataset.parquet"}
    mounts["datalab_config.json"] = json.dumps(config)
    prepare_node(root, REPO / "assets" / "data_lab" / "publisher_data_statistics_v13.py",
                 "publisher_data_statistics.py", ARCHIVES / "data_lab" / f"{archive}.tar.gz", mounts)
    assert_runs_in_one_root_agree(lambda: run_prepared(root, "publisher_data_statistics.py"), root)

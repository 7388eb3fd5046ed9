"""Runs of the Spark media insights' nodes started together in one container root
(`runs_in_one_root`): each succeeds with a lone run's result and leaves nothing, in computes v4
and v5, the data-lab statistics of the v5 archive included."""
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

"""Runs of an AB media node started together in one container root (`runs_in_one_root`): the
overlap of every package revision, run by its rooms' own script, writes its dataset through its
scratch folder; each run succeeds with a lone run's result and leaves nothing."""
import json
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))

from ab_modules import FAMILIES, ab_archive, stored_name  # noqa: E402
from runs_in_one_root import assert_runs_in_one_root_agree  # noqa: E402
from sandbox import prepare_node, run_prepared  # noqa: E402

CONFIG = json.dumps({"enableRemarketing": True, "enableHideAbsoluteAudienceSizes": False,
                     "enableRuleBasedAudiences": True})


@pytest.mark.parametrize("revision", sorted(FAMILIES))
def test_overlap_runs_in_one_root_never_meet(room, spark, tmp_path, revision):
    mounts = {"config.json": CONFIG}
    for dataset in ("audiences", "matching"):
        folder = tmp_path / "uploads" / f"ingest_{dataset}"
        folder.mkdir(parents=True)
        (folder / stored_name(revision, dataset)).write_bytes(Path(room[dataset]).read_bytes())
        mounts[f"ingest_{dataset}"] = folder
    root = tmp_path / "node"
    prepare_node(root, REPO / "assets" / "ab_media" / FAMILIES[revision] / "overlap.py", "run.py",
                 ab_archive(revision), mounts)
    assert_runs_in_one_root_agree(lambda: run_prepared(root, "run.py"), root)

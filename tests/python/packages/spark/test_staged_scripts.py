"""Every script that writes under output/ writes through the shared staged writers, and a node's
outputs are published all or none: AB media's shared audience views (run with the v7 archive)
and its copy of the inputs a list waited for, and the data-lab statistics (the statistics and
their timing report), killed right after any of their writes (`node_kills`), under a file size
limit of 64 KiB (`write_limits`) and on a full disk at each of their writes (`write_failures`),
leave nothing under a final name but the complete output, end in the safe error that says what
failed, and run again at once; and a Spark node killed between its final renames never leaves
its dataset without its report."""
import json
import shutil
import signal
from pathlib import Path

import pytest

from media_rooms import MediaRoom, embeddings
from node_kills import (assert_every_kill_leaves_nothing, assert_no_output_without_its_reports, count_write_events,
                        killed_at, visible_files)
from sandbox import ARCHIVES, REPO, prepare_node, run_prepared
from statistics_fixture import users_frame
from write_failures import NO_SPACE, failing_write, left_behind
from write_limits import file_size_limit, files_under

AB_SCRIPTS = REPO / "assets" / "ab_media" / "family_v0"
AB_V7 = ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz"
AB_CONFIG = json.dumps({"enableRemarketing": True, "enableHideAbsoluteAudienceSizes": False,
                        "enableRuleBasedAudiences": True})
# A stored list of published audiences whose view is past 64 KiB.
STORED = json.dumps({"version": "v1", "audiences": [
    {"kind": "advertiser", "id": f"a{i:04d}", "audience_type": f"type {i:04d}",
     "mutable": {"name": f"Audience {i:04d}", "status": "published"}} for i in range(1_000)]})
FILE_LIMIT = 64 * 1024
LIMIT_REACHED = "The computation failed: a file size limit was reached"
DATA_LAB = REPO / "assets" / "data_lab"
API_ARCHIVE = ARCHIVES / "data_lab" / "kx_media_dcr_api.tar.gz"


def _views(tmp_path: Path) -> dict:
    """view -> (script, archive or None, its mounts)."""
    waited = tmp_path / "list"
    (waited / "users").mkdir(parents=True, exist_ok=True)
    return {
        "publisher_audiences": ("publisher_audiences.py", AB_V7, {"config.json": AB_CONFIG, "audiences.json": STORED}),
        "advertiser_audiences": ("advertiser_audiences.py", AB_V7,
                                 {"config.json": AB_CONFIG, "audiences.json": STORED}),
        "copy_inputs": ("copy_inputs.py", None, {"create_audience_user_list": waited}),
    }


VIEWS = ("publisher_audiences", "advertiser_audiences", "copy_inputs")


def _statistics_mounts(tmp_path: Path, root: Path, api: bool) -> dict:
    mounts = {}
    config = {"dataset_users": None, "dataset_segments": None, "dataset_demographics": None,
              "dataset_embeddings": None}
    # The users alone: the fewest jobs of the engine that still give statistics and a report.
    for kind, key, frame in (("matching", "dataset_users", users_frame()),):
        folder = tmp_path / "datasets" / kind
        folder.mkdir(parents=True, exist_ok=True)
        frame.to_parquet(folder / "dataset.parquet", index=False)
        mounts[kind] = folder
        config[key] = {"path": f"{root}/input/{kind}/dataset.parquet"}
    mounts["datalab_config.json"] = json.dumps(config)
    if api:
        mounts["kx_media_dcr_api.tar.gz"] = API_ARCHIVE
    return mounts


# statistics -> (script, archive, whether it needs the API archive)
STATISTICS = {
    "media_insights_v5_archive": ("publisher_data_statistics_v5.py", ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz",
                                  False),
    "data_lab_v15": ("publisher_data_statistics_v13.py", ARCHIVES / "data_lab" / "kx_media_dcr_v15.tar.gz", True),
}


def _prepared(tmp_path: Path, kind: str, name: str, folder: str = "node"):
    """(a call that runs the node again in its folder, the folder)."""
    root = tmp_path / folder
    if kind == "view":
        script, archive, mounts = _views(tmp_path)[name]
        prepare_node(root, AB_SCRIPTS / script, "run.py", archive or AB_V7, mounts)
        mount = "run.py"
    else:
        script, archive, api = STATISTICS[name]
        prepare_node(root, DATA_LAB / script, "publisher_data_statistics.py", archive,
                     _statistics_mounts(tmp_path, root, api))
        mount = "publisher_data_statistics.py"
    return (lambda: run_prepared(root, mount)), root


def _same_output(first: bytes, second: bytes) -> bool:
    """The same output of a node: the same bytes, or for a timing report the same scopes (its
    times differ from run to run)."""
    if first == second:
        return True
    scopes = [[line.split(",")[0] for line in data.decode().splitlines()] for data in (first, second)]
    return scopes[0][:1] == ["scope"] and scopes[0] == scopes[1]


CASES = [("view", name) for name in VIEWS] + [("statistics", name) for name in STATISTICS]


# The kills of the statistics run on the data-lab revision alone: each costs two runs of the
# engine, and the full disk at each write guards the other script's writes.
@pytest.mark.parametrize("kind,name", [case for case in CASES if case != ("statistics", "media_insights_v5_archive")])
def test_a_script_killed_at_any_of_its_writes_leaves_no_partial_output(spark, tmp_path, kind, name):
    """Killed right after each of its writes in turn, the script leaves nothing under a final
    name but what its complete run publishes (never a truncated file, never the statistics'
    report without the statistics), and a rerun over what the kill left succeeds at once and
    leaves nothing beside the output, no hidden temporary of the killed run either. A script
    writing straight to its final name leaves a partial file at its first kill."""
    run, root = _prepared(tmp_path, kind, name)
    complete = run()
    assert complete.code == 0, complete.stderr[-3000:]
    reference = visible_files(root / "output")
    assert reference and all(not name.startswith(".") for name in reference)
    # A statistics node is killed at its files opened and its renames (what a kill at its
    # staging folder made or removed adds nothing but engine time).
    assert assert_every_kill_leaves_nothing(run, root / "output", reference, _same_output,
                                            kinds=None if kind == "view" else ("open", "replace")) >= 2


@pytest.mark.parametrize("kind,name", CASES)
def test_a_script_failing_at_any_of_its_writes_leaves_nothing(spark, tmp_path, kind, name):
    """A full disk at each of the script's writes in turn: the safe error that says so, no
    traceback, nothing left in its output folder."""
    run, root = _prepared(tmp_path, kind, name)
    with failing_write(root / "output") as opened:
        assert run().code == 0
    assert opened
    for at in range(1, len(opened) + 1):
        run, root = _prepared(tmp_path, kind, name, f"failing_{at}")
        with failing_write(root / "output", at):
            result = run()
        assert (result.code, result.safe_error) == (1, NO_SPACE), (at, result.stderr[-3000:])
        assert "Traceback" not in result.stderr
        assert left_behind(root / "output") == [], at


@pytest.mark.parametrize("kind,name", [("view", "publisher_audiences"), ("view", "advertiser_audiences"),
                                       ("view", "copy_inputs"), ("statistics", "media_insights_v5_archive")])
def test_a_script_past_a_file_size_limit_leaves_nothing(spark, tmp_path, kind, name):
    """Under a file size limit its output passes (64 KiB for the views of a long stored list,
    half its largest file for the others): the safe error that says so, nothing left, not the
    limit's worth of invalid JSON under the final name."""
    run, root = _prepared(tmp_path, kind, name)
    assert run().code == 0
    largest = max(len(data) for data in visible_files(root / "output").values())
    limit = FILE_LIMIT if largest > FILE_LIMIT else largest // 2
    run, root = _prepared(tmp_path, kind, name, "limited")
    with file_size_limit(limit, after_unpacking=name != "copy_inputs"):
        result = run()
    assert (result.code, result.safe_error) == (1, LIMIT_REACHED), result.stderr[-3000:]
    assert "Traceback" not in result.stderr
    assert files_under(root / "output") == []


@pytest.mark.parametrize("node,dataset", [("ingest_audiences", "audiences.parquet"),
                                          ("ingest_embeddings", "embeddings.parquet")])
def test_a_spark_node_killed_between_its_final_renames_never_leaves_its_dataset_without_its_report(
        spark, tmp_path, node, dataset):
    """The media insights v5 ingestion publishes its report first and its dataset by the last
    rename: killed after any of its renames into place, it leaves either nothing, its reports
    alone, or everything."""
    room = MediaRoom("v5", tmp_path)
    room.files["embeddings"] = embeddings()
    run = room.prepared(node, node)
    output = tmp_path / node / "output"
    events, result = count_write_events(run, output)
    assert result.code == 0, result.stderr[-3000:]
    reference = visible_files(output)
    assert any(name.startswith(dataset + "/") for name in reference) and "report.json" in reference
    renames = [at for at, what in enumerate(events) if what == "replace"]
    assert len(renames) >= 2
    for at in renames:
        _empty(output)
        assert killed_at(run, output, at) == signal.SIGKILL
        assert_no_output_without_its_reports(visible_files(output), reference, f"killed at write {at}")


def _empty(folder: Path) -> None:
    shutil.rmtree(folder)
    folder.mkdir()

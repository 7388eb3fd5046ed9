"""Spark faults are named as what they are, in every Spark lineage (media insights v4 and v5, AB
media v7, data labs v13 and v15): a working folder with no space or inode left gives the safe
I/O error ("no space left on the device"), never "cannot be read" of a valid upload and never a
traceback; a JVM out of memory, stopped, or unable to start gives the safe error that says so
(`engine_faults`). The nodes run as the rooms run them over the shipped archives."""
import json
import sys
import tarfile
from pathlib import Path

import pandas as pd
import pytest

from sandbox import ARCHIVES, REPO, STAND_INS, imported_package, run_script  # noqa: I100 (puts the shared support on the path)
from engine_faults import (ENGINE_STOPPED, NO_SPACE, OUT_OF_MEMORY, engine_cannot_start, engine_gone,
                           java_out_of_memory, last_inodes_taken_by_a_run, session_start_over_full_scratch,
                           working_folder_exhausted)
from media_rooms import MediaRoom
from write_failures import left_behind

ARCHIVE = {"media_insights_v4": ARCHIVES / "media_insights" / "kx_media_dcr_v4.tar.gz",
           "media_insights_v5": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz",
           "ab_v7": ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz",
           "data_lab_v13": ARCHIVES / "data_lab" / "kx_media_dcr_v13.tar.gz",
           "data_lab_v15": ARCHIVES / "data_lab" / "kx_media_dcr_v15.tar.gz"}
API_ARCHIVE = ARCHIVES / "data_lab" / "kx_media_dcr_api.tar.gz"
AB_CONFIG = json.dumps({"enableRemarketing": True, "enableHideAbsoluteAudienceSizes": False,
                        "enableRuleBasedAudiences": True})


@pytest.fixture(params=sorted(ARCHIVE))
def kx(request, tmp_path_factory):
    """The lineage's package imported for the test alone (a node run later imports its own)."""
    folder = tmp_path_factory.mktemp("pkg")
    saved = list(sys.path)
    if request.param.startswith("data_lab"):
        # The data-lab revisions import their result models from the API package.
        with tarfile.open(API_ARCHIVE) as tar:
            tar.extractall(folder / "api", filter="data")
        sys.path.append(str(folder / "api"))
    try:
        with imported_package(ARCHIVE[request.param], folder / "package") as package:
            yield package
    finally:
        sys.path[:] = saved


def test_an_engine_out_of_memory_or_stopped_fails_closed_with_what_failed(kx, spark, tmp_path):
    """Inside a node (`fail_closed`) and around a session (`engine_faults`), the JVM's
    OutOfMemoryError and the errors of a JVM that has gone give their safe errors, never the
    engine's traceback nor a refused connection; an error of the engine that is none of these
    stays what it is."""
    faults = [(java_out_of_memory(spark), OUT_OF_MEMORY)] + [(error, ENGINE_STOPPED) for error in engine_gone()]
    for error, message in faults:
        for guard in (lambda: kx.strict_input.fail_closed([str(tmp_path / "out")]), kx.strict_input.engine_faults):
            with pytest.raises(kx.error.MediaDcrError) as failed, guard():
                raise error
            assert failed.value.safe_str() == message, (type(error).__name__, message)
    other = None
    try:
        spark.sparkContext._jvm.java.lang.Integer.parseInt("not a number")
    except Exception as error:  # the engine's own error of something else
        other = error
    with pytest.raises(type(other)), kx.strict_input.engine_faults():
        raise other


def _reader(kx):
    """The lineage's reader of an upload the checks admitted, and the safe error it gives when
    the engine cannot read it."""
    if hasattr(kx, "data_lab") and hasattr(kx.data_lab, "read_dataset"):
        return (lambda session, path: kx.data_lab.read_dataset(session, "matching", path),
                "Cannot read the matching dataset")
    return (lambda session, path: kx.ingest.read_parquet(session, path, ["user_id", "matching_id"], "matching"),
            "The matching dataset cannot be read as a Parquet file")


class _FailingSession:
    """A session whose reading needs a file in the working folder, made by its JVM."""

    def __init__(self, spark, where: Path):
        self.spark, self.where = spark, where

    @property
    def read(self):
        return self

    def parquet(self, path):
        self.spark.sparkContext._jvm.java.io.FileOutputStream(str(self.where / "part-0"))
        raise AssertionError("the engine wrote in the working folder")


def test_a_full_working_folder_is_no_unreadable_upload(kx, spark, tmp_path, monkeypatch):
    """The engine failing to make a file in the scratch folder while it reads an admitted
    upload: with the folder out of space, the safe I/O error; with the folder fine (the file
    refused for another reason), the reader's own refusal."""
    monkeypatch.setenv("PVL_SANDBOX_ROOT", str(tmp_path))
    for folder in ("scratch", "tmp"):
        (tmp_path / folder).mkdir()
    upload = tmp_path / "matching.parquet"
    pd.DataFrame({"user_id": ["u1", "u2"], "matching_id": ["m1", "m2"]}).to_parquet(upload, index=False)
    read, unreadable = _reader(kx)
    session = _FailingSession(spark, tmp_path / "scratch" / "absent")
    with pytest.raises(kx.error.MediaDcrError) as refused:
        read(session, str(upload))
    assert refused.value.safe_str() == unreadable
    session = _FailingSession(spark, tmp_path / "scratch")
    with working_folder_exhausted(tmp_path / "scratch"), pytest.raises(kx.error.MediaDcrError) as failed:
        read(session, str(upload))
    assert failed.value.safe_str() == NO_SPACE


def _ab_overlap(tmp_path: Path):
    frames = {"ingest_audiences": pd.DataFrame({"matching_id": ["m1", "m2"], "audience_type": ["shoes", "hats"]}),
              "ingest_matching": pd.DataFrame({"user_id": ["u1", "u2"], "matching_id": ["m1", "m2"]})}
    mounts = {"config.json": AB_CONFIG}
    for name, frame in frames.items():
        (tmp_path / name).mkdir(parents=True)
        frame.to_parquet(tmp_path / name / "dataset.parquet", index=False)
        mounts[name] = tmp_path / name
    return run_script(tmp_path / "node", REPO / "assets" / "ab_media" / "family_v7" / "overlap.py", "run.py",
                      ARCHIVE["ab_v7"], mounts)


def _statistics(script: str, archive: Path, api: bool):
    def run(tmp_path: Path):
        root = tmp_path / "node"
        (tmp_path / "matching").mkdir()
        pd.DataFrame({"user_id": ["u1"], "matching_id": ["m1"]}).to_parquet(tmp_path / "matching" / "dataset.parquet")
        config = {"dataset_users": {"path": f"{root}/input/matching/dataset.parquet"}, "dataset_segments": None,
                  "dataset_demographics": None, "dataset_embeddings": None}
        mounts = {"matching": tmp_path / "matching", "datalab_config.json": json.dumps(config)}
        if api:
            mounts["kx_media_dcr_api.tar.gz"] = API_ARCHIVE
        return run_script(root, REPO / "assets" / "data_lab" / script, "publisher_data_statistics.py", archive, mounts)
    return run


# node -> how it runs (each starts its session before any work)
NODES = {
    "media_insights_v4_ingest_audiences": lambda tmp_path: MediaRoom("v4", tmp_path).run("ingest_audiences",
                                                                                          expect_ok=False),
    "media_insights_v5_ingest_audiences": lambda tmp_path: MediaRoom("v5", tmp_path).run("ingest_audiences",
                                                                                          expect_ok=False),
    "ab_v7_overlap": _ab_overlap,
    "data_lab_statistics_v5_archive": _statistics("publisher_data_statistics_v5.py", ARCHIVE["media_insights_v5"],
                                                  False),
    "data_lab_statistics_v15": _statistics("publisher_data_statistics_v13.py", ARCHIVE["data_lab_v15"], True),
}


@pytest.mark.parametrize("node", sorted(NODES))
def test_a_node_whose_engine_cannot_start_says_so(spark, tmp_path, monkeypatch, node):
    """The platform's session helper fails to start the JVM (what Spark raises when its Java
    cannot run): the node ends in the safe error that its engine stopped, no traceback, nothing
    in its output."""
    monkeypatch.syspath_prepend(str(STAND_INS))
    import korvantix_util.spark

    monkeypatch.setattr(korvantix_util.spark, "spark_session", engine_cannot_start)
    result = NODES[node](tmp_path)
    assert (result.code, result.safe_error) == (1, ENGINE_STOPPED), result.stderr[-3000:]
    assert "Traceback" not in result.stderr
    assert left_behind(result.output) == []


def test_a_spark_node_whose_scratch_folder_is_full_says_so(spark, tmp_path):
    """Media insights v5 stores the audiences through its scratch folder: with that folder out
    of space (and inodes), the node ends in the safe I/O error, no traceback, nothing left."""
    room = MediaRoom("v5", tmp_path)
    run = room.prepared("ingest_audiences", "ingest_audiences")
    with working_folder_exhausted(tmp_path / "ingest_audiences" / "scratch"):
        result = run()
    assert (result.code, result.safe_error) == (1, NO_SPACE), result.stderr[-3000:]
    assert "Traceback" not in result.stderr
    assert left_behind(result.output) == []


@pytest.mark.parametrize("node", sorted(name for name in NODES if name.startswith("media_insights")))
def test_a_session_start_over_a_full_scratch_says_so(spark, tmp_path, monkeypatch, node):
    """The session starts inside the run's own scratch folder, which takes the scratch's last
    inodes (`last_inodes_taken_by_a_run`): the JVM cannot make its temporary folder there. The
    node ends in the safe I/O error, told before the run's folder goes (which gives the room
    back), never the engine's raw error; nothing is left in its output."""
    monkeypatch.syspath_prepend(str(STAND_INS))
    import korvantix_util.spark

    monkeypatch.setattr(korvantix_util.spark, "spark_session", session_start_over_full_scratch(spark))
    scratch = tmp_path / "ingest_audiences" / "scratch"
    scratch.mkdir(parents=True)
    with last_inodes_taken_by_a_run(scratch):
        result = NODES[node](tmp_path)
    assert (result.code, result.safe_error) == (1, NO_SPACE), result.stderr[-3000:]
    assert "Traceback" not in result.stderr and "Py4JJavaError" not in result.stderr
    assert left_behind(result.output) == []

"""The views that run without the package and write through the shared staged writer
(assets/fragments/view_output.py) and are not killed elsewhere: the media insights views of the
activated audiences (the advertiser's of v0 to v2 and of v3 to v5, the publisher's) and the data
lab statistics of v0 to v2, each killed right after any of its writes (`node_kills`): nothing is
left under the output's name but the complete output, and a rerun over what the kill left
succeeds at once and leaves nothing beside it, no hidden temporary of the killed run either.
(The lookalike views are killed in lookalike/test_lookalike_views.py, AB media's in
spark/test_staged_scripts.py.)"""
import json
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))

from irregular_files import IRREGULAR, make_irregular, refusal, within_limit  # noqa: E402
from concurrent_runs import assert_only_dead_runs_are_removed, assert_pairs_keep_each_other, entries  # noqa: E402
from node_kills import assert_every_kill_leaves_nothing, visible_files  # noqa: E402
from sandbox import ARCHIVES, prepare_node, run_main  # noqa: E402
from script_assets import copy_script  # noqa: E402

STAND_INS = REPO / "tests" / "stand_ins" / "python"
MI = REPO / "assets" / "media_insights"
DATA_LAB = REPO / "assets" / "data_lab"
REQUEST = json.dumps({"advertiser_manifest_hash": "h", "activated_audiences": [
    {"audience_type": "shoes", "activation_type": "retarget", "is_published": True}]})
V0_OFFER = {"available_audiences": [{"audience_type": "shoes", "activation_type": "retarget"},
                                    {"audience_type": "hats", "activation_type": "retarget"}]}
V3_OFFER = {"available_audiences": {"retarget": [{"audience_type": "shoes"}, {"audience_type": "hats"}]}}
TABLES = {"dataset_users": "u1,m1\nu2,m2\nu3,m3\n", "dataset_segments": "u1,s1\nu2,s2\nu3,s1\n"}

# view -> (script, {mount: text}, its environment beside the sandbox root)
VIEWS = {
    "media_insights/advertiser_v0": (MI / "get_audiences_for_advertiser_v0.py", {
        "activated_audiences.json": REQUEST,
        "compute_available_audiences/available_audiences.json": json.dumps(V0_OFFER)}, {}),
    "media_insights/advertiser_v3": (MI / "get_audiences_for_advertiser_v3.py", {
        "activated_audiences.json": REQUEST,
        "compute_available_audiences/available_audiences.json": json.dumps(V3_OFFER)}, {}),
    "media_insights/publisher": (MI / "get_audiences_for_publisher.py", {"activated_audiences.json": REQUEST}, {}),
    **{f"data_lab/statistics_{version}": (DATA_LAB / f"publisher_data_statistics_{version}.py", {
        "config.json": json.dumps({key: {"path": f"{{root}}/input/{key}"} for key in TABLES}),
        **{f"{key}/dataset.csv": text for key, text in TABLES.items()}},
        {"PDS_CONFIG_PATH": "{root}/input/config.json", "PDS_RESULT_PATH": "{root}/output/statistics.json"})
       for version in ("v0", "v2")},
}


def _prepared(root: Path, view: str):
    """A call that runs the view in its node folder `root` (laid out here) over what it holds."""
    script, mounts, env = VIEWS[view]
    copy_script(script, root / "input" / "run.py")
    (root / "output").mkdir()
    for name, text in mounts.items():
        (root / "input" / name).parent.mkdir(parents=True, exist_ok=True)
        (root / "input" / name).write_text(text.replace("{root}", str(root)))
    env = {"PVL_SANDBOX_ROOT": str(root), **{key: value.format(root=root) for key, value in env.items()}}
    return lambda: run_main(root / "input" / "run.py", root, env, STAND_INS)


@pytest.mark.parametrize("view", sorted(VIEWS))
def test_a_view_killed_at_any_of_its_writes_leaves_nothing_after_its_rerun(tmp_path, view):
    run = _prepared(tmp_path / "node", view)
    complete = run()
    assert complete.returncode == 0, complete.stderr[-3000:]
    reference = visible_files(tmp_path / "node" / "output")
    assert reference
    assert assert_every_kill_leaves_nothing(run, tmp_path / "node" / "output", reference) >= 2


@pytest.mark.parametrize("view", sorted(VIEWS))
def test_runs_of_a_view_beside_each_other_keep_each_others_files(tmp_path, view):
    """Two runs of the view started together over 200 dead runs' temporaries both succeed, ten
    pairs of ten (both removing the dead ones, neither failing on what the other removed first);
    a run keeps the temporaries of live runs (their lock held, whatever process id their name
    holds) and removes those of runs that are over (their lock free, their name's process id
    this one's or a live one's included)."""
    run = _prepared(tmp_path / "node", view)
    output = tmp_path / "node" / "output"
    assert run().returncode == 0
    reference = entries(output)
    assert len(reference) == 1, reference
    prefix = f".{reference[0]}.partial-"
    assert_pairs_keep_each_other(run, output, prefix, reference)
    assert_only_dead_runs_are_removed(run, output, prefix, reference)


# view -> (the participant's file it reads, as its mount, and as its safe errors name it)
READ_FILES = {**{view: ("activated_audiences.json", "The activated audiences file")
                 for view in VIEWS if view.startswith("media_insights/")},
              **{view: ("dataset_segments/dataset.csv", "The table 'segments'")
                 for view in VIEWS if view.startswith("data_lab/")}}


@pytest.mark.parametrize("view", sorted(VIEWS))
@pytest.mark.parametrize("case", sorted(IRREGULAR))
def test_a_file_a_view_reads_that_is_no_regular_file_is_refused(tmp_path, view, case):
    """The participant's file a view reads (the activated audiences, a publisher's table) made a
    named pipe, a socket or a folder is refused in one safe line naming what it is, before it is
    read (the pipe never waited on), and the view writes nothing."""
    root = tmp_path / "node"
    run = _prepared(root, view)
    mount, where = READ_FILES[view]
    target = root / "input" / mount
    target.unlink()
    make_irregular(case, target)
    with within_limit():
        result = run()
    assert (result.returncode, _safe_error(result)) == (1, refusal(where, case)), result.stderr[-3000:]
    assert "Traceback" not in result.stderr
    assert entries(root / "output") == []


def test_a_view_on_a_read_only_file_system_says_so(tmp_path):
    """A view whose output cannot be written as the file system is read-only says that, as the
    nodes do (one table of causes), and leaves nothing."""
    import errno
    import os
    from unittest import mock

    for view in sorted(VIEWS):
        root = tmp_path / view
        run = _prepared(root, view)

        def read_only(*args, **kwargs):
            raise OSError(errno.EROFS, os.strerror(errno.EROFS))

        with mock.patch.object(os, "replace", read_only):
            result = run()
        assert (result.returncode, _safe_error(result)) == (
            1, "The computation failed: the file system is read-only"), (view, result.stderr[-3000:])
        assert entries(root / "output") == [], view


def _safe_error(result):
    lines = [line for line in result.stderr.splitlines() if line.startswith("Safe error: ")]
    return lines[0][len("Safe error: "):] if len(lines) == 1 else None


AB_SCRIPTS = REPO / "assets" / "ab_media" / "family_v0"
AB_CONFIG = json.dumps({"enableRemarketing": True, "enableHideAbsoluteAudienceSizes": False,
                        "enableRuleBasedAudiences": True})
AB_AUDIENCES = json.dumps({"version": "v1", "audiences": [
    {"kind": "advertiser", "id": f"a{i}", "audience_type": f"type {i}",
     "mutable": {"name": f"Audience {i}", "status": "published"}} for i in range(3)]})
# AB media's views (killed in spark/test_staged_scripts.py): those of the audiences unpack the package.
AB_VIEWS = {"publisher_audiences": {"config.json": AB_CONFIG, "audiences.json": AB_AUDIENCES},
            "advertiser_audiences": {"config.json": AB_CONFIG, "audiences.json": AB_AUDIENCES},
            "copy_inputs": {"create_audience_user_list/users/u.csv": "u1\n"}}


@pytest.mark.parametrize("view", sorted(AB_VIEWS))
def test_runs_of_an_ab_view_beside_each_other_keep_each_others_files(tmp_path, view):
    """AB media's views as the others: two runs started together in one root (those that unpack
    the package unpacking it at once) over 200 dead runs' temporaries both succeed, ten pairs of
    ten; a live run's temporary is kept, the dead ones' removed."""
    import shutil

    root = tmp_path / "node"
    mounts = {name: text for name, text in AB_VIEWS[view].items() if "/" not in name}
    prepare_node(root, AB_SCRIPTS / f"{view}.py", "run.py", ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz", mounts)
    for name, text in AB_VIEWS[view].items():
        if "/" in name:
            (root / "input" / name).parent.mkdir(parents=True, exist_ok=True)
            (root / "input" / name).write_text(text)
    run = lambda: run_main(root / "input" / "run.py", root, {"PVL_SANDBOX_ROOT": str(root)}, STAND_INS)  # noqa: E731
    lone = run()
    assert lone.returncode == 0, lone.stderr[-3000:]
    output = root / "output"
    reference = entries(output)
    views = [name for name in reference if name.endswith(".json")]
    assert views, reference

    def fresh():
        shutil.rmtree(root / "tmp")
        (root / "tmp").mkdir()

    prefix = f".{views[0]}.partial-"
    assert_pairs_keep_each_other(run, output, prefix, reference, fresh=fresh)
    assert_only_dead_runs_are_removed(run, output, prefix, reference)

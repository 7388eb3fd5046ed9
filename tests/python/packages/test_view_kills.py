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

from node_kills import assert_every_kill_leaves_nothing, visible_files  # noqa: E402
from sandbox import run_main  # noqa: E402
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

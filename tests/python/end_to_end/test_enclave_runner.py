"""The enclave runner on a compiled AB media room: the graph runs from the module's own
output, nodes run once per input, and a failing node is named with its log."""
import json

import pytest

import _pvl_py as m

from ab_rooms import BROWSERS, BUYERS, UNMATCHED_BUYERS, audiences_json, create_input, datasets
from enclave_runner import EnclaveRunner, NodeFailure


@pytest.fixture(scope="module")
def runner(tmp_path_factory, spark):
    room = m.compile_ab_media_dcr_serialized(m.create_ab_media_dcr_serialized(create_input(7)))
    return EnclaveRunner(room, tmp_path_factory.mktemp("runner"), datasets=datasets())


def test_overlap_statistics_run_from_the_compiled_room(runner):
    result = runner.run("compute_overlap_statistics")
    stats = {e["audience_type"]: e for e in result.json("overlap_statistics.json")["overlap_statistics"]}
    assert sorted(stats) == ["browsers", "buyers"]
    # The advertiser's distinct ids are exact before rounding to hundreds: 130 and 135.
    assert len(BUYERS) + UNMATCHED_BUYERS == 130 and len(BROWSERS) == 135
    assert stats["buyers"]["advertiser_size"] == 100 and stats["browsers"]["advertiser_size"] == 100
    ran = [r.name for r in runner.results]
    assert ran.index("matching_validation") < ran.index("compute_overlap") < ran.index("compute_overlap_statistics")
    # The environment is the test interpreter: nothing was installed.
    assert json.loads((runner.run("kx_media_dcr_python_env_create").path("report.json")).read_text())["standIn"]


def test_each_node_runs_once_per_input(runner):
    runner.run("compute_overlap_statistics")
    count = len(runner.results)
    runner.run("compute_overlap_statistics")
    assert len(runner.results) == count
    names = [r.name for r in runner.results]
    assert len(names) == len(set(names))


def test_a_failing_node_is_named_with_its_log(runner):
    # A rule-based audience built on an audience that the request does not carry.
    payload = {"target_ref": "r", "audiences": [
        {"kind": "rulebased", "id": "r", "source_ref": "missing", "filters": None, "combine": None}]}
    runner.set_dataset("audiences.json", audiences_json([]))
    with pytest.raises(NodeFailure) as failure:
        runner.run("estimate_audience_size_for_advertiser", parameters={"generate_audience.json": json.dumps(payload)})
    assert "node 'create_audience_user_list' (needed by 'estimate_audience_size_for_advertiser')" in str(failure.value)
    result = failure.value.result
    assert result.code == 1 and result.safe_error == "Audience with id 'missing' not found"

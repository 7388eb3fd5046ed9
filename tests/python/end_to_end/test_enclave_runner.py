"""The enclave runner on a compiled AB media room: the graph runs from the module's own
output, as the users the room grants each node to; nodes run once per input, and a failing
node is named with its log."""
import csv
import io
import json

import pytest

import _pvl_py as m

from ab_rooms import audiences_json, create_input, datasets
from enclave_runner import EnclaveRunner, NodeFailure

PUBLISHER, ADVERTISER = "pub@x.io", "adv@x.io"
OWNERS = {"matching": PUBLISHER, "segments": PUBLISHER, "demographics": PUBLISHER, "embeddings": PUBLISHER,
          "audiences": ADVERTISER}


@pytest.fixture(scope="module")
def runner(tmp_path_factory, spark):
    room = m.compile_ab_media_dcr_serialized(m.create_ab_media_dcr_serialized(create_input(7)))
    made = EnclaveRunner(room, tmp_path_factory.mktemp("runner"))
    for leaf, content in datasets().items():
        made.set_dataset(leaf, content, user=OWNERS[leaf])
    return made


def rows(content: bytes):
    return list(csv.reader(io.StringIO(content.decode())))


def hundreds(count: int) -> int:
    return int(count / 100 + 0.5) * 100


def test_overlap_statistics_run_from_the_compiled_room(runner):
    result = runner.run("compute_overlap_statistics", user=ADVERTISER)
    stats = {e["audience_type"]: e for e in result.json("overlap_statistics.json")["overlap_statistics"]}
    # The advertiser's distinct ids per type, and those the publisher's matching table holds,
    # rounded to hundreds.
    files = datasets()
    known = {row[1] for row in rows(files["matching"])}
    ids = {}
    for matching_id, audience_type in rows(files["audiences"]):
        ids.setdefault(audience_type, set()).add(matching_id)
    assert stats == {t: {"audience_type": t, "advertiser_size": hundreds(len(members)),
                         "overlap_size": hundreds(len(members & known))} for t, members in ids.items()}
    ran = [r.name for r in runner.results]
    assert ran.index("matching_validation") < ran.index("compute_overlap") < ran.index("compute_overlap_statistics")
    # The environment is the test interpreter: nothing was installed.
    assert json.loads((runner.run("kx_media_dcr_python_env_create").path("report.json")).read_text())["standIn"]


def test_each_node_runs_once_per_input(runner):
    runner.run("compute_overlap_statistics", user=PUBLISHER)
    count = len(runner.results)
    runner.run("compute_overlap_statistics", user=ADVERTISER)
    assert len(runner.results) == count
    names = [r.name for r in runner.results]
    assert len(names) == len(set(names))


def test_a_failing_node_is_named_with_its_log(runner):
    # A rule-based audience built on an audience that the request does not carry.
    payload = {"target_ref": "r", "audiences": [
        {"kind": "rulebased", "id": "r", "source_ref": "missing", "filters": None, "combine": None}]}
    runner.set_dataset("audiences.json", audiences_json([]), user=ADVERTISER)
    with pytest.raises(NodeFailure) as failure:
        runner.run("estimate_audience_size_for_advertiser", parameters={"generate_audience.json": json.dumps(payload)},
                   user=ADVERTISER)
    assert "node 'create_audience_user_list' (needed by 'estimate_audience_size_for_advertiser')" in str(failure.value)
    result = failure.value.result
    assert result.code == 1 and result.safe_error == "Audience with id 'missing' not found"

"""The enclave runner on a small hand-built room (no Spark): mounts, commands, parameters,
caching by input, and failures named by node."""
import json

import pytest

from enclave_runner import EnclaveRunner, NodeFailure, delimited, message_class

WRITER = b"""import os, sys
root = os.environ.get("PVL_SANDBOX_ROOT", "")
with open(root + "/input/words") as source:
    words = source.read().split()
with open(root + "/input/param.json") as source:
    extra = source.read()
with open(root + "/output/count.json", "w") as target:
    target.write('{"words": %d, "extra": "%s"}' % (len(words), extra))
print("counted", len(words))
"""
READER = b"""import json, os, sys
root = os.environ.get("PVL_SANDBOX_ROOT", "")
counted = json.load(open(root + "/input/counted/count.json"))
if counted["words"] > 3:
    sys.stderr.write("Safe error: too many words\\n")
    sys.exit(1)
open(root + "/output/ok", "w").write(str(counted["words"]))
"""


def _static(name, content):
    config = message_class("worker_configs.StaticContentConfiguration")()
    config.data.content = content
    return name, config, []


def _container(name, command, mounts, logs=False):
    config = message_class("worker_configs.ContainerWorkerConfiguration")()
    config.task.command.extend(command)
    for path, dependency in mounts:
        config.task.mounts.add(path=path, dependency=dependency)
    config.task.outputPath = "/output"
    config.task.enableLogsOnSuccess = config.task.enableLogsOnError = logs
    return name, config, [dependency for _, dependency in mounts]


def room():
    data_room = message_class("data_room.DataRoom")()
    elements = data_room.initial_configuration.elements
    for name in ("words",):
        element = elements.add(id=name)
        element.compute_node.node_name = name
        element.compute_node.leaf.is_required = True
    element = elements.add(id="param.json")
    element.compute_node.node_name = "param.json"
    element.compute_node.parameter.is_required = True
    for name, config, dependencies in [
            _static("writer.py", WRITER), _static("reader.py", READER),
            _container("count", ["python3", "/input/run.py"],
                       [("run.py", "writer.py"), ("words", "words"), ("param.json", "param.json")], logs=True),
            _container("check", ["python3", "/input/run.py"], [("run.py", "reader.py"), ("counted", "count")]),
            _container("copy_log", ["sh", "-c", "cp /input/upstream/container.log /output/ 2> /dev/null || :"],
                       [("upstream", "count")])]:
        element = elements.add(id=name)
        element.compute_node.node_name = name
        branch = element.compute_node.branch
        branch.config = delimited(config.SerializeToString())
        branch.dependencies.extend(dependencies)
    return data_room.SerializeToString()


@pytest.fixture()
def runner(tmp_path):
    return EnclaveRunner(room(), tmp_path, datasets={"words": b"a b c"})


def test_nodes_run_in_dependency_order_with_their_mounts(runner):
    result = runner.run("check", parameters={"param.json": "x"})
    assert result.text("ok") == "3"
    assert runner.latest["count"].json("count.json") == {"words": 3, "extra": "x"}
    assert [r.name for r in runner.results] == ["reader.py", "writer.py", "words", "param.json", "count", "check"]
    # A shell command sees the mapped paths; the log of a node with logs enabled is exported.
    assert "counted 3" in runner.run("copy_log", parameters={"param.json": "x"}).text("container.log")


def test_a_node_reruns_only_when_what_it_reads_changes(runner):
    runner.run("check", parameters={"param.json": "x"})
    ran = len(runner.results)
    runner.run("check", parameters={"param.json": "x"})
    assert len(runner.results) == ran
    runner.run("check", parameters={"param.json": "y"})
    assert [r.name for r in runner.results[ran:]] == ["param.json", "count", "check"]


def test_the_failing_node_is_named(runner):
    runner.set_dataset("words", "a b c d e")
    with pytest.raises(NodeFailure, match="node 'check' failed with exit status 1"):
        runner.run("check")
    result = runner.run("check", check=False)
    assert (result.name, result.code, result.safe_error) == ("check", 1, "too many words")


def test_unknown_names_are_refused(runner):
    with pytest.raises(KeyError):
        runner.run("nowhere")
    with pytest.raises(KeyError):
        runner.run("check", parameters={"words": "a"})
    with pytest.raises(KeyError):
        runner.set_dataset("count", b"")

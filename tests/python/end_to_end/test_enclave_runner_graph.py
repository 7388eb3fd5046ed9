"""The enclave runner on a small hand-built room (no Spark): mounts, commands, parameters,
caching by input and by the noise secret, failures named by node, and requests checked
against the room's permissions."""
import json

import pytest

from enclave_runner import (EnclaveRunner, NodeFailure, PermissionDenied, delimited, message_class, undelimited,
                            user_auth)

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
# Draws its figure from the noise secret, as the analytics scripts do.
NOISY = b"""import json, os
root = os.environ.get("PVL_SANDBOX_ROOT", "")
counted = json.load(open(root + "/input/counted/count.json"))
secret = os.environ.get("RESULT_HASH_HASH", "")
open(root + "/output/noisy", "w").write("%d %s" % (counted["words"], secret[:4]))
"""
OWNER, ANALYST, READER_ONLY = "owner@x", "analyst@x", "reader@x"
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


def _grant(elements, email, *permissions):
    """A user permission element: `permissions` are (kind, id) pairs, id None for the
    room-level kinds."""
    element = elements.add(id="permission-" + email)
    element.user_permission.email = email
    for kind, node in permissions:
        permission = element.user_permission.permissions.add()
        target = getattr(permission, kind + "_permission")
        target.SetInParent()
        if node is not None:
            setattr(target, "leaf_node_id" if kind == "leaf_crud" else "compute_node_id", node)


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
            _static("writer.py", WRITER), _static("reader.py", READER), _static("noisy.py", NOISY),
            _container("count", ["python3", "/input/run.py"],
                       [("run.py", "writer.py"), ("words", "words"), ("param.json", "param.json")], logs=True),
            _container("check", ["python3", "/input/run.py"], [("run.py", "reader.py"), ("counted", "count")]),
            _container("copy_log", ["sh", "-c", "cp /input/upstream/container.log /output/ 2> /dev/null || :"],
                       [("upstream", "count")]),
            _container("noisy", ["python3", "/input/run.py"], [("run.py", "noisy.py"), ("counted", "count")])]:
        element = elements.add(id=name)
        element.compute_node.node_name = name
        branch = element.compute_node.branch
        branch.config = delimited(config.SerializeToString())
        branch.dependencies.extend(dependencies)
    _grant(elements, OWNER, ("leaf_crud", "words"), ("execute_compute", "count"),
           ("retrieve_compute_result", "count"))
    _grant(elements, ANALYST, ("execute_compute", "check"), ("retrieve_compute_result", "check"),
           ("retrieve_data_room", None), ("dry_run", None))
    _grant(elements, READER_ONLY, ("execute_compute", "noisy"), ("retrieve_compute_result", "check"))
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


def test_a_new_secret_reruns_only_the_nodes_that_read_it(runner):
    first = runner.run("noisy", parameters={"param.json": "x"}).text("noisy")
    runner.run("check", parameters={"param.json": "x"})
    ran = len(runner.results)
    with runner.environment(RESULT_HASH_HASH="f" * 64):
        assert runner.run("noisy", parameters={"param.json": "x"}).text("noisy") == "3 ffff"
        runner.run("check", parameters={"param.json": "x"})
    assert [r.name for r in runner.results[ran:]] == ["noisy"]
    # Back on the first secret, its result is kept; the secret was restored.
    assert runner.run("noisy", parameters={"param.json": "x"}).text("noisy") == first == "3 0a1b"
    assert len(runner.results) == ran + 1


def test_a_relative_work_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    runner = EnclaveRunner(room(), "work", datasets={"words": b"a b"})
    assert runner.run("check", parameters={"param.json": "x"}).text("ok") == "2"


def request(kind, email, **fields):
    message = message_class("orx.OrxRequest")()
    if email is not None:
        message.user_auth.ParseFromString(undelimited(user_auth(email)))
    inner = getattr(message, kind)
    inner.SetInParent()
    for name, value in fields.items():
        if name == "compute_node_ids":
            inner.compute_node_ids.extend(value)
        else:
            setattr(inner, name, value)
    return message.SerializeToString()


def execute(email, node, **fields):
    return request("execute_compute_request", email, compute_node_ids=[node], **fields)


# (request, user refused or None when granted, the operation and node named)
PERMISSION_CASES = {
    "owner runs its node": (execute(OWNER, "count"), None, None, None),
    "analyst runs and reads": (execute(ANALYST, "check"), None, None, None),
    "analyst dry-runs": (execute(ANALYST, "check", dry_run=True), None, None, None),
    "owner may not run another's node": (execute(OWNER, "check"), OWNER, "run", "check"),
    "a node one may run but not read": (execute(READER_ONLY, "noisy"), READER_ONLY, "read", "noisy"),
    "a user the room does not name": (execute("stranger@x", "count"), "stranger@x", "run", "count"),
    "a request without identity": (execute(None, "count"), "", "run", "count"),
    "dry run without its permission": (execute(OWNER, "count", dry_run=True), OWNER, "dry-run a computation", None),
    "owner publishes its leaf": (request("publish_dataset_request", OWNER, leaf_id="words"), None, None, None),
    "only the data owner publishes": (request("publish_dataset_request", ANALYST, leaf_id="words"), ANALYST,
                                      "publish", "words"),
    "only the data owner unpublishes": (request("unpublish_dataset_request", ANALYST, leaf_id="words"), ANALYST,
                                        "unpublish", "words"),
    "room retrieved with its permission": (request("retrieve_data_room_request", ANALYST), None, None, None),
    "room-level request without its permission": (request("retrieve_audit_log_request", ANALYST), ANALYST,
                                                  "retrieve the audit log", None),
}


@pytest.mark.parametrize("case", list(PERMISSION_CASES))
def test_requests_are_checked_against_the_room_permissions(runner, case):
    data, user, operation, node = PERMISSION_CASES[case]
    if user is None:
        sender = runner.authorize(data)
        assert sender in (OWNER, ANALYST)
        return
    with pytest.raises(PermissionDenied) as refused:
        runner.authorize(data)
    assert (refused.value.user, refused.value.operation, refused.value.node) == (user, operation, node)
    assert f"user '{user}' may not {operation}" in str(refused.value)
    assert node is None or f"node '{node}'" in str(refused.value)


def test_refused_requests_run_and_publish_nothing(runner):
    with pytest.raises(PermissionDenied):
        runner.execute(execute(OWNER, "check"))
    with pytest.raises(PermissionDenied):
        runner.publish(request("publish_dataset_request", ANALYST, leaf_id="words"), b"x y z w")
    with pytest.raises(PermissionDenied, match="user 'analyst@x' may not publish node 'words'"):
        runner.set_dataset("words", b"x", user=ANALYST)
    with pytest.raises(PermissionDenied, match="user 'owner@x' may not run node 'check'"):
        runner.run("check", parameters={"param.json": "x"}, user=OWNER)
    assert runner.results == [] and runner.datasets["words"] == b"a b c"
    # The same requests from the users the room grants them to.
    runner.publish(request("publish_dataset_request", OWNER, leaf_id="words"), b"x y")
    assert runner.execute(execute(ANALYST, "check")).result.text("ok") == "2"

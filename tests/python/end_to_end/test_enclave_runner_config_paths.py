"""The enclave runner maps the container paths that a mounted JSON configuration file names
(as a data lab's configuration names its datasets) into the sandbox, and nothing else."""
import json

from enclave_runner import EnclaveRunner, delimited, message_class

CONFIG = {"table": {"path": "/input/table"}, "kept": ["/inputs/x", "input/x", "a /input/b"], "count": 2}
SCRIPT = b"""import json, os
root = os.environ.get("PVL_SANDBOX_ROOT", "")
config = json.load(open(root + "/input/config.json"))
with open(config["table"]["path"]) as table:
    rows = table.read().split()
notes = open(root + "/input/notes.txt").read()
json.dump({"rows": rows, "kept": config["kept"], "count": config["count"], "notes": notes},
          open(root + "/output/result.json", "w"))
"""


def room():
    data_room = message_class("data_room.DataRoom")()
    elements = data_room.initial_configuration.elements
    leaf = elements.add(id="table")
    leaf.compute_node.node_name = "table"
    leaf.compute_node.leaf.is_required = True
    mounts = [("run.py", "script"), ("config.json", "config"), ("notes.txt", "notes"), ("table", "table")]
    for name, content in (("script", SCRIPT), ("config", json.dumps(CONFIG).encode()), ("notes", b"/input/table")):
        static = message_class("worker_configs.StaticContentConfiguration")()
        static.data.content = content
        element = elements.add(id=name)
        element.compute_node.node_name = name
        element.compute_node.branch.config = delimited(static.SerializeToString())
    task = message_class("worker_configs.ContainerWorkerConfiguration")()
    task.task.command.extend(["python3", "/input/run.py"])
    for path, dependency in mounts:
        task.task.mounts.add(path=path, dependency=dependency)
    task.task.outputPath = "/output"
    element = elements.add(id="read")
    element.compute_node.node_name = "read"
    element.compute_node.branch.config = delimited(task.SerializeToString())
    element.compute_node.branch.dependencies.extend(d for _, d in mounts)
    return data_room.SerializeToString()


def test_paths_named_by_a_json_configuration_reach_the_sandbox(tmp_path):
    runner = EnclaveRunner(room(), tmp_path, datasets={"table": b"r1\nr2\n"})
    result = runner.run("read")
    # Only a text that is a container path is mapped; other texts, numbers and files that
    # are not JSON configuration keep their bytes.
    assert result.json("result.json") == {"rows": ["r1", "r2"], "kept": CONFIG["kept"], "count": 2,
                                          "notes": "/input/table"}

"""Times the compile of a generated data-science room against Python's json.loads.

Usage: PYTHONPATH=<build-dir> python3 benchmarks/data_science/compile_v4_room.py [nodes] [participants] [version]

The version is "v4" (the default) or one of "v9" to "v16", whose rooms hold their nodes in
node format V9: Python scripts name their environment, and every fiftieth node is a
Python environment.

The room (1,000 nodes and 100 participants by default) mixes raw and table leaves
(table leaves bring their validation nodes) with SQL, scripting and synthetic-data
computations that depend on earlier nodes; every participant owns or analyses a few
nodes. Prints the ratio to json.loads and the output rate (no copy's rate: the output is
built node by node from the input, so a copy is no limit it approaches); every timing is the
best of several repetitions taken in this one run, so the ratio compares like with like on
the same machine and input.
"""
import base64
import json
import os
import sys

import _pvl_py

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from rates import report  # noqa: E402


def attestation():
    nitro = b"\x12\x20" + bytes(range(32))
    body = b"\x1a" + bytes([len(nitro)]) + nitro
    return base64.b64encode(bytes([len(body)]) + body).decode()


def node(index):
    node_id = "node-%04d" % index
    name = "Node %d" % index
    kind = index % 10
    previous = "node-%04d" % (index - 1 - (index % 7)) if index > 7 else "node-0000"
    if index < 8 or kind in (0, 1, 2):
        return {"id": node_id, "name": name, "kind": {"leaf": {"isRequired": kind == 0, "kind": {"raw": {}}}}}
    if kind == 3:
        column = {"name": "email", "dataFormat": {"isNullable": False, "dataType": "string"},
                  "validation": {"formatType": "STRING", "allowNull": False}}
        table = {"columns": [column, dict(column, name="score")],
                 "validationNode": {"staticContentSpecificationId": "static", "pythonSpecificationId": "python",
                                    "validation": {}}}
        return {"id": node_id, "name": name, "kind": {"leaf": {"isRequired": False, "kind": {"table": table}}}}
    if kind in (4, 5, 6):
        sql = {"specificationId": "sql", "statement": "SELECT COUNT(*) AS n FROM t WHERE n > %d" % index,
               "privacyFilter": {"minimumRowsCount": 10}, "dependencies": [{"tableName": "t", "nodeId": previous}]}
        return {"id": node_id, "name": name, "kind": {"computation": {"kind": {"sql": sql}}}}
    if kind in (7, 8):
        scripting = {"staticContentSpecificationId": "static", "scriptingSpecificationId": "python",
                     "scriptingLanguage": "python", "output": "/output",
                     "mainScript": {"name": "main.py", "content": "import sys\nprint(sys.argv)\n" * 20},
                     "additionalScripts": [{"name": "util.py", "content": "X = %d\n" % index}],
                     "dependencies": [previous], "enableLogsOnError": True, "enableLogsOnSuccess": False}
        return {"id": node_id, "name": name, "kind": {"computation": {"kind": {"scripting": scripting}}}}
    synthetic = {"staticContentSpecificationId": "static", "synthSpecificationId": "synth",
                 "columns": [{"index": 0, "name": "email", "shouldMaskColumn": True,
                              "dataFormat": {"isNullable": False, "dataType": "string"}, "maskType": "email"}],
                 "dependency": previous, "outputOriginalDataStatistics": False, "epsilon": 1.5,
                 "enableLogsOnError": False, "enableLogsOnSuccess": False}
    return {"id": node_id, "name": name, "kind": {"computation": {"kind": {"syntheticData": synthetic}}}}


def node_v9(index):
    """The node of `node` in node format V9, with Python environments among them."""
    if index >= 8 and index % 50 == 9:
        environment = {"staticContentSpecificationId": "static", "scriptingSpecificationId": "python",
                       "requirementsTxtContent": "pandas==2.2.2\nnumpy==1.26.4\n"}
        return {"id": "node-%04d" % index, "name": "Environment %d" % index,
                "kind": {"computation": {"kind": {"environment": {"kind": {"python": environment}}}}}}
    out = node(index)
    scripting = out["kind"].get("computation", {}).get("kind", {}).get("scripting")
    if scripting is not None:
        environment = "node-%04d" % (index - index % 50 + 9) if index >= 59 else None
        scripting["scriptingLanguage"] = {"python": {"customVirtualEnvironmentId": environment}}
    return out


def room(node_count, participant_count, version="v4"):
    make_node = node if version == "v4" else node_v9
    nodes = [make_node(i) for i in range(node_count)]
    leaves = [n["id"] for n in nodes if "leaf" in n["kind"]]
    computations = [n["id"] for n in nodes if "computation" in n["kind"]]
    participants = []
    for p in range(participant_count):
        permissions = [{"dataOwner": {"nodeId": leaves[(p * 3 + k) % len(leaves)]}} for k in range(3)]
        permissions += [{"analyst": {"nodeId": computations[(p * 5 + k) % len(computations)]}} for k in range(5)]
        if p % 10 == 0:
            permissions.append({"manager": {}})
        participants.append({"user": "user%03d@example.com" % p, "permissions": permissions})
    enclaves = [{"id": spec, "attestationProtoBase64": attestation(), "workerProtocol": protocol}
                for protocol, spec in enumerate(("static", "sql", "python", "synth"), start=1)]
    configuration = {
        "id": "benchmark-room", "title": "Benchmark", "description": "A generated room",
        "participants": participants, "nodes": nodes, "enableDevelopment": True,
        "enclaveRootCertificatePem": "-----BEGIN CERTIFICATE-----\n", "enclaveSpecifications": enclaves,
        "dcrSecretIdBase64": None, "enableServersideWasmValidation": False, "enableTestDatasets": False,
        "enablePostWorker": False, "enableSqliteWorker": False, "enableSafePythonWorkerStacktrace": False}
    if version != "v4":
        configuration.update({"enableAllowEmptyFilesInValidation": False, "enableAirlock": False,
                              "enableForceSparkValidation": False})
    return json.dumps({version: {"static": configuration}})


# The versions whose rooms this generator writes.
VERSIONS = ["v4"] + [f"v{n}" for n in range(9, 17)]


def main():
    node_count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    participant_count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    version = sys.argv[3] if len(sys.argv) > 3 else "v4"
    if version not in VERSIONS:
        # v5 to v8 read the node format of v4 under other configuration keys, which this
        # generator does not write: their rooms would not decode.
        print(f"The version must be v4 or one of v9 to v16, not {version!r}", file=sys.stderr)
        return 2
    text = room(node_count, participant_count, version)
    report("data-science %s room: %d nodes, %d participants" % (version, node_count, participant_count), text,
           _pvl_py.compile_data_science_data_room, repetitions=15, output_of=lambda out: out.data_room,
           against_copy=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())

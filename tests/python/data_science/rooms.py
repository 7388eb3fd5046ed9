"""Builders of small data-science v4 documents for the tests of this suite."""

import base64
import copy
import hashlib
import json


def attestation_base64(pcr0=b"p0"):
    """A length-delimited AttestationSpecification holding an AWS Nitro platform."""
    nitro = b"\x12" + bytes([len(pcr0)]) + pcr0  # pcr0 is field 2
    body = b"\x1a" + bytes([len(nitro)]) + nitro  # the Nitro platform is member 3
    return base64.b64encode(bytes([len(body)]) + body).decode()


def enclave(spec_id, protocol):
    return {"id": spec_id, "attestationProtoBase64": attestation_base64(), "workerProtocol": protocol}


ENCLAVES = [enclave("static", 1), enclave("sql", 2), enclave("python", 3)]


def raw_leaf(node_id, required=False):
    return {"id": node_id, "name": node_id.upper(),
            "kind": {"leaf": {"isRequired": required, "kind": {"raw": {}}}}}


def sql_node(node_id, statement, tables):
    return {"id": node_id, "name": node_id.upper(), "kind": {"computation": {"kind": {"sql": {
        "specificationId": "sql", "statement": statement, "privacyFilter": None,
        "dependencies": [{"tableName": t, "nodeId": n} for t, n in tables]}}}}}


def scripting_node(node_id, dependencies):
    return {"id": node_id, "name": node_id.upper(), "kind": {"computation": {"kind": {"scripting": {
        "staticContentSpecificationId": "static", "scriptingSpecificationId": "python",
        "scriptingLanguage": "python", "output": "/output",
        "mainScript": {"name": "main.py", "content": "print('hello')\n"},
        "additionalScripts": [], "dependencies": dependencies,
        "enableLogsOnError": True, "enableLogsOnSuccess": False}}}}}


def configuration(participants, nodes, enclaves=None, development=False, room_id="room-1"):
    return {
        "id": room_id, "title": "Room One", "description": "A small room",
        "participants": copy.deepcopy(participants), "nodes": copy.deepcopy(nodes), "enableDevelopment": development,
        "enclaveRootCertificatePem": "-----BEGIN CERTIFICATE-----\n",
        "enclaveSpecifications": copy.deepcopy(ENCLAVES if enclaves is None else enclaves),
        "dcrSecretIdBase64": None,
        "enableServersideWasmValidation": False, "enableTestDatasets": False, "enablePostWorker": False,
        "enableSqliteWorker": False, "enableSafePythonWorkerStacktrace": False,
    }


PARTICIPANTS = [
    {"user": "owner@example.com", "permissions": [{"dataOwner": {"nodeId": "input"}}]},
    {"user": "analyst@example.com", "permissions": [{"analyst": {"nodeId": "count"}}, {"manager": {}}]},
]
NODES = [raw_leaf("input", True), sql_node("count", "SELECT COUNT(*) FROM t", [("t", "input")])]


def static_room(**kwargs):
    return {"v4": {"static": configuration(PARTICIPANTS, NODES, **kwargs)}}


def interactive_room(commits, **kwargs):
    return {"v4": {"interactive": {"initialConfiguration": configuration(PARTICIPANTS, NODES, **kwargs),
                                   "commits": commits, "enableAutomergeFeature": False}}}


ROOM_ID_HEX = "00112233445566778899aabbccddeeff"


def commit(commit_id, node, pin_hex, analysts=(), room_id_hex=ROOM_ID_HEX, enclaves=()):
    return {"id": commit_id, "name": "Commit " + commit_id, "enclaveDataRoomId": room_id_hex,
            "historyPin": pin_hex,
            "kind": {"addComputation": {"node": node, "analysts": list(analysts),
                                        "enclaveSpecifications": list(enclaves)}}}


def text(document):
    return json.dumps(document)


def strip_length(encoded):
    """The body of a length-delimited message (the varint length removed)."""
    length, shift, i = 0, 0, 0
    while True:
        byte = encoded[i]
        length |= (byte & 0x7F) << shift
        shift += 7
        i += 1
        if byte < 0x80:
            break
    assert len(encoded) - i == length
    return encoded[i:]


def history_pin(room_id_hex, encoded_commits=()):
    """The pin of the room's state after the given length-delimited commits."""
    digest = hashlib.sha256(bytes.fromhex(room_id_hex))
    for encoded in encoded_commits:
        digest.update(hashlib.sha256(strip_length(encoded)).digest())
    return digest.hexdigest()

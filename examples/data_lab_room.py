"""Creates a data lab at compute v15, compiles it, and verifies it by compiling the
written document again.

Run from the repository root after installing the module:
    python3 examples/data_lab_room.py
"""
import base64
import json

import _pvl_py

# An empty AttestationSpecification, length-delimited: enough for compiling.
ATTESTATION = base64.b64encode(b"\x00").decode()


def create_input():
    return {"v15": {
        "id": "lab-example", "name": "Data lab example", "publisherEmail": "publisher@example.com",
        "hasSegments": True, "hasDemographics": True, "hasEmbeddings": True, "numEmbeddings": 8,
        "matchingIdFormat": "EMAIL", "matchingIdHashingAlgorithm": "SHA256_HEX",
        "authenticationRootCertificatePem": "-----BEGIN CERTIFICATE-----\n",
        "driverEnclaveSpecification": {"id": "driver", "attestationProtoBase64": ATTESTATION, "workerProtocol": 1},
        "pythonEnclaveSpecification": {"id": "python", "attestationProtoBase64": ATTESTATION, "workerProtocol": 2},
        "forceSparkValidation": False, "dropInvalidRows": True}}


def main():
    lab = _pvl_py.create_data_lab_serialized(json.dumps(create_input()))
    features = _pvl_py.get_data_lab_features_serialized(lab)
    print("data lab, compute %s: %d features" % (next(iter(json.loads(lab)["v0"]["compute"])), len(features)))
    print("features:", ", ".join(features))

    room = _pvl_py.compile_data_lab_serialized(lab)
    print("compiled data room: %d bytes" % len(room))
    for node in ("Users", "Segments", "Demographics", "Embeddings", "Statistics"):
        node_id = _pvl_py.get_data_lab_node_id(getattr(_pvl_py.DataLabNode, node), features)
        print("  %-12s -> %-28s %s" % (node, node_id, "in the room" if node_id.encode() in room else "missing"))

    # A data lab is verified by compiling its document again: the same document gives the
    # same bytes, on every machine and in every run.
    print("recompiled room verified: %s" % ("ok" if _pvl_py.compile_data_lab_serialized(lab) == room else "differs"))


if __name__ == "__main__":
    main()

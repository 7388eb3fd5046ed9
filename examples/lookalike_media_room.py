"""Creates a lookalike media room at compute v3, compiles it, and verifies it the way a
participant does after retrieving it from the gateway.

Run from the repository root after installing the module:
    python3 examples/lookalike_media_room.py
"""
import base64
import json

import _pvl_py
from gateway_stand_in import publish_and_retrieve

# An empty AttestationSpecification, length-delimited: enough for compiling.
ATTESTATION = base64.b64encode(b"\x00").decode()
ROOM_ID_HEX = "00112233445566778899aabbccddeeff"


def create_input():
    record = {
        "id": "lal-example", "name": "Lookalike example",
        "mainPublisherEmail": "publisher@example.com", "mainAdvertiserEmail": "advertiser@example.com",
        "publisherEmails": ["publisher@example.com"], "advertiserEmails": ["advertiser@example.com"],
        "observerEmails": [], "agencyEmails": ["agency@example.com"],
        "enableAuditLogRetrieval": True, "enableDevComputations": False, "enableDebugMode": False,
        "modelEvaluation": {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": []},
        "authenticationRootCertificatePem": "-----BEGIN CERTIFICATE-----\n",
        "driverEnclaveSpecification": {"id": "driver", "attestationProtoBase64": ATTESTATION, "workerProtocol": 1},
        "pythonEnclaveSpecification": {"id": "python", "attestationProtoBase64": ATTESTATION, "workerProtocol": 2},
        "matchingIdFormat": "STRING", "hashMatchingIdWith": None}
    return {"v3": {"v3": record}}


def main():
    document = _pvl_py.create_lookalike_media_data_room_serialized(json.dumps(create_input()))
    features = _pvl_py.get_lookalike_media_data_room_features_serialized(document)
    print("lookalike media room, compute v3: %d features" % len(features))
    print("features:", ", ".join(features))

    room = _pvl_py.compile_lookalike_media_data_room_serialized(document)
    print("compiled data room: %d bytes" % len(room))

    publish_and_retrieve(document, room, _pvl_py.compile_lookalike_media_request_serialized,
                         _pvl_py.decompile_lookalike_media_response_serialized, ROOM_ID_HEX)


if __name__ == "__main__":
    main()

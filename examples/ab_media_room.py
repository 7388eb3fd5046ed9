"""Creates an AB media room at compute v7, compiles it, and verifies it the way a
participant does after retrieving it from the gateway.

Run from the repository root after installing the module:
    python3 examples/ab_media_room.py
"""
import base64
import json

import _pvl_py
from gateway_stand_in import publish_and_retrieve

# An empty AttestationSpecification, length-delimited: enough for compiling.
ATTESTATION = base64.b64encode(b"\x00").decode()
ROOM_ID_HEX = "00112233445566778899aabbccddeeff"


def create_input():
    return {"v7": {
        "id": "ab-example", "name": "AB media example",
        "mainPublisherEmail": "publisher@example.com", "mainAdvertiserEmail": "advertiser@example.com",
        "publisherEmails": ["publisher@example.com"], "advertiserEmails": ["advertiser@example.com"],
        "observerEmails": ["observer@example.com"], "agencyEmails": [],
        "enableDebugMode": False, "enableInsights": True, "enableLookalikeAudiences": True,
        "enableRemarketing": True, "enableDataPartner": False, "enableHideAbsoluteValuesFromInsights": False,
        "enableRuleBasedAudiences": True,
        "authenticationRootCertificatePem": "-----BEGIN CERTIFICATE-----\n",
        "driverEnclaveSpecification": {"id": "driver", "attestationProtoBase64": ATTESTATION, "workerProtocol": 1},
        "pythonEnclaveSpecification": {"id": "python", "attestationProtoBase64": ATTESTATION, "workerProtocol": 2},
        "matchingIdFormat": "EMAIL"}}


def main():
    document = _pvl_py.create_ab_media_dcr_serialized(json.dumps(create_input()))
    created = json.loads(document)["v0"]
    print("AB media room, compute %s: %d features" % (next(iter(created["compute"])), len(created["features"])))
    print("features:", ", ".join(created["features"]))

    room = _pvl_py.compile_ab_media_dcr_serialized(document)
    print("compiled data room: %d bytes" % len(room))

    publish_and_retrieve(document, room, _pvl_py.compile_ab_media_request_serialized,
                         _pvl_py.decompile_ab_media_response_serialized, ROOM_ID_HEX)


if __name__ == "__main__":
    main()

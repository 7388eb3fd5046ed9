"""Creates a media insights room at compute v5, compiles it, and verifies it the way a
participant does after retrieving it from the gateway.

Run from the repository root after installing the module:
    python3 examples/media_insights_room.py
"""
import base64
import json

import _pvl_py
from gateway_stand_in import publish_and_retrieve

# An empty AttestationSpecification, length-delimited: enough for compiling.
ATTESTATION = base64.b64encode(b"\x00").decode()
ROOM_ID_HEX = "00112233445566778899aabbccddeeff"


def create_input():
    return {"v5": {
        "id": "mi-example", "name": "Media insights example",
        "mainPublisherEmail": "publisher@example.com", "mainAdvertiserEmail": "advertiser@example.com",
        "publisherEmails": ["publisher@example.com"], "advertiserEmails": ["advertiser@example.com"],
        "observerEmails": ["observer@example.com"], "agencyEmails": [],
        "dataPartnerEmails": ["partner@example.com"],
        "enableDebugMode": False, "enableInsights": True, "enableLookalike": True, "enableRetargeting": True,
        "enableDataPartner": True, "hideAbsoluteValuesFromInsights": False, "enableExclusionTargeting": True,
        "modelEvaluation": {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": []},
        "authenticationRootCertificatePem": "-----BEGIN CERTIFICATE-----\n",
        "driverEnclaveSpecification": {"id": "driver", "attestationProtoBase64": ATTESTATION, "workerProtocol": 1},
        "pythonEnclaveSpecification": {"id": "python", "attestationProtoBase64": ATTESTATION, "workerProtocol": 2},
        "matchingIdFormat": "EMAIL", "hashMatchingIdWith": "SHA256_HEX"}}


def main():
    document = _pvl_py.create_media_insights_dcr_serialized(json.dumps(create_input()))
    created = json.loads(document)["v0"]
    print("media insights room, compute %s: %d features" % (next(iter(created["compute"])), len(created["features"])))
    print("features:", ", ".join(created["features"]))

    room = _pvl_py.compile_media_insights_dcr_serialized(document)
    print("compiled data room: %d bytes" % len(room))

    publish_and_retrieve(document, room, _pvl_py.compile_media_insights_request_serialized,
                         _pvl_py.decompile_media_insights_response_serialized, ROOM_ID_HEX)


if __name__ == "__main__":
    main()

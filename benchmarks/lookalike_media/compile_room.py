"""Times the compile of the largest lookalike room against Python's json.loads.

Usage: PYTHONPATH=<build-dir> python3 benchmarks/lookalike_media/compile_room.py [participants per role]

The room is compute v3, the newest, with every feature on and 1,000 e-mail addresses in
each of the four roles by default: its size grows with the participants, each of whom
receives the whole permission list of the role. Prints the ratio to json.loads, the
output rate and the rate of a plain bytes copy of the same size, all measured in this
one run; the compile and the copy each take the best of 20 calls.
"""
import base64
import json
import os
import sys

import _pvl_py

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from rates import report  # noqa: E402

VERSION = 3
SPEC = {"id": "e", "attestationProtoBase64": base64.b64encode(b"\x00").decode(), "workerProtocol": 1}


def create_input(participants):
    def emails(role):
        return ["%s%d@example.com" % (role, i) for i in range(participants)]

    record = {"id": "room", "name": "Room", "mainPublisherEmail": "publisher0@example.com",
              "mainAdvertiserEmail": "advertiser0@example.com", "publisherEmails": emails("publisher"),
              "advertiserEmails": emails("advertiser"), "observerEmails": emails("observer"),
              "agencyEmails": emails("agency"), "enableAuditLogRetrieval": True, "enableDevComputations": True,
              "authenticationRootCertificatePem": "-----CERT-----", "driverEnclaveSpecification": SPEC,
              "pythonEnclaveSpecification": SPEC, "matchingIdFormat": "STRING", "hashMatchingIdWith": None,
              "enableDebugMode": True, "modelEvaluation": {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": []}}
    return json.dumps({"v3": {"v%d" % VERSION: record}})


def main():
    participants = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    document = _pvl_py.create_lookalike_media_data_room_serialized(create_input(participants))
    report(f"lookalike compute v{VERSION}, {participants:,} participants per role", document,
           _pvl_py.compile_lookalike_media_data_room_serialized, repetitions=20)


if __name__ == "__main__":
    main()

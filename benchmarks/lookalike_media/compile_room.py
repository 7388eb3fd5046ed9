"""Times the compile of a large lookalike room against Python's json.loads of its document.

Usage: PYTHONPATH=<build-dir> python3 benchmarks/lookalike_media/compile_room.py [participants]

The room is the newest compute whose package archive the module carries, with every
feature on and `participants` e-mail addresses in each of the four roles (250 by default):
its size grows with the participants, each of whom receives the whole permission list of
the role. Both timings are the best of several repetitions taken in this one run.
"""
import base64
import json
import sys
import time

import _pvl_py

SPEC = {"id": "e", "attestationProtoBase64": base64.b64encode(b"\x00").decode(), "workerProtocol": 1}


def create_input(version, participants):
    def emails(role):
        return ["%s%d@example.com" % (role, i) for i in range(participants)]

    record = {"id": "room", "name": "Room", "mainPublisherEmail": "publisher0@example.com",
              "mainAdvertiserEmail": "advertiser0@example.com", "publisherEmails": emails("publisher"),
              "advertiserEmails": emails("advertiser"), "observerEmails": emails("observer"),
              "agencyEmails": emails("agency"), "enableAuditLogRetrieval": True, "enableDevComputations": True,
              "authenticationRootCertificatePem": "-----CERT-----", "driverEnclaveSpecification": SPEC,
              "pythonEnclaveSpecification": SPEC, "matchingIdFormat": "STRING", "hashMatchingIdWith": None}
    if version >= 1:
        record.update(enableDebugMode=True, modelEvaluation={"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": []})
    return json.dumps({"v3": {"v%d" % version: record}})


def best(function, repetitions=7):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    participants = int(sys.argv[1]) if len(sys.argv) > 1 else 250
    for version in (3, 2, 1, 0):
        document = _pvl_py.create_lookalike_media_data_room_serialized(create_input(version, participants))
        try:
            compiled = _pvl_py.compile_lookalike_media_data_room_serialized(document)
        except OSError as failure:
            if "not available yet" in str(failure):
                continue
            raise
        compile_time = best(lambda: _pvl_py.compile_lookalike_media_data_room_serialized(document))
        parse_time = best(lambda: json.loads(document))
        print("compute v%d, %d participants per role: %d bytes in, %d bytes out" %
              (version, participants, len(document), len(compiled)))
        print("  compile %.2f ms, json.loads %.2f ms, ratio %.1f" %
              (compile_time * 1e3, parse_time * 1e3, compile_time / parse_time))
        return
    print("no lookalike compute with its package archive in the module")


if __name__ == "__main__":
    main()

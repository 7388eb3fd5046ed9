"""Times the compile of the largest data lab: every dataset and the most embedding columns.

Usage: PYTHONPATH=<build-dir> python3 benchmarks/data_lab/compile_data_lab.py [embeddings] [version]

A data lab's room is a fixed graph; what grows is the embeddings table's validation
configuration, one column per embedding (4,096 at most). The newest compute version whose
package archive the module carries is used unless a version is given. Timings are the
best of several repetitions in this one run.
"""
import json
import sys
import time

import _pvl_py

ATTESTATION = "BxoFEgNwY3I="


def create_input(version, embeddings):
    record = {"id": "lab", "name": "Benchmark lab", "publisherEmail": "publisher@example.com",
              "hasSegments": True, "hasDemographics": True, "hasEmbeddings": True, "numEmbeddings": embeddings,
              "matchingIdFormat": "EMAIL", "matchingIdHashingAlgorithm": "SHA256_HEX",
              "authenticationRootCertificatePem": "PEM",
              "driverEnclaveSpecification": {"id": "driver", "attestationProtoBase64": ATTESTATION,
                                             "workerProtocol": 1},
              "pythonEnclaveSpecification": {"id": "python", "attestationProtoBase64": ATTESTATION,
                                             "workerProtocol": 2},
              "forceSparkValidation": True, "dropInvalidRows": True}
    return json.dumps({"v%d" % version: record})


def best(function, repetitions=20):
    timings = []
    for _ in range(repetitions):
        start = time.perf_counter()
        function()
        timings.append(time.perf_counter() - start)
    return min(timings)


def main():
    embeddings = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    versions = [int(sys.argv[2])] if len(sys.argv) > 2 else range(15, -1, -1)
    for version in versions:
        lab = _pvl_py.create_data_lab_serialized(create_input(version, embeddings))
        try:
            room = _pvl_py.compile_data_lab_serialized(lab)
        except OSError as error:
            if "not available yet" in str(error):
                continue
            raise
        compile_time = best(lambda: _pvl_py.compile_data_lab_serialized(lab))
        parse_time = best(lambda: json.loads(lab))
        print("compute v%d, %d embeddings: room %d bytes, compile %.3f ms (json.loads of the input %.3f ms)"
              % (version, embeddings, len(room), compile_time * 1e3, parse_time * 1e3))
        return


if __name__ == "__main__":
    main()

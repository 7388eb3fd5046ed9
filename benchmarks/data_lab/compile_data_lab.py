"""Times the compile of the largest data lab against Python's json.loads.

Usage: PYTHONPATH=<build-dir> python3 benchmarks/data_lab/compile_data_lab.py [embeddings] [version]

A data lab's room is a fixed graph; what grows is the embeddings table's validation
configuration, one column per embedding (4,096 at most). Compute v15, the newest, is used
unless a version is given. Prints the ratio to json.loads and the output rate, measured in
this one run (no copy's rate: the output is mostly configuration written from the input).
"""
import json
import os
import sys

import _pvl_py

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from rates import report  # noqa: E402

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


def main():
    embeddings = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    version = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    lab = _pvl_py.create_data_lab_serialized(create_input(version, embeddings))
    report(f"data lab compute v{version}, {embeddings:,} embeddings", lab, _pvl_py.compile_data_lab_serialized,
           repetitions=20, against_copy=False)


if __name__ == "__main__":
    main()

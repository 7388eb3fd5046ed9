"""Data-lab documents and creation inputs for the tests."""
import json

VERSIONS = ["v%d" % i for i in range(16)]

DRIVER = {"id": "driver-1", "attestationProtoBase64": "", "workerProtocol": 1}
PYTHON = {"id": "python-1", "attestationProtoBase64": "", "workerProtocol": 2}


def compute_record(**changes):
    record = {
        "id": "lab-1",
        "name": "Lab one",
        "publisherEmail": "publisher@example.com",
        "numEmbeddings": 3,
        "matchingIdFormat": "EMAIL",
        "matchingIdHashingAlgorithm": None,
        "authenticationRootCertificatePem": "-----CERT-----",
        "driverEnclaveSpecification": dict(DRIVER),
        "pythonEnclaveSpecification": dict(PYTHON),
    }
    record.update(changes)
    return record


PROVIDES = {"optional": [{"name": "MATCHING_DATA", "details": {"type": "DATASET"}}], "required": []}


def document(compute, features=("COMPUTE_STATISTICS", "VALIDATE_MATCHING"), provides=PROVIDES):
    return {"v0": {"features": list(features), "provides": provides, "compute": compute}}


def text(value):
    return json.dumps(value, separators=(",", ":"))

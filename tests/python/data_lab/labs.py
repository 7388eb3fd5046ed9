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


def create_input(version, has_segments=True, has_demographics=True, has_embeddings=True, force_spark=None,
                 drop_invalid_rows=None, **changes):
    """A creation record of `version` (index) with the keys that version has."""
    record = {"id": "lab-1", "name": "Lab one", "publisherEmail": "publisher@example.com"}
    if version >= 2:
        record["hasSegments"] = has_segments
    record.update({
        "hasDemographics": has_demographics,
        "hasEmbeddings": has_embeddings,
        "numEmbeddings": 3,
        "matchingIdFormat": "EMAIL",
        "matchingIdHashingAlgorithm": None,
        "authenticationRootCertificatePem": "-----CERT-----",
        "driverEnclaveSpecification": dict(DRIVER),
        "pythonEnclaveSpecification": dict(PYTHON),
    })
    if force_spark is not None:
        record["forceSparkValidation"] = force_spark
    if drop_invalid_rows is not None:
        record["dropInvalidRows"] = drop_invalid_rows
    record.update(changes)
    return {"v%d" % version: record}

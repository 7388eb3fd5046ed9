"""AB media documents for the tests: a compute record of the seventeen members, wrapped
into a document of any compute version."""

import copy
import json

ENCLAVE = {"id": "driver-1", "attestationProtoBase64": "AAEC", "workerProtocol": 1}
PYTHON_ENCLAVE = {"id": "python-1", "attestationProtoBase64": "AwQF", "workerProtocol": 2}

CONSUMES = {
    "optional": [{"name": "SEGMENTS_DATA", "details": {"type": "DATASET"}}],
    "required": {"and": [
        {"has": {"name": "MATCHING_DATA", "details": {"type": "DATASET"}}},
        {"has": {"name": "MATCHING_DATA_USER_ID_FORMAT", "details": {"type": "PROPERTY", "value": "EMAIL"}}},
    ]},
}


def compute(**changes):
    record = {
        "id": "room-1",
        "name": "AB room",
        "mainPublisherEmail": "pub@x.io",
        "mainAdvertiserEmail": "adv@x.io",
        "publisherEmails": ["pub@x.io"],
        "advertiserEmails": ["adv@x.io"],
        "observerEmails": [],
        "agencyEmails": ["agency@x.io"],
        "dataPartnerEmails": None,
        "matchingIdFormat": "EMAIL",
        "hashMatchingIdWith": None,
        "modelEvaluation": None,
        "authenticationRootCertificatePem": "-----BEGIN CERTIFICATE-----\n",
        "driverEnclaveSpecification": copy.deepcopy(ENCLAVE),
        "pythonEnclaveSpecification": copy.deepcopy(PYTHON_ENCLAVE),
        "rateLimitPublishDataWindowSeconds": 604800,
        "rateLimitPublishDataNumPerWindow": 10,
    }
    record.update(changes)
    return record


def document(version="v0", features=("ENABLE_INSIGHTS",), consumes=CONSUMES, record=None):
    inner_compute = None if version is None else {version: compute() if record is None else record}
    return {"v0": {"features": list(features), "consumes": consumes, "compute": inner_compute}}


def text(value):
    """Compact JSON text, keys in the order given (the writer's own form)."""
    return json.dumps(value, separators=(",", ":"))

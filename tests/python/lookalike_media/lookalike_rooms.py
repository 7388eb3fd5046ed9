"""Lookalike documents, create inputs and requests for the tests."""
import base64
import json

# An empty attestation specification, length-delimited (the single byte 00).
EMPTY_SPEC = base64.b64encode(b"\x00").decode()
DRIVER = {"id": "driver-1", "attestationProtoBase64": EMPTY_SPEC, "workerProtocol": 1}
PYTHON = {"id": "python-1", "attestationProtoBase64": EMPTY_SPEC, "workerProtocol": 2}

PARTICIPANTS = {
    "mainPublisherEmail": "publisher@example.com",
    "mainAdvertiserEmail": "advertiser@example.com",
    "publisherEmails": ["publisher@example.com"],
    "advertiserEmails": ["advertiser@example.com", "advertiser2@example.com"],
    "observerEmails": ["observer@example.com"],
    "agencyEmails": ["agency@example.com"],
}


def text(value):
    return json.dumps(value, separators=(",", ":"))


def flat_room(**changes):
    """The nineteen members of a v0 to v2 room, in declaration order."""
    record = {"id": "room-1", "name": "Room one", **PARTICIPANTS,
              "enableDownloadByPublisher": False, "enableDownloadByAdvertiser": False,
              "enableDownloadByAgency": False, "enableOverlapInsights": False,
              "enableAuditLogRetrieval": False, "enableDevComputations": False,
              "authenticationRootCertificatePem": "-----CERT-----",
              "driverEnclaveSpecification": dict(DRIVER), "pythonEnclaveSpecification": dict(PYTHON),
              "matchingIdFormat": "EMAIL", "hashMatchingIdWith": None}
    record.update(changes)
    return record


def create_compute(version, **changes):
    """A create input of compute `version` (0 to 3), in declaration order."""
    record = {"id": "room-3", "name": "Room three", **PARTICIPANTS,
              "enableAuditLogRetrieval": False, "enableDevComputations": False}
    if version >= 1:
        record.update({"enableDebugMode": False, "modelEvaluation": None})
    record.update({"enableRateLimitingOnPublishDataset": None, "rateLimitPublishDataWindowSeconds": None,
                   "rateLimitPublishDataNumPerWindow": None,
                   "authenticationRootCertificatePem": "-----CERT-----",
                   "driverEnclaveSpecification": dict(DRIVER), "pythonEnclaveSpecification": dict(PYTHON),
                   "matchingIdFormat": "STRING", "hashMatchingIdWith": None})
    record.update(changes)
    return record


def stored_compute(version, **changes):
    """A stored compute of `version` (0 to 3), in declaration order."""
    record = {"id": "room-3", "name": "Room three", **PARTICIPANTS}
    if version >= 1:
        record["enableDebugMode"] = False
    record.update({"matchingIdFormat": "STRING", "hashMatchingIdWith": None})
    if version >= 1:
        record["modelEvaluation"] = None
    record.update({"authenticationRootCertificatePem": "-----CERT-----",
                   "driverEnclaveSpecification": dict(DRIVER), "pythonEnclaveSpecification": dict(PYTHON),
                   "rateLimitPublishDataWindowSeconds": 604800, "rateLimitPublishDataNumPerWindow": 10})
    record.update(changes)
    return record


def dataset(name):
    return {"name": name, "details": {"type": "DATASET"}}


def prop(name, value):
    return {"name": name, "details": {"type": "PROPERTY", "value": value}}


def supported(name):
    return {"name": name, "details": {"type": "SUPPORTED"}}


def v3_document(compute, features=("GENERATE_INSIGHTS_COMPUTATION",), consumes=None):
    consumes = consumes or {"optional": [dataset("DEMOGRAPHICS_DATA")],
                            "required": [dataset("MATCHING_DATA"), prop("MATCHING_DATA_USER_ID_FORMAT", "STRING")]}
    return {"v3": {"features": list(features), "consumes": consumes, "compute": compute}}

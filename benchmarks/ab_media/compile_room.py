"""Times the compile of the largest AB media room against Python's json.loads.

Usage: PYTHONPATH=<build-dir> python3 benchmarks/ab_media/compile_room.py [participants per role]

The room is compute v7, the newest, created with every switch on (debug mode, insights,
lookalike and rule-based audiences, remarketing, data partners, hidden absolute values,
model evaluation, advertiser download, rate limiting) and 1,000 participants in each of
the five roles by default: each participant receives the whole permission list of the
role. Prints the ratio to json.loads, the output rate and the rate of a plain bytes copy
of the same size, all measured in this one run; the compile and the copy each take the
best of 20 calls.
"""
import base64
import json
import os
import sys

import _pvl_py

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from rates import emails as participant_emails, report  # noqa: E402

VERSION = "v7"
SPEC = base64.b64encode(b"\x00").decode()


def room(per_role):
    emails = participant_emails(per_role, ("publisher", "advertiser", "observer", "agency", "partner"))
    create = {VERSION: {
        "id": "bench", "name": "Benchmark room",
        "mainPublisherEmail": emails["publisher"][0], "mainAdvertiserEmail": emails["advertiser"][0],
        "publisherEmails": emails["publisher"], "advertiserEmails": emails["advertiser"],
        "observerEmails": emails["observer"], "agencyEmails": emails["agency"],
        "dataPartnerEmails": emails["partner"],
        "enableDebugMode": True, "enableInsights": True, "enableLookalikeAudiences": True,
        "enableRemarketing": True, "enableDataPartner": True, "enableHideAbsoluteValuesFromInsights": True,
        "enableRuleBasedAudiences": True, "enableDropInvalidRows": True,
        "modelEvaluation": {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["JACCARD"]},
        "enableRateLimitingOnPublishDataset": True, "rateLimitPublishDataWindowSeconds": 604800,
        "rateLimitPublishDataNumPerWindow": 10, "enableAdvertiserAudienceDownload": True,
        "authenticationRootCertificatePem": "PEM",
        "driverEnclaveSpecification": {"id": "driver", "attestationProtoBase64": SPEC, "workerProtocol": 1},
        "pythonEnclaveSpecification": {"id": "python", "attestationProtoBase64": SPEC, "workerProtocol": 2},
        "matchingIdFormat": "EMAIL", "hashMatchingIdWith": "SHA256_HEX"}}
    document = _pvl_py.create_ab_media_dcr_serialized(json.dumps(create))
    assert list(json.loads(document)["v0"]["compute"]) == [VERSION]
    return document


def main():
    per_role = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    report(f"AB media compute {VERSION}, {per_role:,} participants per role", room(per_role),
           _pvl_py.compile_ab_media_dcr_serialized, repetitions=20)


if __name__ == "__main__":
    main()

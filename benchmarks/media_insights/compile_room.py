"""Times the compile of the largest media insights room against Python's json.loads.

Usage: PYTHONPATH=<build-dir> python3 benchmarks/media_insights/compile_room.py [participants per role]

The room is compute v5, the newest, with every feature (debug export nodes, data
partners, advertiser download, model quality, exclusion targeting) and 1,000
participants in each of the five roles by default: the largest graph a media insights
room compiles, with a user-permission element per participant. Prints the ratio to
json.loads, the output rate and the rate of a plain bytes copy of the same size, all
measured in this one run; the compile and the copy each take the best of 20 calls.
"""
import base64
import json
import os
import sys

import _pvl_py

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from rates import emails as participant_emails, report  # noqa: E402

VERSION = "v5"
FEATURES = ["ENABLE_LOOKALIKE", "ENABLE_INSIGHTS", "ENABLE_RETARGETING", "HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS",
            "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_DEBUG_MODE",
            "ENABLE_DATA_PARTNER", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD", "ENABLE_EXCLUSION_TARGETING"]


def room(per_role):
    spec = base64.b64encode(b"\x00").decode()
    emails = participant_emails(per_role, ("publisher", "advertiser", "observer", "agency", "partner"))
    create = {VERSION: {
        "id": "bench", "name": "Benchmark room",
        "mainPublisherEmail": emails["publisher"][0], "mainAdvertiserEmail": emails["advertiser"][0],
        "publisherEmails": emails["publisher"], "advertiserEmails": emails["advertiser"],
        "observerEmails": emails["observer"], "agencyEmails": emails["agency"],
        "dataPartnerEmails": emails["partner"],
        "enableDebugMode": True, "enableInsights": True, "enableLookalike": True, "enableRetargeting": True,
        "enableDataPartner": True, "hideAbsoluteValuesFromInsights": True, "enableExclusionTargeting": True,
        "enableAdvertiserAudienceDownload": True, "enableRateLimitingOnPublishDataset": True,
        "modelEvaluation": {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["JACCARD"]},
        "authenticationRootCertificatePem": "PEM",
        "driverEnclaveSpecification": {"id": "driver", "attestationProtoBase64": spec, "workerProtocol": 1},
        "pythonEnclaveSpecification": {"id": "python", "attestationProtoBase64": spec, "workerProtocol": 2},
        "matchingIdFormat": "EMAIL"}}
    document = json.loads(_pvl_py.create_media_insights_dcr_serialized(json.dumps(create)))
    assert list(document["v0"]["compute"]) == [VERSION]
    # Switch on every feature the compute knows, whatever the creation derived.
    document["v0"]["features"] = sorted(set(document["v0"]["features"]) | set(FEATURES))
    return json.dumps(document)


def main():
    per_role = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    report(f"media insights compute {VERSION}, {per_role:,} participants per role", room(per_role),
           _pvl_py.compile_media_insights_dcr_serialized, repetitions=20)


if __name__ == "__main__":
    main()

"""Times the compile of a large media insights room against Python's json.loads.

Usage: PYTHONPATH=<build-dir> python3 benchmarks/media_insights/compile_room.py [participants per role]

The room has every feature (debug export nodes, data partners, advertiser download, model
quality) and 1,000 participants per role by default: the largest graph a media insights
room compiles, with a user-permission element per participant. It is built for the newest
compute version whose package archive the module carries. Both timings are the best of
several repetitions in this one run.
"""
import base64
import json
import sys
import time

import _pvl_py

FEATURES = ["ENABLE_LOOKALIKE", "ENABLE_INSIGHTS", "ENABLE_RETARGETING", "HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS",
            "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_DEBUG_MODE",
            "ENABLE_DATA_PARTNER", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD"]


def room(per_role, version):
    spec = base64.b64encode(b"\x00").decode()
    emails = {role: ["%s-%05d@example.com" % (role, i) for i in range(per_role)]
              for role in ("publisher", "advertiser", "observer", "agency", "partner")}
    create = {version: {
        "id": "bench", "name": "Benchmark room",
        "mainPublisherEmail": emails["publisher"][0], "mainAdvertiserEmail": emails["advertiser"][0],
        "publisherEmails": emails["publisher"], "advertiserEmails": emails["advertiser"],
        "observerEmails": emails["observer"], "agencyEmails": emails["agency"],
        "dataPartnerEmails": emails["partner"],
        "enableDebugMode": True, "enableInsights": True, "enableLookalike": True, "enableRetargeting": True,
        "enableDataPartner": True, "hideAbsoluteValuesFromInsights": True, "enableAdvertiserAudienceDownload": True,
        "modelEvaluation": {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["JACCARD"]},
        "authenticationRootCertificatePem": "PEM",
        "driverEnclaveSpecification": {"id": "driver", "attestationProtoBase64": spec, "workerProtocol": 1},
        "pythonEnclaveSpecification": {"id": "python", "attestationProtoBase64": spec, "workerProtocol": 2},
        "matchingIdFormat": "EMAIL"}}
    # Each creation version reads its own keys and skips the others.
    document = json.loads(_pvl_py.create_media_insights_dcr_serialized(json.dumps(create)))
    document["v0"]["features"] = FEATURES
    return json.dumps(document)


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    per_role = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    for version in ("v2", "v1", "v0"):
        text = room(per_role, version)
        try:
            _pvl_py.compile_media_insights_dcr_serialized(text)
            break
        except OSError as error:
            if "not available yet" not in str(error):
                raise
    parse, _ = best(lambda: json.loads(text))
    compile_time, data = best(lambda: _pvl_py.compile_media_insights_dcr_serialized(text))
    print(f"compute {version}, input {len(text):,} bytes, room {len(data):,} bytes")
    # Every participant carries its role's whole permission list, so the output dwarfs the
    # input: the output rate is the figure to watch.
    print(f"json.loads {parse * 1e3:.2f} ms, compile {compile_time * 1e3:.2f} ms, ratio {compile_time / parse:.1f}, "
          f"{len(data) / compile_time / 1e6:.0f} MB/s of output")


if __name__ == "__main__":
    main()

"""Output rate of the media rooms against a plain copy of the same number of bytes.

Usage: PYTHONPATH=<build-dir> python3 benchmarks/media_write_rate.py [participants per role] [kind...]

Media insights v5, lookalike compute v3 and AB media v7 rooms with every feature on and
`participants` addresses (1,000 by default) in each role. Every participant of a role
carries the same permission list, so the output is many times the input and the figure to
watch is the output rate: it is set against `bytes(buffer)` of a buffer of the output's size
(an allocation and a copy, the least any call returning that many bytes can cost), measured
in the same run. Each time is the best of several repetitions; the garbage collector is off.
"""
import base64
import gc
import json
import sys
import time

import _pvl_py

SPEC = {"id": "driver", "attestationProtoBase64": base64.b64encode(b"\x00").decode(), "workerProtocol": 1}
PYTHON_SPEC = {"id": "python", "attestationProtoBase64": base64.b64encode(b"\x00").decode(), "workerProtocol": 2}


def emails(role, count):
    return ["%s-%05d@example.com" % (role, i) for i in range(count)]


def people(count, partners=True):
    record = {"mainPublisherEmail": "publisher-00000@example.com",
              "mainAdvertiserEmail": "advertiser-00000@example.com",
              "publisherEmails": emails("publisher", count), "advertiserEmails": emails("advertiser", count),
              "observerEmails": emails("observer", count), "agencyEmails": emails("agency", count)}
    if partners:
        record["dataPartnerEmails"] = emails("partner", count)
    return record


def media_insights(count):
    create = {"v5": dict(
        people(count), id="bench", name="Benchmark room", enableDebugMode=True, enableInsights=True,
        enableLookalike=True, enableRetargeting=True, enableDataPartner=True, hideAbsoluteValuesFromInsights=True,
        enableAdvertiserAudienceDownload=True, enableExclusionTargeting=True,
        modelEvaluation={"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["JACCARD"]},
        authenticationRootCertificatePem="PEM", driverEnclaveSpecification=SPEC,
        pythonEnclaveSpecification=PYTHON_SPEC, matchingIdFormat="EMAIL")}
    document = _pvl_py.create_media_insights_dcr_serialized(json.dumps(create))
    return document, _pvl_py.compile_media_insights_dcr_serialized


def lookalike(count):
    record = dict(people(count, partners=False), id="bench", name="Benchmark room", enableAuditLogRetrieval=True,
                  enableDevComputations=True, authenticationRootCertificatePem="PEM",
                  driverEnclaveSpecification=SPEC, pythonEnclaveSpecification=PYTHON_SPEC,
                  matchingIdFormat="STRING", hashMatchingIdWith=None, enableDebugMode=True,
                  modelEvaluation={"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": []})
    document = _pvl_py.create_lookalike_media_data_room_serialized(json.dumps({"v3": {"v3": record}}))
    return document, _pvl_py.compile_lookalike_media_data_room_serialized


def ab_media(count):
    switches = ["enableDebugMode", "enableInsights", "enableLookalikeAudiences", "enableRemarketing",
                "enableDataPartner", "enableHideAbsoluteValuesFromInsights", "enableRuleBasedAudiences"]
    record = dict(people(count), id="bench", name="Benchmark room", authenticationRootCertificatePem="PEM",
                  driverEnclaveSpecification=SPEC, pythonEnclaveSpecification=PYTHON_SPEC,
                  matchingIdFormat="EMAIL", modelEvaluation={"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": []},
                  enableAdvertiserAudienceDownload=True, enableRateLimitingOnPublishDataset=True)
    record.update({switch: True for switch in switches})
    document = _pvl_py.create_ab_media_dcr_serialized(json.dumps({"v7": record}))
    return document, _pvl_py.compile_ab_media_dcr_serialized


KINDS = {"media_insights_v5": media_insights, "lookalike_v3": lookalike, "ab_media_v7": ab_media}


def best(function, repetitions=9):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    kinds = sys.argv[2:] or list(KINDS)
    gc.disable()
    for kind in kinds:
        document, compile_room = KINDS[kind](count)
        data = compile_room(document)
        buffer = bytearray(len(data))
        copy = best(lambda: bytes(buffer))
        room = best(lambda: compile_room(document))
        parse = best(lambda: json.loads(document))
        out_rate = len(data) / room / 1e6
        copy_rate = len(data) / copy / 1e6
        print(f"{kind}: {count} per role, {len(document):,} bytes in, {len(data):,} bytes out; "
              f"compile {room * 1e3:.2f} ms ({room / parse:.0f}x json.loads), {out_rate:.0f} MB/s; "
              f"bytes copy {copy * 1e3:.2f} ms, {copy_rate:.0f} MB/s; output rate / copy rate {out_rate / copy_rate:.3f}")


if __name__ == "__main__":
    main()

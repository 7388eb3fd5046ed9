"""AB media documents: reading with exact failures, canonical writing, features,
requirements, the upgrade to compute v7 and the compile dispatch."""

import json

from pathlib import Path

import pytest

import _pvl_py as m

from ab_documents import CONSUMES, compute, document, text

FEATURES = "Failed to get features for Rovivavi Derizov OZA: "
UNTAGGED = "data did not match any variant of untagged enum AbMediaComputeOrUnknown"
COMPUTES = ["v%d" % i for i in range(8)]


def canonical(value):
    return text(value)


def reading_error(document_text):
    with pytest.raises(OSError) as err:
        m.get_ab_media_dcr_features_serialized(document_text)
    message = str(err.value)
    assert message.startswith(FEATURES)
    return message[len(FEATURES):]


def with_compute(compute_text):
    return '{"v0":{"features":[],"consumes":%s,"compute":%s}}' % (text(CONSUMES), compute_text)


# Positions count lines from 1 and bytes within the line; a failure of the compute member
# is placed after its value, where the record's closing brace stands.
READING_ERRORS = [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("[]", "expected value at line 1 column 1"),
    ('["v0",{}]', "expected value at line 1 column 1"),
    ("{}", "expected value at line 1 column 2"),
    ('"v0"', "invalid type: unit variant, expected newtype variant"),
    ('"v1"', "unknown variant `v1`, expected `v0` at line 1 column 4"),
    ('{"v1":{}}', "unknown variant `v1`, expected `v0` at line 1 column 5"),
    ('{"v0":{"features":[],"consumes":{"optional":[]},"compute":null},"v1":{}}', "expected value at line 1 column 63"),
    ('{"v0":{"features":[],"consumes":{"optional":[]},"compute":null}} x', "trailing characters at line 1 column 66"),
    ('{"v0":{"features":[],"consumes":{"optional":[]}}}', "missing field `compute` at line 1 column 48"),
    ('{"v0":{"consumes":{"optional":[]}}}', "missing field `features` at line 1 column 34"),
    ('{"v0":{"features":[],"features":[]}}', "duplicate field `features` at line 1 column 31"),
    ('{"v0":[["ENABLE_DEBUG_MODE"],{"optional":[]}]}',
     "invalid length 2, expected struct AbMediaDcrInner with 3 elements at line 1 column 45"),
    ('{"v0":"x"}', "invalid type: string \"x\", expected struct AbMediaDcrInner at line 1 column 9"),
    ('{"v0":{"features":[1]}}', "invalid type: integer `1`, expected a string at line 1 column 20"),
    (with_compute('"v3"'), UNTAGGED + " at line 1 column 293"),
    (with_compute("{}"), UNTAGGED + " at line 1 column 291"),
    (with_compute("5"), UNTAGGED + " at line 1 column 290"),
    (with_compute(text({"v8": compute()})), UNTAGGED),
    (with_compute(text({"v3": compute(), "v4": compute()})), UNTAGGED),
    (with_compute('{"v3":%s,"v3":%s}' % (text(compute()), text(compute()))), UNTAGGED),
    (with_compute(text({"v2": {k: v for k, v in compute().items() if k != "name"}})), UNTAGGED),
    (with_compute(text({"v2": compute(matchingIdFormat="email")})), UNTAGGED),
    (with_compute(text({"v2": compute(rateLimitPublishDataNumPerWindow=-1)})), UNTAGGED),
    (with_compute('{"v0":[}'), "expected value at line 1 column 296"),
]


@pytest.mark.parametrize("document_text,message", READING_ERRORS)
def test_reading_errors(document_text, message):
    got = reading_error(document_text)
    if " at line " in message:
        assert got == message
    else:
        assert got.startswith(message)


def test_every_reading_failure_reaches_every_operation():
    bad = '{"v1":{}}'
    expected = "unknown variant `v1`, expected `v0` at line 1 column 5"
    for fn, prefix in [
        (m.compile_ab_media_dcr_serialized, "Failed to compile Rovivavi Derizov OZA: "),
        (m.get_ab_media_data_room_requirements_serialized, "Failed to get requirements for Rovivavi Derizov OZA: "),
        (m.get_ab_media_dcr_features_serialized, FEATURES),
    ]:
        with pytest.raises(OSError) as err:
            fn(bad)
        assert str(err.value) == prefix + expected
    with pytest.raises(OSError) as err:
        m.upgrade_ab_media_dcr_to_latest(bad)
    assert str(err.value) == ('Failed to decode input: Error("unknown variant `v1`, expected `v0`", line: 1, column: 5)')


@pytest.mark.parametrize("version", COMPUTES)
def test_upgrade_moves_every_member_to_v7(version):
    record = compute(dataPartnerEmails=["dp@x.io"], hashMatchingIdWith="SHA256_HEX",
                     modelEvaluation={"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["JACCARD", "ROC_CURVE"]},
                     rateLimitPublishDataNumPerWindow=4294967295)
    source = document(version, features=["ENABLE_DEBUG_MODE", "ENABLE_DEBUG_MODE"], record=record)
    upgraded = m.upgrade_ab_media_dcr_to_latest(text(source))
    assert upgraded == canonical(document("v7", features=["ENABLE_DEBUG_MODE", "ENABLE_DEBUG_MODE"], record=record))
    assert m.upgrade_ab_media_dcr_to_latest(upgraded) == upgraded


def test_writer_is_canonical():
    # Keys in another order, extra keys, absent optional members and defaults.
    record = compute()
    for key in ("dataPartnerEmails", "hashMatchingIdWith", "modelEvaluation",
                "rateLimitPublishDataWindowSeconds", "rateLimitPublishDataNumPerWindow"):
        del record[key]
    shuffled = dict(reversed(list(record.items())), extra={"x": [1]})
    source = {"v0": {"compute": {"v7": shuffled}, "unknownKey": 1,
                     "consumes": {"required": CONSUMES["required"], "optional": CONSUMES["optional"]},
                     "features": ["B", "A"]}}
    written = m.upgrade_ab_media_dcr_to_latest(json.dumps(source, indent=2))
    assert written == canonical(document("v7", features=["B", "A"]))
    # The array form of the record reads as the object form.
    array_form = {"v0": [["B", "A"], CONSUMES, {"v7": list(compute().values())}]}
    assert m.upgrade_ab_media_dcr_to_latest(text(array_form)) == written


def test_unknown_compute():
    source = text(document(None, features=["ENABLE_INSIGHTS", "X", "ENABLE_INSIGHTS"]))
    with pytest.raises(OSError) as err:
        m.compile_ab_media_dcr_serialized(source)
    assert str(err.value) == "Failed to compile Rovivavi Derizov OZA: Unknown media insights computation definition"
    with pytest.raises(OSError) as err:
        m.upgrade_ab_media_dcr_to_latest(source)
    assert str(err.value) == ("Failed to upgrade Rovivavi Derizov OZA: "
                              "Cannot convert an unknown compute payload to a next version")
    assert m.get_ab_media_dcr_features_serialized(source) == ["ENABLE_INSIGHTS", "X", "ENABLE_INSIGHTS"]
    assert m.get_ab_media_data_room_requirements_serialized(source) == text(CONSUMES)


def test_requirements_are_written_canonically():
    consumes = {"required": {"has": {"details": {"value": "EMAIL", "type": "PROPERTY"}, "name": "F"}},
                "optional": [], "zzz": None}
    source = text(document("v3", consumes=consumes))
    assert m.get_ab_media_data_room_requirements_serialized(source) == (
        '{"optional":[],"required":{"has":{"name":"F","details":{"type":"PROPERTY","value":"EMAIL"}}}}')
    assert m.get_ab_media_dcr_features_serialized(text(document("v3", features=[]))) == []


# The package archive each compute version places (v3 shares that of v2, v5 and v6 that of v4).
ARCHIVES = {"v0": "v0", "v1": "v1", "v2": "v2", "v3": "v2", "v4": "v4", "v5": "v4", "v6": "v4", "v7": "v7"}


@pytest.mark.parametrize("version", COMPUTES)
def test_compile_dispatches_on_the_compute_version(version):
    # A version whose package archive the module carries places it whole; one whose archive it
    # does not carry is refused, never given other bytes.
    archive = Path(__file__).resolve().parents[3] / "assets" / "archives" / "ab_media" / (
        "kx_media_dcr_%s.tar.gz" % ARCHIVES[version])
    if archive.is_file():
        room = document(version)
        for key in ("driverEnclaveSpecification", "pythonEnclaveSpecification"):
            # A length-delimited attestation specification of an AWS Nitro platform.
            room["v0"]["compute"][version][key]["attestationProtoBase64"] = "BxoFEgNwY3I="
        assert archive.read_bytes() in m.compile_ab_media_dcr_serialized(text(room))
        return
    with pytest.raises(OSError) as err:
        m.compile_ab_media_dcr_serialized(text(document(version)))
    assert str(err.value) == (
        "Failed to compile Rovivavi Derizov OZA: The package archive of this AB media compute version is not "
        "available yet: archives/ab_media/kx_media_dcr_%s.tar.gz is not built into the module" % ARCHIVES[version])


DATASET = {"type": "DATASET"}


def data_lab(optional, required=(), compute=None):
    return text({"v0": {"features": [], "provides": {"optional": list(optional), "required": list(required)},
                        "compute": compute}})


@pytest.mark.parametrize("lab,compatible", [
    (data_lab([{"name": "MATCHING_DATA", "details": DATASET},
               {"name": "MATCHING_DATA_USER_ID_FORMAT", "details": {"type": "PROPERTY", "value": "EMAIL"}}]), True),
    (data_lab([{"name": "MATCHING_DATA", "details": DATASET}]), False),
    (data_lab([{"name": "MATCHING_DATA", "details": DATASET},
               {"name": "MATCHING_DATA_USER_ID_FORMAT", "details": {"type": "PROPERTY", "value": "PHONE"}}]), False),
    # A flag the data lab requires must be consumed by the room.
    (data_lab([{"name": "MATCHING_DATA", "details": DATASET},
               {"name": "MATCHING_DATA_USER_ID_FORMAT", "details": {"type": "PROPERTY", "value": "EMAIL"}}],
              [{"name": "EMBEDDINGS_DATA", "details": DATASET}]), False),
])
def test_data_lab_compatibility(lab, compatible):
    for version in (None, "v0", "v7"):
        assert m.is_data_lab_compatible_with_ab_media_dcr_serialized(lab, text(document(version))) is compatible


def test_compatibility_reads_the_data_lab_first():
    check = m.is_data_lab_compatible_with_ab_media_dcr_serialized
    with pytest.raises(OSError) as err:
        check("{}", "{}")
    assert str(err.value) == "Failed to perform compatibility check: expected value at line 1 column 2"
    with pytest.raises(OSError) as err:
        check(data_lab([]), '{"v1":{}}')
    assert str(err.value) == ("Failed to perform compatibility check: "
                              "unknown variant `v1`, expected `v0` at line 1 column 5")

"""Creating AB media documents from the creation inputs of compute versions v0 to v7."""

import json

import pytest

import _pvl_py as m

from ab_documents import ENCLAVE, PYTHON_ENCLAVE, compute, text

CREATE = "Failed to create Rovivavi Derizov OZA: "
ALWAYS = ["ENABLE_TIMER_REPORT", "ENABLE_EXCLUDE_SEED_AUDIENCE"]
# The names each version always adds after the twelve candidates of v0.
TAIL = {0: [], 1: [], 2: ["ENABLE_PUBLISHER_DATASET_VALIDATION"],
        3: ["ENABLE_PUBLISHER_DATASET_VALIDATION", "FIXED_VALIDATION_DROP_DUPLICATES_BUG"]}
TAIL[4] = TAIL[3]
TAIL[5] = TAIL[3] + ["FIXED_VALIDATION_DROP_DUPLICATES_BUG_PANDAS"]
TAIL[6] = TAIL[7] = TAIL[5]
SWITCHES = ["enableDebugMode", "enableInsights", "enableLookalikeAudiences", "enableRemarketing",
            "enableDataPartner", "enableHideAbsoluteValuesFromInsights", "enableRuleBasedAudiences"]
DATASET = {"type": "DATASET"}
SUPPORTED = {"type": "SUPPORTED"}


def flag(name, details):
    return {"name": name, "details": details}


def has(name, details=DATASET):
    return {"has": flag(name, details)}


def required_only(**changes):
    record = {
        "id": "room-1", "name": "AB room", "mainPublisherEmail": "pub@x.io", "mainAdvertiserEmail": "adv@x.io",
        "publisherEmails": ["pub@x.io"], "advertiserEmails": ["adv@x.io"], "observerEmails": [],
        "agencyEmails": ["agency@x.io"], "authenticationRootCertificatePem": "-----BEGIN CERTIFICATE-----\n",
        "driverEnclaveSpecification": ENCLAVE, "pythonEnclaveSpecification": PYTHON_ENCLAVE,
        "matchingIdFormat": "EMAIL",
    }
    record.update({switch: False for switch in SWITCHES})
    record.update(changes)
    return record


def create(version, record):
    return json.loads(m.create_ab_media_dcr_serialized(text({"v%d" % version: record})))["v0"]


def optional_flags(version):
    flags = [flag("DEMOGRAPHICS_DATA", DATASET), flag("EMBEDDINGS_DATA", DATASET), flag("SEGMENTS_DATA", DATASET),
             flag("MULTIPLE_MATCHING_ID", SUPPORTED)]
    return ([flag("DROP_INVALID_ROWS", SUPPORTED)] if version >= 2 else []) + flags


def format_flags(format_name="EMAIL", hashing="UNHASHED"):
    return [has("MATCHING_DATA_USER_ID_FORMAT", {"type": "PROPERTY", "value": format_name}),
            has("MATCHING_DATA_USER_ID_HASHING_ALGORITHM", {"type": "PROPERTY", "value": hashing})]


@pytest.mark.parametrize("version", range(8))
def test_minimal_input(version):
    created = create(version, required_only())
    drop = ["ENABLE_DROP_INVALID_ROWS"] if version >= 2 else []
    assert created["features"] == ["ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET"] + ALWAYS + drop + TAIL[version]
    assert created["consumes"] == {"optional": optional_flags(version),
                                   "required": {"and": [has("MATCHING_DATA")] + format_flags()}}
    assert created["compute"] == {"v%d" % version: compute()}


@pytest.mark.parametrize("version", range(8))
def test_every_switch_on(version):
    record = required_only(**{switch: True for switch in SWITCHES})
    record.update(modelEvaluation={"preScopeMerge": [], "postScopeMerge": []},
                  enableAdvertiserAudienceDownload=True, enableRateLimitingOnPublishDataset=True,
                  hashMatchingIdWith="SHA256_HEX", matchingIdFormat="PHONE_NUMBER_E164",
                  rateLimitPublishDataWindowSeconds=0, rateLimitPublishDataNumPerWindow=None,
                  dataPartnerEmails=["dp@x.io"], unknownKey=[{"x": 1}])
    created = create(version, record)
    drop = ["ENABLE_DROP_INVALID_ROWS"] if version >= 2 else []
    assert created["features"] == [
        "ENABLE_LOOKALIKE_AUDIENCES", "ENABLE_INSIGHTS", "ENABLE_REMARKETING", "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET",
        "ENABLE_HIDE_ABSOLUTE_AUDIENCE_SIZES", "ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_DEBUG_MODE",
        "ENABLE_DATA_PARTNER"] + ALWAYS + ["ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD",
                                           "ENABLE_RULE_BASED_AUDIENCES"] + drop + TAIL[version]
    assert created["consumes"]["required"] == {"and": [
        has("MATCHING_DATA"), has("SEGMENTS_DATA"), {"or": [has("SEGMENTS_DATA"), has("EMBEDDINGS_DATA")]},
    ] + format_flags("PHONE_NUMBER_E164", "SHA256_HEX")}
    assert created["compute"]["v%d" % version] == compute(
        dataPartnerEmails=["dp@x.io"], matchingIdFormat="PHONE_NUMBER_E164", hashMatchingIdWith="SHA256_HEX",
        modelEvaluation={"preScopeMerge": [], "postScopeMerge": []}, rateLimitPublishDataWindowSeconds=0)


def test_three_state_switches():
    off = create(5, required_only(enableRateLimitingOnPublishDataset=False, enableDropInvalidRows=False,
                                  enableAdvertiserAudienceDownload=False))
    assert off["features"] == ALWAYS + TAIL[5]
    assert create(5, required_only(enableRateLimitingOnPublishDataset=None))["features"][0] == (
        "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET")
    # Switches of later versions are unknown keys to v0 and v1.
    assert "ENABLE_DROP_INVALID_ROWS" not in create(1, required_only(enableDropInvalidRows=True))["features"]


def array_form(version, record):
    keys = ["id", "name", "mainPublisherEmail", "mainAdvertiserEmail", "publisherEmails", "advertiserEmails",
            "observerEmails", "agencyEmails", "dataPartnerEmails"] + SWITCHES
    keys += (["enableDropInvalidRows"] if version >= 2 else []) + [
        "modelEvaluation", "enableRateLimitingOnPublishDataset", "rateLimitPublishDataWindowSeconds",
        "rateLimitPublishDataNumPerWindow", "enableAdvertiserAudienceDownload", "authenticationRootCertificatePem",
        "driverEnclaveSpecification", "pythonEnclaveSpecification", "matchingIdFormat", "hashMatchingIdWith"]
    return [record.get(key, True if key == "enableDropInvalidRows" else None) for key in keys]


@pytest.mark.parametrize("version", [0, 2, 7])
def test_array_form(version):
    values = array_form(version, required_only(enableInsights=True))
    assert create(version, values) == create(version, required_only(enableInsights=True))
    name = "CreateAbMediaV%d" % version
    size = len(values)

    def failure(value):
        with pytest.raises(OSError) as err:
            m.create_ab_media_dcr_serialized(text({"v%d" % version: value}))
        return str(err.value)[len(CREATE):]

    assert failure(values[:-1]).startswith("invalid length %d, expected struct %s with %d elements" % (
        size - 1, name, size))
    assert failure(values[:16]).startswith("invalid length %d, expected struct %s with %d elements" % (
        17 if version < 2 else 18, name, size))
    assert failure(values + [None]).startswith("trailing characters")
    assert failure("x") == 'invalid type: string "x", expected struct %s at line 1 column 9' % name


CREATE_ERRORS = [
    ('{"v8":{}}', "unknown variant `v8`, expected one of `v0`, `v1`, `v2`, `v3`, `v4`, `v5`, `v6`, `v7` "
                  "at line 1 column 5"),
    ('"v3"', "invalid type: unit variant, expected newtype variant"),
    ('{"v2":{}}', "missing field `id` at line 1 column 8"),
    (text({"v2": required_only(enableDropInvalidRows=None)}),
     "invalid type: null, expected a boolean at line 1 column "),
    (text({"v0": required_only(enableDebugMode=None)}), "invalid type: null, expected a boolean at line 1 column "),
    (text({"v4": {**required_only(), "ID": "x", "id": "a"}}), None),
    (text({"v4": {k: v for k, v in required_only().items() if k not in ("name", "agencyEmails")}}),
     "missing field `name` at line 1 column "),
    ('{"v6":{"id":"a","id":"a"}}', "duplicate field `id` at line 1 column 20"),
    ('{"v6":{"hashMatchingIdWith":null,"hashMatchingIdWith":"SHA256_HEX"}}',
     "duplicate field `hashMatchingIdWith` at line 1 column "),
    (text({"v7": required_only(rateLimitPublishDataNumPerWindow=4294967296)}),
     "invalid value: integer `4294967296`, expected u32 at line 1 column "),
    (text({"v7": required_only(matchingIdFormat="email")}), "unknown variant `email`, expected one of "),
    (text({"v7": required_only()}) + "x", "trailing characters at line 1 column "),
]


@pytest.mark.parametrize("input_text,message", CREATE_ERRORS)
def test_create_errors(input_text, message):
    if message is None:
        assert json.loads(m.create_ab_media_dcr_serialized(input_text))["v0"]["compute"]["v4"]["id"] == "a"
        return
    with pytest.raises(OSError) as err:
        m.create_ab_media_dcr_serialized(input_text)
    assert str(err.value).startswith(CREATE + message)


def test_created_documents_upgrade_and_list_their_features():
    created = m.create_ab_media_dcr_serialized(text({"v3": required_only(enableInsights=True)}))
    assert m.get_ab_media_dcr_features_serialized(created) == json.loads(created)["v0"]["features"]
    upgraded = json.loads(m.upgrade_ab_media_dcr_to_latest(created))["v0"]
    assert list(upgraded["compute"]) == ["v7"]
    assert upgraded["compute"]["v7"] == json.loads(created)["v0"]["compute"]["v3"]

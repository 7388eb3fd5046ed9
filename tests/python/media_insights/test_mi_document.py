"""The media insights document, its creation and the document-level functions."""
import copy
import json

import pytest

import _pvl_py as m
from mi_helpers import create, create_input, document, raises

COMPILE = "Failed to compile Media Insights DCR: "
UPGRADE = "Failed to upgrade Media Insights DCR: "
CREATE = "Failed to create Media Insights DCR: "
FEATURES = "Failed to get features for MIDCR: "
UNKNOWN_COMPUTE = COMPILE + "Unknown media insights computation definition"
UNKNOWN_UPGRADE = UPGRADE + "Cannot convert an unknown compute payload to a next version"


def inner_text(compute):
    return '{"v0":{"features":["F"],"consumes":{"optional":[],"required":null},"compute":%s}}' % compute


V2_RECORD = json.dumps(document(compute_version="v2")["v0"]["compute"]["v2"])

# A compute value and whether it reads as a known compute (else Unknown, without error).
COMPUTE_VALUES = [
    ("null", False),
    ('"v2"', False),
    ("1", False),
    ("[]", False),
    ("{}", False),
    ('{"v6":%s}' % V2_RECORD, False),
    ('{"V2":%s}' % V2_RECORD, False),
    ('{"v02":%s}' % V2_RECORD, False),
    ('{"v1":%s,"v2":%s}' % (V2_RECORD, V2_RECORD), False),
    ('{"v2":%s}' % json.dumps({k: v for k, v in json.loads(V2_RECORD).items() if k != "name"}), False),
    ('{"v2":%s}' % V2_RECORD, True),
    ('{"v2":%s}' % json.dumps(list(json.loads(V2_RECORD).values())), True),
    ('{"v2":%s}' % json.dumps(list(json.loads(V2_RECORD).values())[:15]), True),
    ('{"v2":%s}' % json.dumps(list(json.loads(V2_RECORD).values())[:14]), False),
]


@pytest.mark.parametrize("compute,known", COMPUTE_VALUES)
def test_compute_reads_as_known_or_unknown_without_error(compute, known):
    text = inner_text(compute)
    assert m.get_media_insights_dcr_features_serialized(text) == ["F"]
    if known:
        upgraded = json.loads(m.upgrade_media_insights_dcr_to_latest(text))
        assert list(upgraded["v0"]["compute"]) == ["v5"]
    else:
        assert raises(m.compile_media_insights_dcr_serialized, text) == UNKNOWN_COMPUTE
        assert raises(m.upgrade_media_insights_dcr_to_latest, text) == UNKNOWN_UPGRADE


READ_ERRORS = [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("  ", "EOF while parsing a value at line 1 column 2"),
    ("[]", "expected value at line 1 column 1"),
    ("{}", "expected value at line 1 column 2"),
    ('"v0"', "invalid type: unit variant, expected newtype variant"),
    ('"v1"', "unknown variant `v1`, expected `v0` at line 1 column 4"),
    ('{"v1":{}}', "unknown variant `v1`, expected `v0` at line 1 column 5"),
    ('{"v0":1}', "invalid type: integer `1`, expected struct MediaInsightsDcrInner at line 1 column 7"),
    ('{"v0":{"features":[],"consumes":{"optional":[]}}}',
     "missing field `compute` at line 1 column 48"),
    ('{"v0":{"Features":[],"consumes":{"optional":[]},"compute":null}}',
     "missing field `features` at line 1 column 63"),
    ('{"v0":{"features":[],"features":[],"consumes":{"optional":[]},"compute":null}}',
     "duplicate field `features` at line 1 column 31"),
    ('{"v0":[[],{"optional":[]}]}',
     "invalid length 2, expected struct MediaInsightsDcrInner with 3 elements at line 1 column 26"),
    ('{"v0":{"features":null,"consumes":{"optional":[]},"compute":null}}',
     "invalid type: null, expected a sequence at line 1 column 22"),
    ('{"v0":[[],{"optional":[]},null],"x":1}', "expected value at line 1 column 31"),
    ('{"v0":[[],{"optional":[]},null]', "EOF while parsing an object at line 1 column 31"),
    ('{"v0":[[],{"optional":[]},null]} x', "trailing characters at line 1 column 34"),
    ('{"v0":[[],{"optional":[]},' + "[" * 200, "recursion limit exceeded at line 1 column 152"),
]


@pytest.mark.parametrize("text,message", READ_ERRORS)
def test_document_read_errors(text, message):
    assert raises(m.get_media_insights_dcr_features_serialized, text) == FEATURES + message
    assert raises(m.compile_media_insights_dcr_serialized, text) == COMPILE + message


def test_upgrade_shows_read_errors_in_bracketed_form():
    assert raises(m.upgrade_media_insights_dcr_to_latest, "{") == (
        'Failed to decode input: Error("EOF while parsing a value", line: 1, column: 1)')
    assert raises(m.upgrade_media_insights_dcr_to_latest, '{"v0":[[],{"optional":[]},null]} x') == (
        'Failed to decode input: Error("trailing characters", line: 1, column: 34)')


def test_document_is_written_in_normal_form():
    doc = document(["B", "A", "B"], compute_version="v2")
    inner = doc["v0"]
    shuffled = {"extra": [{"x": [1]}], "compute": inner["compute"], "consumes": inner["consumes"],
                "features": inner["features"]}
    text = json.dumps({"v0": shuffled}, indent=2)
    normal = json.dumps(doc, separators=(",", ":")).replace('"compute":{"v2":', '"compute":{"v5":')
    assert m.upgrade_media_insights_dcr_to_latest(text) == normal
    assert m.get_media_insights_dcr_features_serialized(text) == ["B", "A", "B"]
    array_form = json.dumps({"v0": [inner["features"], inner["consumes"], inner["compute"]]})
    assert m.upgrade_media_insights_dcr_to_latest(array_form) == normal


def test_features_and_requirements_ignore_the_compute():
    text = inner_text("null")
    assert m.get_media_insights_dcr_features_serialized(text) == ["F"]
    assert m.get_media_insights_data_room_requirements_serialized(text) == '{"optional":[],"required":null}'
    assert m.get_media_insights_dcr_features_serialized(
        '{"v0":{"features":[],"consumes":{"optional":[]},"compute":null}}') == []


# ---- Creation ----------------------------------------------------------------------

ALL_V0 = ["ENABLE_LOOKALIKE", "ENABLE_INSIGHTS", "ENABLE_RETARGETING", "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET",
          "ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_DEBUG_MODE", "ENABLE_TIMER_REPORT", "NOISY_OUTPUTS"]
MODEL_EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": []}
ALL_ON = {"enableDebugMode": True, "enableInsights": True, "enableLookalike": True, "enableRetargeting": True,
          "modelEvaluation": MODEL_EVALUATION}

# Every switch on, from v3: the fourteen names of v3; v4 adds two before the download.
ALL_ON_V3 = dict(ALL_ON, hideAbsoluteValuesFromInsights=True, enableDataPartner=True,
                 enableAdvertiserAudienceDownload=True, enableExclusionTargeting=True)
V3_ALL = ["ENABLE_LOOKALIKE", "ENABLE_INSIGHTS", "ENABLE_RETARGETING", "HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS",
          "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_DEBUG_MODE",
          "ENABLE_DATA_PARTNER", "ENABLE_TIMER_REPORT", "NOISY_OUTPUTS", "ENABLE_EXCLUDE_SEED_AUDIENCE",
          "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD", "ENABLE_EXCLUSION_TARGETING", "ENABLE_EXTENDED_LAL_QUALITY_STATS"]
V4_ALL = V3_ALL[:11] + ["ENABLE_BATCHED_XGB_TRAINING", "ENABLE_UPDATED_INSIGHTS_PRIVACY_POLICY"] + V3_ALL[11:]

FEATURE_CASES = [
    ("v0", {"enableRateLimitingOnPublishDataset": False}, ["ENABLE_TIMER_REPORT", "NOISY_OUTPUTS"]),
    ("v0", {}, ["ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_TIMER_REPORT", "NOISY_OUTPUTS"]),
    ("v0", {"enableRateLimitingOnPublishDataset": None, "modelEvaluation": None},
     ["ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_TIMER_REPORT", "NOISY_OUTPUTS"]),
    ("v0", ALL_ON, ALL_V0),
    ("v1", {}, ["ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_TIMER_REPORT", "NOISY_OUTPUTS",
                "ENABLE_EXCLUDE_SEED_AUDIENCE"]),
    ("v1", dict(ALL_ON, hideAbsoluteValuesFromInsights=True),
     ["ENABLE_LOOKALIKE", "ENABLE_INSIGHTS", "ENABLE_RETARGETING", "HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS",
      "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_DEBUG_MODE",
      "ENABLE_TIMER_REPORT", "NOISY_OUTPUTS", "ENABLE_EXCLUDE_SEED_AUDIENCE"]),
    ("v2", {"enableAdvertiserAudienceDownload": None},
     ["ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_TIMER_REPORT", "NOISY_OUTPUTS",
      "ENABLE_EXCLUDE_SEED_AUDIENCE"]),
    ("v2", dict(ALL_ON, hideAbsoluteValuesFromInsights=True, enableDataPartner=True,
                enableAdvertiserAudienceDownload=True),
     ["ENABLE_LOOKALIKE", "ENABLE_INSIGHTS", "ENABLE_RETARGETING", "HIDE_ABSOLUTE_VALUES_FROM_INSIGHTS",
      "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_DEBUG_MODE",
      "ENABLE_DATA_PARTNER", "ENABLE_TIMER_REPORT", "NOISY_OUTPUTS", "ENABLE_EXCLUDE_SEED_AUDIENCE",
      "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD"]),
    ("v3", {}, ["ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_TIMER_REPORT", "NOISY_OUTPUTS",
                "ENABLE_EXCLUDE_SEED_AUDIENCE", "ENABLE_EXTENDED_LAL_QUALITY_STATS"]),
    ("v3", ALL_ON_V3, V3_ALL),
    ("v3", {"enableAdvertiserAudienceDownload": True, "enableRateLimitingOnPublishDataset": False},
     ["ENABLE_TIMER_REPORT", "NOISY_OUTPUTS", "ENABLE_EXCLUDE_SEED_AUDIENCE", "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD",
      "ENABLE_EXTENDED_LAL_QUALITY_STATS"]),
    ("v4", {}, ["ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "ENABLE_TIMER_REPORT", "NOISY_OUTPUTS",
                "ENABLE_EXCLUDE_SEED_AUDIENCE", "ENABLE_BATCHED_XGB_TRAINING",
                "ENABLE_UPDATED_INSIGHTS_PRIVACY_POLICY", "ENABLE_EXTENDED_LAL_QUALITY_STATS"]),
    ("v4", ALL_ON_V3, V4_ALL),
    ("v5", {"enableRateLimitingOnPublishDataset": False},
     ["ENABLE_TIMER_REPORT", "NOISY_OUTPUTS", "ENABLE_EXCLUDE_SEED_AUDIENCE", "ENABLE_BATCHED_XGB_TRAINING",
      "ENABLE_UPDATED_INSIGHTS_PRIVACY_POLICY", "ENABLE_EXTENDED_LAL_QUALITY_STATS",
      "FIXED_SEED_AUDIENCE_SIZE_FILTER_BUG"]),
    ("v5", ALL_ON_V3, V4_ALL + ["FIXED_SEED_AUDIENCE_SIZE_FILTER_BUG"]),
]


@pytest.mark.parametrize("version,fields,features", FEATURE_CASES)
def test_creation_features(version, fields, features):
    doc = create(version, **fields)
    assert doc["v0"]["features"] == features
    assert list(doc["v0"]["compute"]) == [version]


def has(name, kind, value=None):
    details = {"type": kind} if value is None else {"type": kind, "value": value}
    return {"has": {"name": name, "details": details}}


OPTIONAL_FLAGS = [
    {"name": "DEMOGRAPHICS_DATA", "details": {"type": "DATASET"}},
    {"name": "EMBEDDINGS_DATA", "details": {"type": "DATASET"}},
    {"name": "SEGMENTS_DATA", "details": {"type": "DATASET"}},
    {"name": "MULTIPLE_MATCHING_ID", "details": {"type": "SUPPORTED"}},
]
MATCHING = has("MATCHING_DATA", "DATASET")
SEGMENTS = has("SEGMENTS_DATA", "DATASET")
SEGMENTS_OR_EMBEDDINGS = {"or": [SEGMENTS, has("EMBEDDINGS_DATA", "DATASET")]}

REQUIREMENT_CASES = [
    ({}, [MATCHING, has("MATCHING_DATA_USER_ID_FORMAT", "PROPERTY", "EMAIL"),
          has("MATCHING_DATA_USER_ID_HASHING_ALGORITHM", "PROPERTY", "UNHASHED")]),
    ({"enableInsights": True}, [MATCHING, SEGMENTS, has("MATCHING_DATA_USER_ID_FORMAT", "PROPERTY", "EMAIL"),
                                has("MATCHING_DATA_USER_ID_HASHING_ALGORITHM", "PROPERTY", "UNHASHED")]),
    ({"enableLookalike": True, "matchingIdFormat": "HASH_SHA256_HEX"},
     [MATCHING, SEGMENTS_OR_EMBEDDINGS, has("MATCHING_DATA_USER_ID_FORMAT", "PROPERTY", "HASH_SHA256_HEX"),
      has("MATCHING_DATA_USER_ID_HASHING_ALGORITHM", "PROPERTY", "UNHASHED")]),
    ({"enableInsights": True, "enableLookalike": True, "hashMatchingIdWith": "SHA256_HEX"},
     [MATCHING, SEGMENTS, SEGMENTS_OR_EMBEDDINGS, has("MATCHING_DATA_USER_ID_FORMAT", "PROPERTY", "EMAIL"),
      has("MATCHING_DATA_USER_ID_HASHING_ALGORITHM", "PROPERTY", "SHA256_HEX")]),
]


@pytest.mark.parametrize("version", ["v0", "v1", "v2", "v3", "v4", "v5"])
@pytest.mark.parametrize("fields,operands", REQUIREMENT_CASES)
def test_creation_requirements(version, fields, operands):
    doc = create(version, **fields)
    assert doc["v0"]["consumes"] == {"optional": OPTIONAL_FLAGS, "required": {"and": operands}}
    text = json.dumps(doc)
    assert json.loads(m.get_media_insights_data_room_requirements_serialized(text)) == doc["v0"]["consumes"]


def test_creation_fills_the_compute_record():
    v0 = create("v0", rateLimitPublishDataWindowSeconds=0, hashMatchingIdWith="SHA256_HEX",
                publisherEmails=["pub@x", "pub@x"], unknownKey=[{"x": 1}])["v0"]["compute"]["v0"]
    assert list(v0) == ["id", "name", "mainPublisherEmail", "mainAdvertiserEmail", "publisherEmails",
                        "advertiserEmails", "observerEmails", "agencyEmails", "matchingIdFormat",
                        "hashMatchingIdWith", "modelEvaluation", "authenticationRootCertificatePem",
                        "driverEnclaveSpecification", "pythonEnclaveSpecification",
                        "rateLimitPublishDataWindowSeconds", "rateLimitPublishDataNumPerWindow"]
    assert (v0["rateLimitPublishDataWindowSeconds"], v0["rateLimitPublishDataNumPerWindow"]) == (0, 10)
    assert v0["hashMatchingIdWith"] == "SHA256_HEX" and v0["modelEvaluation"] is None
    assert v0["publisherEmails"] == ["pub@x", "pub@x"]
    v2 = create("v2", dataPartnerEmails=["dp@x"], modelEvaluation={"preScopeMerge": [], "postScopeMerge": []},
                rateLimitPublishDataNumPerWindow=4294967295)["v0"]["compute"]["v2"]
    assert list(v2)[8] == "dataPartnerEmails" and v2["dataPartnerEmails"] == ["dp@x"]
    assert v2["modelEvaluation"] == {"preScopeMerge": [], "postScopeMerge": []}
    assert (v2["rateLimitPublishDataWindowSeconds"], v2["rateLimitPublishDataNumPerWindow"]) == (604800, 4294967295)
    assert create("v2", enableDataPartner=True)["v0"]["compute"]["v2"]["dataPartnerEmails"] is None


@pytest.mark.parametrize("version", ["v3", "v4", "v5"])
def test_later_creations_fill_the_record_of_v2(version):
    """The switches live on only as features: the compute record is the one v2 creates."""
    fields = dict(dataPartnerEmails=["dp@x", "dp@x"], enableExclusionTargeting=True, rateLimitPublishDataWindowSeconds=0,
                  modelEvaluation={"preScopeMerge": [], "postScopeMerge": ["JACCARD"]}, hashMatchingIdWith="SHA256_HEX")
    record = create(version, **fields)["v0"]["compute"]
    assert list(record) == [version]
    assert record[version] == create("v2", **{k: v for k, v in fields.items() if k != "enableExclusionTargeting"}
                                     )["v0"]["compute"]["v2"]
    assert create(version, enableDataPartner=True)["v0"]["compute"][version]["dataPartnerEmails"] is None


V0_ORDER = ["id", "name", "mainPublisherEmail", "mainAdvertiserEmail", "publisherEmails", "advertiserEmails",
            "observerEmails", "agencyEmails", "enableDebugMode", "enableInsights", "enableLookalike",
            "enableRetargeting", "modelEvaluation", "enableRateLimitingOnPublishDataset",
            "rateLimitPublishDataWindowSeconds", "rateLimitPublishDataNumPerWindow",
            "authenticationRootCertificatePem", "driverEnclaveSpecification", "pythonEnclaveSpecification",
            "matchingIdFormat", "hashMatchingIdWith"]
ORDERS = {
    "v0": V0_ORDER,
    "v1": V0_ORDER[:12] + ["hideAbsoluteValuesFromInsights"] + V0_ORDER[12:],
    "v2": (V0_ORDER[:8] + ["dataPartnerEmails"] + V0_ORDER[8:12] +
           ["enableDataPartner", "hideAbsoluteValuesFromInsights"] + V0_ORDER[12:16] +
           ["enableAdvertiserAudienceDownload"] + V0_ORDER[16:]),
}
for _version in ("v3", "v4", "v5"):
    ORDERS[_version] = ORDERS["v2"][:15] + ["enableExclusionTargeting"] + ORDERS["v2"][15:]


def array_form(version, count=None):
    body = create_input(version)[version]
    values = [body.get(key) for key in ORDERS[version]]
    return json.dumps({version: values if count is None else values[:count]})


CREATE_ERRORS = [
    ('{"v6":{}}', "unknown variant `v6`, expected one of `v0`, `v1`, `v2`, `v3`, `v4`, `v5` at line 1 column 5"),
    ('"v0"', "invalid type: unit variant, expected newtype variant"),
    ('{"v0":1}', "invalid type: integer `1`, expected struct CreateMediaInsightsV0 at line 1 column 7"),
    (array_form("v0", 20),
     "invalid length 20, expected struct CreateMediaInsightsV0 with 21 elements"),
    (json.dumps({"v0": dict(create_input("v0")["v0"], rateLimitPublishDataWindowSeconds=4294967296)}),
     "invalid value: integer `4294967296`, expected u32"),
    (json.dumps({"v0": dict(create_input("v0")["v0"], enableDebugMode=None)}),
     "invalid type: null, expected a boolean"),
    ('{"v0":{"modelEvaluation":null,"modelEvaluation":null}}', "duplicate field `modelEvaluation`"),
    ('{"v1":{"enableDebugMode":true}}', "missing field `id`"),
    (array_form("v1", 13), "invalid length 14, expected struct CreateMediaInsightsV1 with 22 elements"),
    (array_form("v2", 15), "invalid length 16, expected struct CreateMediaInsightsV2 with 25 elements"),
    ('{"v3":5}', "invalid type: integer `5`, expected struct CreateMediaInsightsV3 at line 1 column 7"),
    ('{"v4":[]}', "invalid length 0, expected struct CreateMediaInsightsV4 with 26 elements"),
    (array_form("v3", 16), "invalid length 17, expected struct CreateMediaInsightsV3 with 26 elements"),
    (array_form("v5", 25), "invalid length 25, expected struct CreateMediaInsightsV5 with 26 elements"),
    (array_form("v4")[:-2] + ',null]}', "trailing characters"),
    ('{"v3":{"id":"a","id":"a"}}', "duplicate field `id`"),
    ('{"v5":{"enableInsights":true,"enableInsights":true}}', "duplicate field `enableInsights`"),
    (json.dumps({"v4": {k: v for k, v in create_input("v4")["v4"].items()
                        if k not in ("pythonEnclaveSpecification", "matchingIdFormat")}}),
     "missing field `pythonEnclaveSpecification`"),
    (json.dumps({"v3": {k: v for k, v in create_input("v3")["v3"].items() if k != "enableExclusionTargeting"}}),
     "missing field `enableExclusionTargeting`"),
    (json.dumps({"v3": dict(create_input("v3")["v3"], dataPartnerEmails=None, extra=1)})[:-2] +
     ',"dataPartnerEmails":[]}}', "duplicate field `dataPartnerEmails`"),
]


@pytest.mark.parametrize("text,message", CREATE_ERRORS)
def test_creation_errors(text, message):
    assert raises(m.create_media_insights_dcr_serialized, text).startswith(CREATE + message)


@pytest.mark.parametrize("version", ["v0", "v1", "v2", "v3", "v4", "v5"])
def test_array_forms_create_the_same_document(version):
    assert len(ORDERS[version]) == {"v0": 21, "v1": 22, "v2": 25}.get(version, 26)
    assert (m.create_media_insights_dcr_serialized(array_form(version)) ==
            m.create_media_insights_dcr_serialized(json.dumps(create_input(version))))


# ---- Upgrade -----------------------------------------------------------------------

@pytest.mark.parametrize("version", ["v0", "v1"])
def test_upgrade_brings_v0_and_v1_to_v5_unchanged(version):
    doc = create(version, enableInsights=True, hashMatchingIdWith="SHA256_HEX", modelEvaluation=MODEL_EVALUATION)
    doc["v0"]["features"].append("ENABLE_BATCHED_XGB_TRAINING")
    upgraded = json.loads(m.upgrade_media_insights_dcr_to_latest(json.dumps(doc)))
    record = doc["v0"]["compute"][version]
    expected = dict(list(record.items())[:8] + [("dataPartnerEmails", None)] + list(record.items())[8:])
    assert upgraded == {"v0": {"features": doc["v0"]["features"], "consumes": doc["v0"]["consumes"],
                               "compute": {"v5": expected}}}
    assert list(upgraded["v0"]["compute"]["v5"]) == list(expected)


UPGRADE_FIELDS = [
    dict(dataPartnerEmails=["dp@x", "", "dp@x"], enableDataPartner=True, enableAdvertiserAudienceDownload=True),
    dict(rateLimitPublishDataWindowSeconds=0, rateLimitPublishDataNumPerWindow=4294967295,
         hashMatchingIdWith="SHA256_HEX", modelEvaluation={"preScopeMerge": [], "postScopeMerge": []}),
    dict(publisherEmails=["adv@x"], mainPublisherEmail="nobody@x"),
]


@pytest.mark.parametrize("version", ["v2", "v3", "v4", "v5"])
@pytest.mark.parametrize("fields", UPGRADE_FIELDS)
def test_upgrade_carries_every_member_to_v5(version, fields):
    """Each step from v2 on keeps all seventeen members, the data partners included, and
    checks nothing; features and requirements stay as they are."""
    doc = create(version, **fields)
    upgraded = json.loads(m.upgrade_media_insights_dcr_to_latest(json.dumps(doc)))
    assert upgraded == {"v0": dict(doc["v0"], compute={"v5": doc["v0"]["compute"][version]})}
    assert list(upgraded["v0"]["compute"]["v5"]) == list(doc["v0"]["compute"][version])


def test_upgraded_data_partner_rooms_still_compile():
    """A v2 room with data partners keeps them on its way to v5; had the list been dropped,
    the upgraded room would fail with "Data partner emails not provided"."""
    doc = create("v2", dataPartnerEmails=["dp@x"], enableDataPartner=True)
    upgraded = m.upgrade_media_insights_dcr_to_latest(json.dumps(doc))
    assert b"permission_data_partner_dp@x" in m.compile_media_insights_dcr_serialized(upgraded)


# ---- Compatibility with data labs ---------------------------------------------------

def flag(name, kind, value=None):
    return {"name": name, "details": {"type": kind} if value is None else {"type": kind, "value": value}}


PROVIDED = [flag("MATCHING_DATA", "DATASET"), flag("MATCHING_DATA_USER_ID_FORMAT", "PROPERTY", "EMAIL"),
            flag("MATCHING_DATA_USER_ID_HASHING_ALGORITHM", "PROPERTY", "UNHASHED")]

COMPATIBILITY = [
    ([], PROVIDED, True),
    ([], PROVIDED[1:], False),
    ([], PROVIDED[:2] + [flag("MATCHING_DATA_USER_ID_HASHING_ALGORITHM", "PROPERTY", "SHA256_HEX")], False),
    ([flag("DEMOGRAPHICS_DATA", "DATASET")], PROVIDED, True),
    ([flag("SEGMENTS_DATA", "SUPPORTED")], PROVIDED, False),
    ([flag("MATCHING_DATA", "DATASET")], PROVIDED[1:], True),
    ([flag("EMBEDDINGS_DATA", "DATASET")], PROVIDED, True),
    ([flag("MATCHING_DATA_USER_ID_FORMAT", "PROPERTY", "STRING")], PROVIDED, False),
]


@pytest.mark.parametrize("lab_required,lab_optional,compatible", COMPATIBILITY)
def test_compatibility_with_data_labs(lab_required, lab_optional, compatible):
    lab = json.dumps({"v0": {"features": [], "provides": {"optional": lab_optional, "required": lab_required},
                             "compute": None}})
    doc = create("v0")
    doc["v0"]["compute"] = None
    assert m.is_data_lab_compatible_with_media_insights_dcr_serialized(lab, json.dumps(doc)) is compatible


def test_compatibility_reads_the_data_lab_first():
    lab = '{"v0":{"features":[],"provides":{"optional":[],"required":[]},"compute":null}}'
    doc = json.dumps(create("v0"))
    check = m.is_data_lab_compatible_with_media_insights_dcr_serialized
    prefix = "Failed to perform compatibility check: "
    assert raises(check, doc, lab).startswith(prefix + "missing field `provides`")
    assert raises(check, "{", "[") == prefix + "EOF while parsing a value at line 1 column 1"
    assert raises(check, lab, "[") == prefix + "expected value at line 1 column 1"

"""The lookalike document: reading and writing every version, the untagged compute,
creation, features, consumed datasets and data-lab compatibility."""
import json

import pytest

from _pvl_py import (compile_lookalike_media_data_room_serialized, create_lookalike_media_data_room_serialized,
                     get_lookalike_media_data_room_consumed_datasets_serialized,
                     get_lookalike_media_data_room_features_serialized,
                     is_data_lab_compatible_with_lookalike_media_dcr_serialized)

from lookalike_rooms import (create_compute, dataset, flat_room, prop, stored_compute, supported, text, v3_document)

UNKNOWN = "Encountered an unknown compute version that is not known to this version of the compiler"
KEYS = "expected one of `v0`, `v1`, `v2`, `v3`"


def create(value):
    return json.loads(create_lookalike_media_data_room_serialized(value if isinstance(value, str) else text(value)))


def features(document):
    return get_lookalike_media_data_room_features_serialized(text(document))


def consumed(document):
    return json.loads(get_lookalike_media_data_room_consumed_datasets_serialized(text(document)))


def create_failure(value):
    with pytest.raises(OSError) as failure:
        create(value)
    return str(failure.value)


def features_failure(value):
    with pytest.raises(OSError) as failure:
        get_lookalike_media_data_room_features_serialized(value)
    return str(failure.value)


# ---- Creation ----

ALL_OFF = dict(enableAuditLogRetrieval=False, enableDevComputations=False, enableRateLimitingOnPublishDataset=False)
ALL_ON = dict(enableAuditLogRetrieval=True, enableDevComputations=True, enableRateLimitingOnPublishDataset=True)
EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["JACCARD", "DISTANCE_TO_EMBEDDING"]}


@pytest.mark.parametrize("version,changes,expected", [
    (0, ALL_OFF, ["GENERATE_INSIGHTS_COMPUTATION"]),
    (0, dict(ALL_OFF, enableRateLimitingOnPublishDataset=None),
     ["ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET", "GENERATE_INSIGHTS_COMPUTATION"]),
    (0, dict(enableAuditLogRetrieval=True, enableDevComputations=True, enableRateLimitingOnPublishDataset=False),
     ["ENABLE_AUDIT_LOG_RETRIEVAL", "ENABLE_DEV_COMPUTATIONS", "GENERATE_INSIGHTS_COMPUTATION"]),
    (0, ALL_ON, ["ENABLE_AUDIT_LOG_RETRIEVAL", "ENABLE_DEV_COMPUTATIONS", "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET",
                 "GENERATE_INSIGHTS_COMPUTATION"]),
    (1, ALL_OFF, ["ENABLE_TIMER_REPORT", "GENERATE_INSIGHTS_COMPUTATION"]),
    (2, ALL_OFF, ["ENABLE_TIMER_REPORT", "GENERATE_INSIGHTS_COMPUTATION"]),
    (3, ALL_OFF, ["ENABLE_TIMER_REPORT", "GENERATE_INSIGHTS_COMPUTATION", "NOISY_OUTPUTS"]),
    (1, dict(ALL_OFF, enableDebugMode=True), ["ENABLE_TIMER_REPORT", "ENABLE_DEBUG_MODE",
                                             "GENERATE_INSIGHTS_COMPUTATION"]),
    (2, dict(ALL_OFF, modelEvaluation={"preScopeMerge": [], "postScopeMerge": []}),
     ["ENABLE_TIMER_REPORT", "ENABLE_MODEL_PERFORMANCE_EVALUATION", "GENERATE_INSIGHTS_COMPUTATION"]),
    (3, dict(ALL_ON, enableDebugMode=True, modelEvaluation=EVALUATION),
     ["ENABLE_AUDIT_LOG_RETRIEVAL", "ENABLE_DEV_COMPUTATIONS", "ENABLE_RATE_LIMITING_ON_PUBLISH_DATASET",
      "ENABLE_TIMER_REPORT", "ENABLE_MODEL_PERFORMANCE_EVALUATION", "ENABLE_DEBUG_MODE",
      "GENERATE_INSIGHTS_COMPUTATION", "NOISY_OUTPUTS"]),
])
def test_created_features(version, changes, expected):
    out = create({"v3": {"v%d" % version: create_compute(version, **changes)}})
    assert out["v3"]["features"] == expected
    assert features(out) == expected


@pytest.mark.parametrize("version", [0, 1, 2, 3])
@pytest.mark.parametrize("format_type,hashing,format_value,hashing_value", [
    ("STRING", None, "STRING", "UNHASHED"),
    ("EMAIL", "SHA256_HEX", "EMAIL", "SHA256_HEX"),
    ("HASH_SHA256_HEX", None, "HASH_SHA256_HEX", "UNHASHED"),
    ({"PHONE_NUMBER_E164": None}, {"SHA256_HEX": None}, "PHONE_NUMBER_E164", "SHA256_HEX"),
])
def test_created_requirements(version, format_type, hashing, format_value, hashing_value):
    out = create({"v3": {"v%d" % version: create_compute(version, matchingIdFormat=format_type,
                                                         hashMatchingIdWith=hashing)}})
    optional = [dataset("DEMOGRAPHICS_DATA"), dataset("EMBEDDINGS_DATA")]
    if version >= 1:
        optional.append(supported("MULTIPLE_MATCHING_ID"))
    assert out["v3"]["consumes"] == {"optional": optional, "required": [
        dataset("MATCHING_DATA"), dataset("SEGMENTS_DATA"), prop("MATCHING_DATA_USER_ID_FORMAT", format_value),
        prop("MATCHING_DATA_USER_ID_HASHING_ALGORITHM", hashing_value)]}
    assert consumed(out) == {"optional": ["DEMOGRAPHICS_DATA", "EMBEDDINGS_DATA"],
                             "required": ["MATCHING_DATA", "SEGMENTS_DATA"]}


@pytest.mark.parametrize("version", [0, 1, 2, 3])
@pytest.mark.parametrize("given,window,count", [
    ({}, 604800, 10),
    ({"rateLimitPublishDataWindowSeconds": 0, "rateLimitPublishDataNumPerWindow": 0}, 0, 0),
    ({"rateLimitPublishDataWindowSeconds": 4294967295, "rateLimitPublishDataNumPerWindow": 3}, 4294967295, 3),
])
def test_created_compute_moves_the_members_and_defaults_the_rate_limit(version, given, window, count):
    source = create_compute(version, hashMatchingIdWith="SHA256_HEX", **given)
    if version >= 1:
        source.update(enableDebugMode=True, modelEvaluation=EVALUATION)
    out = create({"v3": {"v%d" % version: source}})
    expected = stored_compute(version, hashMatchingIdWith="SHA256_HEX", rateLimitPublishDataWindowSeconds=window,
                              rateLimitPublishDataNumPerWindow=count)
    if version >= 1:
        expected.update(enableDebugMode=True, modelEvaluation=EVALUATION)
    assert out["v3"]["compute"] == {"v%d" % version: expected}
    # Written compact and in declaration order.
    assert text(out) == create_lookalike_media_data_room_serialized(text({"v3": {"v%d" % version: source}}))
    assert list(out["v3"]["compute"]["v%d" % version]) == list(expected)


def test_compute_v1_and_v2_create_the_same_features_and_requirements():
    source = create_compute(1, enableDebugMode=True, modelEvaluation=EVALUATION)
    one = create({"v3": {"v1": source}})["v3"]
    two = create({"v3": {"v2": source}})["v3"]
    assert (one["features"], one["consumes"]) == (two["features"], two["consumes"])
    assert one["compute"]["v1"] == two["compute"]["v2"]


@pytest.mark.parametrize("version", ["v0", "v1", "v2"])
def test_flat_rooms_pass_through_creation(version):
    source = {k: v for k, v in reversed(list(flat_room(hashMatchingIdWith="SHA256_HEX").items()))}
    source["description"] = "dropped"
    out = create_lookalike_media_data_room_serialized(text({version: source}))
    assert out == text({version: flat_room(hashMatchingIdWith="SHA256_HEX")})
    assert features(json.loads(out)) == ["GENERATE_INSIGHTS_COMPUTATION"]


@pytest.mark.parametrize("source,message", [
    ({"v4": {}}, "unknown variant `v4`, " + KEYS + " at line 1 column 5"),
    ({"v3": {"v4": {}}}, "unknown variant `v4`, " + KEYS + " at line 1 column 11"),
    ('"v1"', "invalid type: unit variant, expected newtype variant"),
    ({"v3": "v1"}, "invalid type: unit variant, expected newtype variant"),
    ('{"v0":' + text(flat_room()) + ',"v1":{}}', "expected value at line 1 column "),
    (text({"v3": {"v0": create_compute(0)}}) + " x", "trailing characters at line 1 column "),
    ({"v3": {"v0": {k: v for k, v in create_compute(0).items() if k != "enableAuditLogRetrieval"}}},
     "missing field `enableAuditLogRetrieval` at line 1 column "),
    ({"v3": {"v0": {k: v for k, v in create_compute(0).items() if k not in ("id", "name")}}},
     "missing field `id` at line 1 column "),
    ({"v3": {"v0": list(create_compute(0).values())[:17]}},
     "invalid length 17, expected struct CreateLookalikeMediaDcrComputeV0 with 18 elements at line 1 column "),
    ({"v3": {"v0": list(create_compute(0).values()) + [1]}}, "trailing characters at line 1 column "),
    ({"v3": {"v1": list(create_compute(1).values())[:11]}},
     "invalid length 12, expected struct CreateLookalikeMediaDcrComputeV1 with 20 elements at line 1 column "),
    ({"v3": {"v2": None}}, "invalid type: null, expected struct CreateLookalikeMediaDcrComputeV2 at line 1 column "),
    ({"v3": {"v3": create_compute(3, rateLimitPublishDataNumPerWindow=4294967296)}},
     "invalid value: integer `4294967296`, expected u32 at line 1 column "),
    ({"v3": {"v3": create_compute(3, rateLimitPublishDataNumPerWindow=-1)}},
     "invalid value: integer `-1`, expected u32 at line 1 column "),
    ({"v3": {"v3": create_compute(3, rateLimitPublishDataNumPerWindow=10.0)}},
     "invalid type: floating point `10.0`, expected u32 at line 1 column "),
])
def test_create_input_errors(source, message):
    assert create_failure(source if isinstance(source, str) else text(source)).startswith(
        "Failed to create LAL DCR: " + message)


def test_create_v1_array_may_leave_model_evaluation_off_only_at_its_place():
    values = list(create_compute(1).values())
    assert create({"v3": {"v1": values}})["v3"]["compute"]["v1"] == stored_compute(1)


# ---- Reading and writing documents ----

@pytest.mark.parametrize("compute", [
    None, {"v9": stored_compute(1)}, "v1", 1, {"v0": stored_compute(0), "v1": stored_compute(1)},
    {"v1": {k: v for k, v in stored_compute(1).items() if k != "id"}},
    {"v0": stored_compute(0, rateLimitPublishDataWindowSeconds=None)},
    {"v0": list(stored_compute(0).values()) + [1]},
])
def test_unreadable_compute_is_unknown(compute):
    document = v3_document(compute, features=["B", "A", "B"])
    assert features(document) == ["B", "A", "B"]
    assert consumed(document) == {"optional": ["DEMOGRAPHICS_DATA"], "required": ["MATCHING_DATA"]}
    with pytest.raises(OSError) as failure:
        compile_lookalike_media_data_room_serialized(text(document))
    assert str(failure.value) == "Failed to compile LAL DCR: " + UNKNOWN


@pytest.mark.parametrize("stored", [
    {k: v for k, v in stored_compute(0).items() if not k.startswith("rateLimit")},
    list(stored_compute(0).values())[:13],
])
def test_stored_compute_takes_the_rate_limit_defaults(stored):
    # A readable compute goes on to its compiler: the room compiles, or its archive is
    # not in the module yet; it is never an unknown compute.
    document = text(v3_document({"v0": stored}))
    complete = text(v3_document({"v0": stored_compute(0)}))
    try:
        assert compile_lookalike_media_data_room_serialized(document) == (
            compile_lookalike_media_data_room_serialized(complete))
    except OSError as failure:
        assert " are not available yet: " in str(failure)


@pytest.mark.parametrize("source,message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("[]", "expected value at line 1 column 1"),
    ("{}", "expected value at line 1 column 2"),
    ('"v3"', "invalid type: unit variant, expected newtype variant"),
    ('"v7"', "unknown variant `v7`, " + KEYS + " at line 1 column 4"),
    ('{"v4":{}}', "unknown variant `v4`, " + KEYS + " at line 1 column 5"),
    ('{"v3":{"features":[],"consumes":{"optional":[],"required":[]}}}', "missing field `compute` at line 1 column "),
    ('{"v3":{"compute":null}}', "missing field `features` at line 1 column "),
    ('{"v3":[[],{"optional":[],"required":[]}]}',
     "invalid length 2, expected struct LookalikeMediaDcrWrapper with 3 elements at line 1 column "),
    ('{"v3":{"features":[],"features":[]}}', "duplicate field `features` at line 1 column "),
    (text(v3_document(None)) + "}", "trailing characters at line 1 column "),
    (text(v3_document(None))[:-1] + ',"v0":{}}', "expected value at line 1 column "),
    ('{"v0":null}', "invalid type: null, expected struct LookalikeMediaDataRoomV0 at line 1 column "),
    (text({"v1": list(flat_room().values())[:18]}),
     "invalid length 18, expected struct LookalikeMediaDataRoomV1 with 19 elements at line 1 column "),
    (text({"v2": list(flat_room().values()) + [None]}), "trailing characters at line 1 column "),
    ('{"v2":{"id":"a","id":"a"}}', "duplicate field `id` at line 1 column "),
    (text({"v0": {k: v for k, v in flat_room().items() if k not in ("id", "name")}}), "missing field `id`"),
    (text({"v0": flat_room(enableOverlapInsights="true")}), "invalid type: string \"true\", expected a boolean"),
    ('{"v3":{"x":' + "[" * 200 + "]" * 200 + "}}", "recursion limit exceeded at line 1 column "),
])
def test_document_read_errors(source, message):
    assert features_failure(source).startswith("Failed to get features for LMDCR: " + message)


@pytest.mark.parametrize("version", ["v0", "v1", "v2"])
def test_flat_room_array_form_and_absent_hashing(version):
    as_array = list(flat_room().values())
    without_hashing = {k: v for k, v in flat_room().items() if k != "hashMatchingIdWith"}
    for source in (as_array, without_hashing):
        assert features({version: source}) == ["GENERATE_INSIGHTS_COMPUTATION"]


@pytest.mark.parametrize("version", ["v0", "v1", "v2"])
@pytest.mark.parametrize("format_type", ["STRING", "EMAIL", "HASH_SHA256_HEX"])
def test_flat_room_consumes_the_fixed_datasets(version, format_type):
    assert consumed({version: flat_room(matchingIdFormat=format_type)}) == {
        "optional": ["DEMOGRAPHICS_DATA", "EMBEDDINGS_DATA"], "required": ["MATCHING_DATA", "SEGMENTS_DATA"]}


def test_consumed_datasets_keep_only_dataset_flags():
    document = v3_document(None, consumes={"optional": [supported("A"), dataset("B"), {"name": "C", "details": 1}],
                                           "required": [prop("D", "x"), dataset("E"), dataset("B")]})
    assert get_lookalike_media_data_room_consumed_datasets_serialized(text(document)) == (
        '{"optional":["B"],"required":["E","B"]}')
    document["v3"]["consumes"] = {"optional": [supported("A")], "required": [prop("D", "x")]}
    assert consumed(document) == {"optional": [], "required": []}


# ---- Data-lab compatibility ----

def lab(optional=(), required=()):
    return text({"v0": {"features": [], "provides": {"optional": list(optional), "required": list(required)},
                        "compute": None}})


LEGACY_PROVIDED = [dataset("MATCHING_DATA"), dataset("SEGMENTS_DATA"), prop("MATCHING_DATA_USER_ID_FORMAT", "EMAIL"),
                   prop("MATCHING_DATA_USER_ID_HASHING_ALGORITHM", "UNHASHED")]


@pytest.mark.parametrize("provides,document,expected", [
    (lab(), v3_document(None, consumes={"optional": [], "required": []}), True),
    (lab(), {"v2": flat_room()}, False),
    (lab(optional=LEGACY_PROVIDED), {"v2": flat_room()}, True),
    (lab(required=LEGACY_PROVIDED), {"v0": flat_room()}, True),
    (lab(required=LEGACY_PROVIDED + [dataset("DEMOGRAPHICS_DATA")]), {"v1": flat_room()}, True),
    (lab(required=LEGACY_PROVIDED + [dataset("OTHER")]), {"v1": flat_room()}, False),
    (lab(optional=LEGACY_PROVIDED + [dataset("OTHER")]), {"v1": flat_room()}, True),
    (lab(optional=LEGACY_PROVIDED), {"v2": flat_room(matchingIdFormat="STRING")}, False),
    (lab(optional=LEGACY_PROVIDED), {"v2": flat_room(hashMatchingIdWith="SHA256_HEX")}, False),
    (lab(optional=[{"name": "X", "details": None}]),
     v3_document(None, consumes={"optional": [], "required": [{"name": "X", "details": None}]}), False),
    (lab(optional=[supported("X")]), v3_document(None, consumes={"optional": [], "required": [dataset("X")]}), False),
])
def test_compatibility(provides, document, expected):
    assert is_data_lab_compatible_with_lookalike_media_dcr_serialized(provides, text(document)) is expected
    assert is_data_lab_compatible_with_lookalike_media_dcr_serialized(
        serialized_lm_dcr=text(document), serialized_data_lab=provides) is expected


def test_compatibility_reports_the_data_lab_first():
    with pytest.raises(OSError) as failure:
        is_data_lab_compatible_with_lookalike_media_dcr_serialized("{", "}")
    assert str(failure.value) == "Failed to perform compatibility check: EOF while parsing a value at line 1 column 1"
    with pytest.raises(OSError) as failure:
        is_data_lab_compatible_with_lookalike_media_dcr_serialized(lab(), "{}")
    assert str(failure.value) == "Failed to perform compatibility check: expected value at line 1 column 2"


def test_wrapper_skips_keys_it_does_not_define():
    document = v3_document(None, features=["X"])
    document["v3"] = {"note": {"deep": [1, {"x": None}]}, **document["v3"], "more": "text"}
    assert features(document) == ["X"]
    # A skipped value counts towards the nesting budget: 127 levels may be open at once.
    rest = text(document["v3"])[1:]
    deepest = '{"v3":{"note":' + "[" * 125 + "]" * 125 + "," + rest + "}"
    assert get_lookalike_media_data_room_features_serialized(deepest) == ["X"]
    with pytest.raises(OSError) as failure:
        get_lookalike_media_data_room_features_serialized(deepest.replace("[", "[[", 1).replace("]", "]]", 1))
    assert str(failure.value) == "Failed to get features for LMDCR: recursion limit exceeded at line 1 column 140"

"""Creating a data lab: the input records of every version, the features and the
provided requirements."""
import json

import pytest

from _pvl_py import create_data_lab_serialized

from labs import compute_record, create_input, text

MATCHING = {"name": "MATCHING_DATA", "details": {"type": "DATASET"}}
SEGMENTS = {"name": "SEGMENTS_DATA", "details": {"type": "DATASET"}}
DEMOGRAPHICS = {"name": "DEMOGRAPHICS_DATA", "details": {"type": "DATASET"}}
EMBEDDINGS = {"name": "EMBEDDINGS_DATA", "details": {"type": "DATASET"}}
MULTIPLE = {"name": "MULTIPLE_MATCHING_ID", "details": {"type": "SUPPORTED"}}
DROP = {"name": "DROP_INVALID_ROWS", "details": {"type": "SUPPORTED"}}


def property_flag(name, value):
    return {"name": name, "details": {"type": "PROPERTY", "value": value}}


EMAIL_UNHASHED = [property_flag("MATCHING_DATA_USER_ID_FORMAT", "EMAIL"),
                  property_flag("MATCHING_DATA_USER_ID_HASHING_ALGORITHM", "UNHASHED")]


def create(value):
    return json.loads(create_data_lab_serialized(text(value)))["v0"]


# Features with every switch off, then with every switch on, per version.
LATER = ["FIXED_DEMOGRAPHICS_NA_BUG", "FIXED_SEGMENTS_DIST_DEDUPE_BUG", "MDCR_DATA_NODE_NAMES"]
BASE = ["COMPUTE_STATISTICS", "VALIDATE_MATCHING"]
SWITCHED = ["VALIDATE_SEGMENTS", "VALIDATE_DEMOGRAPHICS", "VALIDATE_EMBEDDINGS", "FORCE_SPARK_VALIDATION",
            "DROP_INVALID_ROWS"]
FEATURES = {
    0: (BASE + ["VALIDATE_SEGMENTS"], BASE + SWITCHED[:3]),
    1: (BASE + ["VALIDATE_SEGMENTS"], BASE + SWITCHED[:3]),
    2: (BASE + ["OPTIONAL_SEGMENTS_DATASET"], BASE + ["OPTIONAL_SEGMENTS_DATASET"] + SWITCHED[:3]),
    3: (BASE + ["OPTIONAL_SEGMENTS_DATASET"], BASE + ["OPTIONAL_SEGMENTS_DATASET"] + SWITCHED[:3]),
    4: (BASE + ["OPTIONAL_SEGMENTS_DATASET"], BASE + ["OPTIONAL_SEGMENTS_DATASET"] + SWITCHED[:4]),
    5: (BASE + ["OPTIONAL_SEGMENTS_DATASET"] + LATER[:1], BASE + ["OPTIONAL_SEGMENTS_DATASET"] + LATER[:1]
        + SWITCHED[:4]),
    6: (BASE + ["OPTIONAL_SEGMENTS_DATASET"] + LATER[:2], BASE + ["OPTIONAL_SEGMENTS_DATASET"] + LATER[:2]
        + SWITCHED[:4]),
    7: (BASE + ["OPTIONAL_SEGMENTS_DATASET"] + LATER, BASE + ["OPTIONAL_SEGMENTS_DATASET"] + LATER + SWITCHED),
}
FRONT = {8: ["FIXED_VALIDATION_DROP_DUPLICATES_BUG"],
         9: ["FIXED_VALIDATION_DROP_DUPLICATES_BUG", "FIXED_VALIDATION_DROP_DUPLICATES_BUG_PANDAS"]}
for v in (10, 11, 12):
    FRONT[v] = FRONT[9]
FRONT[13] = ["FIXED_MULTIPLE_MATCHING_ID_BUG"] + FRONT[9]
FRONT[14] = ["VALIDATION_FILE_TYPE_DETECTION"] + FRONT[13]
FRONT[15] = ["USE_ANNOTATED_PARQUET_VALIDATION"] + FRONT[14]
for v, front in FRONT.items():
    FEATURES[v] = tuple(front + f for f in FEATURES[7])


def switches(version, on):
    extra = {}
    if version >= 4:
        extra["force_spark"] = on
    if version >= 7:
        extra["drop_invalid_rows"] = on
    return create_input(version, has_segments=on, has_demographics=on, has_embeddings=on, **extra)


@pytest.mark.parametrize("version", range(16))
def test_every_version_with_switches_off_and_on(version):
    off, on = create(switches(version, False)), create(switches(version, True))
    assert (off["features"], on["features"]) == FEATURES[version]
    segments = [SEGMENTS] if version < 2 else []
    assert off["provides"]["optional"] == [MATCHING] + segments + EMAIL_UNHASHED
    assert on["provides"]["optional"] == [MATCHING, SEGMENTS, DEMOGRAPHICS, EMBEDDINGS] + EMAIL_UNHASHED
    required = [] if version == 0 else [MULTIPLE]
    assert off["provides"]["required"] == required
    assert on["provides"]["required"] == required + ([DROP] if version >= 7 else [])
    assert off["compute"] == on["compute"] == {"v%d" % version: compute_record()}


def test_feature_counts():
    lengths = {0: (3, 5), 2: (3, 6), 4: (3, 7), 5: (4, 8), 6: (5, 9), 7: (6, 11), 8: (7, 12), 9: (8, 13),
               12: (8, 13), 13: (9, 14), 14: (10, 15), 15: (11, 16)}
    for version, (least, most) in lengths.items():
        assert tuple(map(len, FEATURES[version])) == (least, most)


def test_written_form_of_a_v7_data_lab():
    out = create_data_lab_serialized(text(create_input(7, has_demographics=False, force_spark=False,
                                                       drop_invalid_rows=True)))
    assert out == (
        '{"v0":{"features":["COMPUTE_STATISTICS","VALIDATE_MATCHING","OPTIONAL_SEGMENTS_DATASET",'
        '"FIXED_DEMOGRAPHICS_NA_BUG","FIXED_SEGMENTS_DIST_DEDUPE_BUG","MDCR_DATA_NODE_NAMES","VALIDATE_SEGMENTS",'
        '"VALIDATE_EMBEDDINGS","DROP_INVALID_ROWS"],"provides":{"optional":[{"name":"MATCHING_DATA","details":'
        '{"type":"DATASET"}},{"name":"SEGMENTS_DATA","details":{"type":"DATASET"}},{"name":"EMBEDDINGS_DATA",'
        '"details":{"type":"DATASET"}},{"name":"MATCHING_DATA_USER_ID_FORMAT","details":{"type":"PROPERTY",'
        '"value":"EMAIL"}},{"name":"MATCHING_DATA_USER_ID_HASHING_ALGORITHM","details":{"type":"PROPERTY",'
        '"value":"UNHASHED"}}],"required":[{"name":"MULTIPLE_MATCHING_ID","details":{"type":"SUPPORTED"}},'
        '{"name":"DROP_INVALID_ROWS","details":{"type":"SUPPORTED"}}]},"compute":{"v7":{"id":"lab-1",'
        '"name":"Lab one","publisherEmail":"publisher@example.com","numEmbeddings":3,"matchingIdFormat":"EMAIL",'
        '"matchingIdHashingAlgorithm":null,"authenticationRootCertificatePem":"-----CERT-----",'
        '"driverEnclaveSpecification":{"id":"driver-1","attestationProtoBase64":"","workerProtocol":1},'
        '"pythonEnclaveSpecification":{"id":"python-1","attestationProtoBase64":"","workerProtocol":2}}}}}')


@pytest.mark.parametrize("version", [4, 7, 15])
def test_defaults_of_the_processing_switches(version):
    features = create(create_input(version))["features"]
    assert "FORCE_SPARK_VALIDATION" not in features
    assert (features[-1] == "DROP_INVALID_ROWS") is (version >= 7)


@pytest.mark.parametrize("changes,format_value,hashing_value,hashing_record", [
    ({"matchingIdHashingAlgorithm": "SHA256_HEX"}, "EMAIL", "SHA256_HEX", "SHA256_HEX"),
    ({"matchingIdHashingAlgorithm": {"SHA256_HEX": None}}, "EMAIL", "SHA256_HEX", "SHA256_HEX"),
    ({"matchingIdFormat": "HASH_SHA256_HEX"}, "HASH_SHA256_HEX", "UNHASHED", None),
    ({"matchingIdFormat": {"INTEGER": None}}, "INTEGER", "UNHASHED", None),
])
def test_matching_id_properties(changes, format_value, hashing_value, hashing_record):
    lab = create(create_input(3, **changes))
    assert lab["provides"]["optional"][-2:] == [property_flag("MATCHING_DATA_USER_ID_FORMAT", format_value),
                                                property_flag("MATCHING_DATA_USER_ID_HASHING_ALGORITHM",
                                                              hashing_value)]
    assert lab["compute"]["v3"]["matchingIdHashingAlgorithm"] == hashing_record


def test_embeddings_count_is_kept_without_embeddings():
    lab = create(create_input(9, has_embeddings=False, numEmbeddings=10))
    assert lab["compute"]["v9"]["numEmbeddings"] == 10
    assert "VALIDATE_EMBEDDINGS" not in lab["features"] and EMBEDDINGS not in lab["provides"]["optional"]


def test_v0_and_v1_skip_later_keys():
    value = create_input(1, hasSegments=False, forceSparkValidation=[1], dropInvalidRows=None)
    assert create(value)["features"] == FEATURES[1][1]


@pytest.mark.parametrize("version", [0, 2, 4, 7, 12])
def test_array_form_reads_like_the_object(version):
    value = create_input(version, force_spark=True if version >= 4 else None)
    (key, record), = value.items()
    assert create({key: list(record.values())}) == create(value)


@pytest.mark.parametrize("version,elements", [(7, 12), (7, 13), (10, 12)])
def test_array_form_defaults_the_trailing_switches(version, elements):
    record = list(create_input(version, force_spark=False, drop_invalid_rows=True)["v%d" % version].values())
    assert create({"v%d" % version: record[:elements]}) == create(create_input(version))


def test_escaped_keys_match():
    source = text(create_input(2)).replace('"id":', '"\\u0069\\u0064":')
    assert create_data_lab_serialized(source) == create_data_lab_serialized(text(create_input(2)))


def test_creation_is_repeatable():
    source = text(create_input(15))
    assert create_data_lab_serialized(source) == create_data_lab_serialized(source)


VERSION_LIST = ", ".join("`v%d`" % i for i in range(16))


def record_text(version, **changes):
    return text(create_input(version, **changes))


def error_cases():
    v0 = create_input(0)["v0"]
    return [
        ("", "EOF while parsing a value at line 1 column 0"),
        ("  ", "EOF while parsing a value at line 1 column 2"),
        ("[]", "expected value at line 1 column 1"),
        ("{}", "expected value at line 1 column 2"),
        ('"v3"', "invalid type: unit variant, expected newtype variant"),
        ('"v16"', "unknown variant `v16`, expected one of " + VERSION_LIST + " at line 1 column 5"),
        ('{"v16":{}}', "unknown variant `v16`, expected one of " + VERSION_LIST + " at line 1 column 6"),
        ('{"V3":{}}', "unknown variant `V3`, expected one of " + VERSION_LIST + " at line 1 column 5"),
        ('{1:{}}', "invalid type: integer `1`, expected variant identifier at line 1 column 2"),
        ('{"v3"', "EOF while parsing an object at line 1 column 5"),
        ('{"v3" 1', "expected `:` at line 1 column 7"),
        ('{"v0":null}', "invalid type: null, expected struct CreateDataLabComputeV0 at line 1 column 10"),
        ('{"v13":"x"}', 'invalid type: string "x", expected struct CreateDataLabComputeV13 at line 1 column 10'),
        (text({"v2": v0}), "missing field `hasSegments` at line 1 column 441"),
        (text({"v0": v0})[:-1] + ',"v1":1}', "expected value at line 1 column 441"),
        (text({"v0": v0}) + " x", "trailing characters at line 1 column 444"),
        (text({"v0": list(v0.values())[:10]}), "invalid length 10, expected struct CreateDataLabComputeV0 with "
         "11 elements at line 1 column 156"),
        (text({"v0": list(v0.values()) + [True]}), "trailing characters at line 1 column 222"),
        (text({"v0": list(v0.values())})[:-2] + ",]}", "trailing comma at line 1 column 222"),
        (text({"v8": list(create_input(8)["v8"].values())[:11]}),
         "invalid length 11, expected struct CreateDataLabComputeV8 with 14 elements at line 1 column 161"),
        (record_text(0).replace('"name":', '"id":'), "duplicate field `id` at line 1 column 24"),
        (record_text(7, drop_invalid_rows=None, dropInvalidRows=None), "invalid type: null, expected a boolean"
         " at line 1 column 482"),
        (record_text(4, hasDemographics=None), "invalid type: null, expected a boolean at line 1 column 119"),
        (record_text(1, numEmbeddings=-1), "invalid value: integer `-1`, expected u64 at line 1 column 140"),
        (record_text(1, numEmbeddings=1.0), "invalid type: floating point `1.0`, expected u64 at line 1 column 141"),
        (record_text(1, numEmbeddings="5"), 'invalid type: string "5", expected u64 at line 1 column 141'),
        (record_text(1, numEmbeddings=18446744073709551616), "invalid type: floating point "
         "`1.8446744073709552e19`, expected u64 at line 1 column 158"),
        (record_text(1, matchingIdFormat="email"), "unknown variant `email`, expected one of `STRING`, `INTEGER`, "
         "`FLOAT`, `EMAIL`, `DATE_ISO8601`, `PHONE_NUMBER_E164`, `HASH_SHA256_HEX` at line 1 column 166"),
        (record_text(5, driverEnclaveSpecification={"id": "d"}), "missing field `attestationProtoBase64` at line 1 "
         "column 311"),
        ('{"v0":{"x":' + "[" * 200, "recursion limit exceeded at line 1 column 137"),
    ]


@pytest.mark.parametrize("source,message", error_cases())
def test_creation_errors(source, message):
    with pytest.raises(OSError) as error:
        create_data_lab_serialized(source)
    assert str(error.value) == "Failed to create DataLab: " + message


# The number of embeddings is a 64-bit count named "u64" in the errors of v0 to v3 and an
# address-wide count named "usize" from v4 on; the limits are the same.
@pytest.mark.parametrize("version", range(16))
@pytest.mark.parametrize("value,found", [
    (-1, "invalid value: integer `-1`"),
    (1.5, "invalid type: floating point `1.5`"),
    (1e3, "invalid type: floating point `1000.0`"),
    (18446744073709551616, "invalid type: floating point `1.8446744073709552e19`"),
    ("3", 'invalid type: string "3"'),
    (None, "invalid type: null"),
    ([], "invalid type: sequence"),
])
def test_num_embeddings_errors_name_the_version_type(version, value, found):
    expected = "u64" if version < 4 else "usize"
    with pytest.raises(OSError) as error:
        create_data_lab_serialized(record_text(version, numEmbeddings=value))
    assert str(error.value).startswith(f"Failed to create DataLab: {found}, expected {expected} at line 1 column ")


@pytest.mark.parametrize("version", [0, 4, 15])
@pytest.mark.parametrize("value", [0, 18446744073709551615])
def test_num_embeddings_limits_read_in_every_version(version, value):
    assert create(create_input(version, numEmbeddings=value))["compute"]["v%d" % version]["numEmbeddings"] == value

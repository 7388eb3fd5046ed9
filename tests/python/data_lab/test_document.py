"""The data-lab document: reading, the untagged compute, writing back, features and the
enclave-specification update."""
import json

import pytest

from _pvl_py import get_data_lab_features_serialized, update_data_lab_enclave_specifications_serialized

from labs import DRIVER, PYTHON, VERSIONS, compute_record, document, text

UNKNOWN = "Encountered an unknown compute version that is not known to this version of the compiler"
NEW_DRIVER = {"id": "driver-2", "attestationProtoBase64": "AAEC", "workerProtocol": 7}
NEW_PYTHON = {"id": "python-2", "attestationProtoBase64": "AwQF", "workerProtocol": 8}


def update(data_lab, driver=NEW_DRIVER, python=NEW_PYTHON, pem="NEW-PEM"):
    driver = driver if isinstance(driver, str) else text(driver)
    python = python if isinstance(python, str) else text(python)
    return update_data_lab_enclave_specifications_serialized(data_lab, driver, python, pem)


def written(data_lab_text):
    """The document as the module writes it back (through an update that keeps it)."""
    out = update(data_lab_text, DRIVER, PYTHON, "-----CERT-----")
    return out


@pytest.mark.parametrize("version", VERSIONS)
def test_update_replaces_three_fields_of_every_version(version):
    source = document({version: compute_record(extra=[1, {"x": None}])}, features=["B", "A", "B"])
    source["v0"]["unknownKey"] = {"skipped": True}
    out = json.loads(update(text(source)))
    expected = document({version: compute_record(authenticationRootCertificatePem="NEW-PEM",
                                                 driverEnclaveSpecification=NEW_DRIVER,
                                                 pythonEnclaveSpecification=NEW_PYTHON)},
                        features=["B", "A", "B"])
    assert out == expected


def test_written_text_is_compact_and_in_declaration_order():
    record = {k: v for k, v in reversed(list(compute_record().items()))}
    del record["matchingIdHashingAlgorithm"]
    source = {"v0": {"compute": {"v3": record}, "provides": {"required": [], "optional": []}, "features": []}}
    assert written(text(source)) == (
        '{"v0":{"features":[],"provides":{"optional":[],"required":[]},"compute":{"v3":{"id":"lab-1",'
        '"name":"Lab one","publisherEmail":"publisher@example.com","numEmbeddings":3,"matchingIdFormat":"EMAIL",'
        '"matchingIdHashingAlgorithm":null,"authenticationRootCertificatePem":"-----CERT-----",'
        '"driverEnclaveSpecification":{"id":"driver-1","attestationProtoBase64":"","workerProtocol":1},'
        '"pythonEnclaveSpecification":{"id":"python-1","attestationProtoBase64":"","workerProtocol":2}}}}}')


@pytest.mark.parametrize("changes,expected", [
    ({"numEmbeddings": 0}, {"numEmbeddings": 0}),
    ({"numEmbeddings": 18446744073709551615}, {"numEmbeddings": 18446744073709551615}),
    ({"matchingIdHashingAlgorithm": "SHA256_HEX"}, {"matchingIdHashingAlgorithm": "SHA256_HEX"}),
    ({"matchingIdHashingAlgorithm": {"SHA256_HEX": None}}, {"matchingIdHashingAlgorithm": "SHA256_HEX"}),
    ({"matchingIdFormat": {"PHONE_NUMBER_E164": None}}, {"matchingIdFormat": "PHONE_NUMBER_E164"}),
    ({"id": "", "name": "\u00e9\n"}, {"id": "", "name": "\u00e9\n"}),
])
def test_record_values_read_and_write_back(changes, expected):
    out = json.loads(written(text(document({"v1": compute_record(**changes)}))))
    assert out["v0"]["compute"] == {"v1": compute_record(**expected)}


def test_enclave_specification_array_form_reads():
    source = document({"v1": compute_record(driverEnclaveSpecification=["d", "", 4294967295])})
    assert json.loads(update(text(source)))["v0"]["compute"]["v1"]["driverEnclaveSpecification"] == NEW_DRIVER


def test_record_array_form_reads_like_the_object():
    record = compute_record()
    as_array = list(record.values())
    out = json.loads(written(text(document({"v5": as_array}))))
    assert out["v0"]["compute"] == {"v5": record}


def bad_records():
    record = compute_record()
    missing = {k: v for k, v in record.items() if k != "authenticationRootCertificatePem"}
    return [
        None, "v3", 7, [], {}, True,
        {"v16": record}, {"V1": record}, {"v01": record}, {"v1": record, "v2": record},
        {"v1": None}, {"v1": "x"}, {"v1": missing},
        {"v1": list(record.values())[:8]}, {"v1": list(record.values()) + [None]},
        {"v1": compute_record(numEmbeddings=-1)}, {"v1": compute_record(numEmbeddings=1.0)},
        {"v1": compute_record(numEmbeddings=1e3)}, {"v1": compute_record(numEmbeddings="3")},
        {"v1": compute_record(numEmbeddings=18446744073709551616)},
        {"v1": compute_record(matchingIdFormat="email")},
        {"v1": compute_record(driverEnclaveSpecification=dict(DRIVER, workerProtocol=4294967296))},
        {"v1": compute_record(driverEnclaveSpecification=dict(DRIVER, workerProtocol=-1))},
        {"v1": compute_record(driverEnclaveSpecification=dict(DRIVER, workerProtocol=1.0))},
        {"v1": compute_record(pythonEnclaveSpecification=["p", ""])},
    ]


DUPLICATE_KEY = ('{"v1":{"id":"a","id":"a","name":"n","publisherEmail":"p","numEmbeddings":1,'
                 '"matchingIdFormat":"EMAIL","authenticationRootCertificatePem":"c",'
                 '"driverEnclaveSpecification":["d","",1],"pythonEnclaveSpecification":["p","",1]}}')
DUPLICATE_NULL = DUPLICATE_KEY.replace('"id":"a","id":"a"', '"id":"a","matchingIdHashingAlgorithm":null,'
                                       '"matchingIdHashingAlgorithm":null')


@pytest.mark.parametrize("compute_text", [text(c) for c in bad_records()] + [DUPLICATE_KEY, DUPLICATE_NULL])
def test_unknown_compute_lists_features_and_refuses_update(compute_text):
    data_lab = text(document(None, features=["X", "Y", "X"])).replace('"compute":null', '"compute":' + compute_text)
    assert get_data_lab_features_serialized(data_lab) == ["X", "Y", "X"]
    with pytest.raises(OSError) as error:
        update(data_lab)
    assert str(error.value) == "Failed to update DataLab: " + UNKNOWN


def test_duplicate_fixture_reads_without_its_duplicate():
    fine = DUPLICATE_KEY.replace('"id":"a","id":"a"', '"id":"a"')
    data_lab = text(document(None)).replace('"compute":null', '"compute":' + fine)
    assert json.loads(update(data_lab))["v0"]["compute"]["v1"]["id"] == "a"


def test_document_array_form():
    source = document({"v2": compute_record()}, features=["F"])
    as_array = {"v0": [source["v0"]["features"], source["v0"]["provides"], source["v0"]["compute"]]}
    assert written(text(as_array)) == written(text(source))


@pytest.mark.parametrize("data_lab,message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("   ", "EOF while parsing a value at line 1 column 3"),
    ("{}", "expected value at line 1 column 2"),
    ("[]", "expected value at line 1 column 1"),
    ('"v0"', "invalid type: unit variant, expected newtype variant"),
    ('"v1"', "unknown variant `v1`, expected `v0` at line 1 column 4"),
    ('{"v1":{}}', "unknown variant `v1`, expected `v0` at line 1 column 5"),
    ('{"v0":{"features":[],"provides":{"optional":[],"required":[]},"compute":null},"v1":1}',
     "expected value at line 1 column 77"),
    ('{"v0":{"features":[],"provides":{"optional":[],"required":[]},"compute":null}',
     "EOF while parsing an object at line 1 column 77"),
    ('{"v0":{"features":[],"compute":null}}', "missing field `provides` at line 1 column 36"),
    ('{"v0":{"provides":{"optional":[],"required":[]}}}', "missing field `features` at line 1 column 48"),
    ('{"v0":{"features":[],"features":[]}}', "duplicate field `features` at line 1 column 31"),
    ('{"v0":[[],{"optional":[],"required":[]}]}', "invalid length 2, expected struct DataLabV0 with 3 elements"
     " at line 1 column 40"),
    ('{"v0":{"features":[],"provides":{"optional":[],"required":[]},"compute":{"v1":[}}}',
     "expected value at line 1 column 80"),
    ('{"v0":{"features":[],"provides":{"optional":[],"required":[]},"compute":null}} x',
     "trailing characters at line 1 column 80"),
    ("[" * 200, "expected value at line 1 column 1"),
    ('{"v0":{"compute":' + "[" * 200, "recursion limit exceeded at line 1 column 143"),
])
def test_document_errors(data_lab, message):
    with pytest.raises(OSError) as error:
        get_data_lab_features_serialized(data_lab)
    assert str(error.value) == "Failed to get features for DataLab: " + message


@pytest.mark.parametrize("data_lab,driver,python,message", [
    ("{}", "{", "{", "expected value at line 1 column 2"),
    (None, "{", "{", "EOF while parsing an object at line 1 column 1"),
    (None, text(NEW_DRIVER), '{"id":"p"}', "missing field `attestationProtoBase64` at line 1 column 10"),
    (None, text(NEW_DRIVER) + " {}", text(NEW_PYTHON), "trailing characters at line 1 column 70"),
    (None, '["d","x"]', text(NEW_PYTHON),
     "invalid length 2, expected struct EnclaveSpecification with 3 elements at line 1 column 9"),
])
def test_update_errors_in_reading_order(data_lab, driver, python, message):
    data_lab = data_lab or text(document({"v0": compute_record()}))
    with pytest.raises(OSError) as error:
        update_data_lab_enclave_specifications_serialized(data_lab, driver, python, "pem")
    assert str(error.value) == "Failed to update DataLab: " + message


def test_update_with_empty_pem():
    out = json.loads(update(text(document({"v9": compute_record()})), pem=""))
    assert out["v0"]["compute"]["v9"]["authenticationRootCertificatePem"] == ""

"""AB media requests: reading with exact failures, the gateway request of every kind
(frozen bytes, and their meaning checked with an independent protobuf decoder), and the
decompiled answers to gateway responses."""

import importlib
import json
import sys
from pathlib import Path

import pytest

import _pvl_py as m

from ab_documents import document, text

ROOT = Path(__file__).resolve().parents[3]
GOLDEN = ROOT / "tests" / "golden" / "ab_media" / "requests.txt"
COMPILE = "Failed to compile Zaruvive Viduzud request: "
DECOMPILE = "Failed to decompile Zaruvive Viduzud response: "
USER_AUTH = bytes([6, 0x0a, 0x04, 0x0a, 0x02, 0x68, 0x69])  # pki { cert_chain_pem: "hi" }, length-delimited
GENERATE = {"target_ref": "s", "audiences": [{"kind": "advertiser", "id": "s", "audience_type": "t"}]}
LAL = {"target_ref": "l", "audiences": [["lookalike", "l", "s", 5, None, None]]}
GENERATE_TEXT = ('{"target_ref":"s","audiences":[{"kind":"advertiser","id":"s","audience_type":"t",'
                 '"audience_size":null,"mutable":null}]}')
LAL_TEXT = ('{"target_ref":"l","audiences":[{"kind":"lookalike","id":"l","source_ref":"s","reach":5,'
            '"exclude_seed_audience":null,"mutable":null}]}')

# (key, gateway request field, leaf or node name, parameter files)
KINDS = [
    ("retrieveDataRoom", "retrieve_data_room_request", None, None),
    ("publishAudiencesDataset", "publish_dataset_request", "audiences", None),
    ("unpublishAudiencesDataset", "unpublish_dataset_request", "audiences", None),
    ("publishMatchingDataset", "publish_dataset_request", "matching", None),
    ("unpublishMatchingDataset", "unpublish_dataset_request", "matching", None),
    ("publishDemographicsDataset", "publish_dataset_request", "demographics", None),
    ("unpublishDemographicsDataset", "unpublish_dataset_request", "demographics", None),
    ("publishSegmentsDataset", "publish_dataset_request", "segments", None),
    ("unpublishSegmentsDataset", "unpublish_dataset_request", "segments", None),
    ("publishEmbeddingsDataset", "publish_dataset_request", "embeddings", None),
    ("unpublishEmbeddingsDataset", "unpublish_dataset_request", "embeddings", None),
    ("publishAudiencesJson", "publish_dataset_request", "audiences.json", None),
    ("unpublishAudiencesJson", "unpublish_dataset_request", "audiences.json", None),
    ("retrievePublishedDatasets", "retrieve_published_datasets_request", None, None),
    ("computeInsights", "execute_compute_request", "compute_insights", 0),
    ("getMatchingValidationReport", "execute_compute_request", "matching_validation_report", 0),
    ("getSegmentsValidationReport", "execute_compute_request", "segments_validation_report", 0),
    ("getDemographicsValidationReport", "execute_compute_request", "demographics_validation_report", 0),
    ("getAudiencesValidationReport", "execute_compute_request", "audiences_validation_report", 0),
    ("getLookalikeAudienceStatistics", "execute_compute_request", "get_lookalike_audience_statistics_id", 1),
    ("computeOverlapStatistics", "execute_compute_request", "compute_overlap_statistics", 0),
    ("getAudienceUserListForPublisher", "execute_compute_request", "get_audience_user_list_for_publisher", 1),
    ("getAudienceUserListForAdvertiser", "execute_compute_request", "get_audience_user_list_for_advertiser", 1),
    ("getAudienceUserListForPublisherLal", "execute_compute_request", "get_audience_user_list_for_publisher_lal", 2),
    ("getAudienceUserListForAdvertiserLal", "execute_compute_request", "get_audience_user_list_for_advertiser_lal",
     2),
    ("getAudiencesForPublisher", "execute_compute_request", "get_audiences_for_publisher", 0),
    ("getAudiencesForAdvertiser", "execute_compute_request", "get_audiences_for_advertiser", 0),
    ("ingestAudiencesReport", "execute_compute_request", "ingest_audiences_report", 0),
    ("retrieveModelQualityReport", "execute_compute_request", "retrieve_model_quality_report", 0),
    ("runCreateAudienceUserList", "execute_compute_request", "run_create_audience_user_list", 1),
    ("runCreateAudienceUserListLal", "execute_compute_request", "run_create_audience_user_list_lal", 2),
    ("estimateAudienceSizeForAdvertiser", "execute_compute_request", "estimate_audience_size_for_advertiser", 1),
    ("estimateAudienceSizeForPublisher", "execute_compute_request", "estimate_audience_size_for_publisher", 1),
    ("estimateAudienceSizeForAdvertiserLal", "execute_compute_request", "estimate_audience_size_for_advertiser_lal",
     2),
    ("estimateAudienceSizeForPublisherLal", "execute_compute_request", "estimate_audience_size_for_publisher_lal", 2),
    ("getDataAttributes", "execute_compute_request", "get_data_attributes", 0),
    ("pythonEnvReport", "execute_compute_request", "kx_media_dcr_python_env_report", 0),
]


def request(key, files=None):
    """A request of the kind, members in reverse order and with an extra member."""
    if key.startswith("publish") and key != "publishDataRoom":
        body = {"scopeIdHex": "5C0E", "encryptionKeyHex": "", "datasetHashHex": "aBcD", "dataRoomIdHex": "0a0B"}
    elif files is None:
        body = {"dataRoomIdHex": "0a0B"}
    else:
        body = {"scopeIdHex": "5C0E", "dataRoomIdHex": "0a0B"}
        if files >= 1:
            body["generateAudience"] = GENERATE
        if files == 2:
            body["lalAudience"] = LAL
    body["unused"] = [{"x": None}]
    return json.dumps({key: body}, indent=1)


def varint(data):
    value, shift, i = 0, 0, 0
    while True:
        value |= (data[i] & 0x7F) << shift
        shift += 7
        i += 1
        if data[i - 1] < 0x80:
            return value, i


def golden():
    rows = [line.split("\t") for line in GOLDEN.read_text().splitlines()]
    return {key: bytes.fromhex(value) for key, value in rows}


@pytest.fixture(scope="module")
def orx(tmp_path_factory):
    from grpc_tools import protoc

    out = tmp_path_factory.mktemp("pb2")
    proto_dir = ROOT / "tests" / "proto"
    protos = sorted(p.name for p in proto_dir.glob("*.proto"))
    assert protoc.main(["protoc", f"-I{proto_dir}", f"--python_out={out}", *protos]) == 0
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("orx_pb2")
    finally:
        sys.path.remove(str(out))


def test_golden_covers_every_kind_but_the_publication():
    assert sorted(golden()) == sorted(k[0] for k in KINDS)


@pytest.mark.parametrize("key,field,name,files", KINDS, ids=[k[0] for k in KINDS])
def test_every_kind(key, field, name, files, orx):
    out = m.compile_ab_media_request_serialized(request(key, files), USER_AUTH)
    assert out == golden()[key]
    message = orx.OrxRequest()
    length, start = varint(out)
    assert length == len(out) - start
    message.ParseFromString(out[start:])
    assert message.user_auth.pki.cert_chain_pem == b"hi"
    assert message.WhichOneof("orx_request") == field
    inner = getattr(message, field)
    assert inner.data_room_id == b"\x0a\x0b"
    if field == "publish_dataset_request":
        assert (inner.leaf_id, inner.dataset_hash, inner.encryption_key, inner.scope_id) == (
            name, b"\xab\xcd", b"", b"\x5c\x0e")
    elif field == "unpublish_dataset_request":
        assert inner.leaf_id == name
    elif field == "execute_compute_request":
        assert list(inner.compute_node_ids) == [name]
        assert inner.scope_id == b"\x5c\x0e" and not inner.dry_run and not inner.keyed_pairs
        expected = [("generate_audience.json", GENERATE_TEXT.encode()), ("lal_audience.json", LAL_TEXT.encode())]
        assert sorted(inner.parameters.items()) == expected[:files]


def test_parameter_files_are_ordered_by_name_on_the_wire():
    out = m.compile_ab_media_request_serialized(request("estimateAudienceSizeForPublisherLal", 2), b"\x00")
    assert out.index(b"generate_audience.json") < out.index(b"lal_audience.json")
    assert out[varint(out)[1]:][:2] == b"\x0a\x00"  # an empty identity is sent as an empty field 1


def compile_error(input_text, user_auth=b"\x00"):
    with pytest.raises(OSError) as err:
        m.compile_ab_media_request_serialized(input_text, user_auth)
    message = str(err.value)
    assert message.startswith(COMPILE)
    return message[len(COMPILE):]


ALL_KEYS = ("`publishDataRoom`, `retrieveDataRoom`, `publishAudiencesDataset`, `unpublishAudiencesDataset`, "
            "`publishMatchingDataset`, `unpublishMatchingDataset`, `publishDemographicsDataset`, "
            "`unpublishDemographicsDataset`, `publishSegmentsDataset`, `unpublishSegmentsDataset`, "
            "`publishEmbeddingsDataset`, `unpublishEmbeddingsDataset`, `publishAudiencesJson`, "
            "`unpublishAudiencesJson`, `retrievePublishedDatasets`, `computeInsights`, "
            "`getMatchingValidationReport`, `getSegmentsValidationReport`, `getDemographicsValidationReport`, "
            "`getAudiencesValidationReport`, `getLookalikeAudienceStatistics`, `computeOverlapStatistics`, "
            "`getAudienceUserListForPublisher`, `getAudienceUserListForAdvertiser`, "
            "`getAudienceUserListForPublisherLal`, `getAudienceUserListForAdvertiserLal`, "
            "`getAudiencesForPublisher`, `getAudiencesForAdvertiser`, `ingestAudiencesReport`, "
            "`retrieveModelQualityReport`, `runCreateAudienceUserList`, `runCreateAudienceUserListLal`, "
            "`estimateAudienceSizeForAdvertiser`, `estimateAudienceSizeForPublisher`, "
            "`estimateAudienceSizeForAdvertiserLal`, `estimateAudienceSizeForPublisherLal`, "
            "`getDataAttributes`, `pythonEnvReport`")
DR = '{"retrieveDataRoom":'
PUB = '{"publishSegmentsDataset":'
CI = '{"computeInsights":'

REQUEST_ERRORS = [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("{}", "expected value at line 1 column 2"),
    ("5", "expected value at line 1 column 1"),
    ("null", "expected value at line 1 column 1"),
    ("[]", "expected value at line 1 column 1"),
    ('"retrieveDataRoom"', "invalid type: unit variant, expected struct variant"),
    ('"nope"', "unknown variant `nope`, expected one of " + ALL_KEYS + " at line 1 column 6"),
    ('{"RetrieveDataRoom":[}', "unknown variant `RetrieveDataRoom`, expected one of " + ALL_KEYS +
     " at line 1 column 19"),
    ('{5:1}', "invalid type: integer `5`, expected variant identifier at line 1 column 2"),
    ('{"retrieveDataRoom" 1}', "expected `:` at line 1 column 21"),
    ('{"retrieveDataRoom":', "EOF while parsing a value at line 1 column 20"),
    (DR + '5}', "invalid type: integer `5`, expected struct variant AbMediaRequest::RetrieveDataRoom "
                "at line 1 column 21"),
    (DR + '[]}', "invalid length 0, expected struct variant AbMediaRequest::RetrieveDataRoom with 1 element "
                 "at line 1 column 22"),
    (DR + '["a","b"]}', "trailing characters at line 1 column 26"),
    (DR + '["a",]}', "trailing comma at line 1 column 26"),
    (DR + '{"dataRoomIdHex":"a","dataRoomIdHex":{}}}', "duplicate field `dataRoomIdHex` at line 1 column 56"),
    (DR + '{"dataRoomIdHex":7}}', "invalid type: integer `7`, expected a string at line 1 column 38"),
    (DR + '{"dataRoomIdHex":"a"},"x":1}', "expected value at line 1 column 41"),
    (DR + '{"dataRoomIdHex":"a"}} x', "trailing characters at line 1 column 44"),
    (DR + '{"dataRoomIdHex":"a" "b"}}', "expected `,` or `}` at line 1 column 42"),
    (DR + '{"dataRoomIdHex":"a",}}', "trailing comma at line 1 column 42"),
    (DR + '{1:2}}', "key must be a string at line 1 column 22"),
    (PUB + '{"scopeIdHex":"a"}}', "missing field `dataRoomIdHex` at line 1 column 44"),
    (PUB + '["a","b","c"]}', "invalid length 3, expected struct variant AbMediaRequest::PublishSegmentsDataset "
                             "with 4 elements at line 1 column 39"),
    (CI + '{"scopeIdHex":"a","scopeIdHex":"a"}}', "duplicate field `scopeIdHex` at line 1 column 49"),
    (CI + '\n{"dataRoomIdHex":"a",\n"ScopeIdHex":"b"}}', "missing field `scopeIdHex` at line 3 column 17"),
    ('{"pythonEnvReport":["a"]}', "invalid length 1, expected struct variant AbMediaRequest::PythonEnvReport "
                                  "with 2 elements at line 1 column 24"),
    ('{"runCreateAudienceUserListLal":{"dataRoomIdHex":"","scopeIdHex":"","generateAudience":["s",[]]}}',
     "missing field `lalAudience` at line 1 column 96"),
    ('{"runCreateAudienceUserList":{"dataRoomIdHex":"","scopeIdHex":"","generateAudience":null}}',
     "invalid type: null, expected struct RequestedAudiencePayload at line 1 column 88"),
    ('{"runCreateAudienceUserList":["","",[]]}',
     "invalid length 0, expected struct RequestedAudiencePayload with 2 elements at line 1 column 38"),
    ('{"runCreateAudienceUserList":["","",{"target_ref":"s","audiences":{}}]}',
     "invalid type: map, expected a sequence at line 1 column 66"),
    ('{"runCreateAudienceUserList":["","",{"audiences":[{"kind":"advertiser"}]}]}',
     "missing field `id` at line 1 column 72"),
    ('{"publishDataRoom":{"dataRoom":{"v0":{}},"showOrganizationLogo":true}}',
     "missing field `features` at line 1 column 39"),
    ('{"publishDataRoom":{"dataRoom":%s,"showOrganizationLogo":true}}' % text(document(None)),
     "missing field `requirePassword` at line 1 column "),
    ('{"publishDataRoom":{"showOrganizationLogo":0}}', "invalid type: integer `0`, expected a boolean at line 1 column 44"),
    ('{"publishDataRoom":{"showOrganizationLogo":"true"}}',
     "invalid type: string \"true\", expected a boolean at line 1 column 49"),
    ('{"\\u0072etrieveDataRoom":{"dataRoomIdH\\u0065x":"zz"}}', "Invalid character 'z' at position 0"),
    (DR + '{"dataRoomIdHex":"abc"}}', "Odd number of digits"),
    (DR + '{"dataRoomIdHex":"zz0"}}', "Odd number of digits"),
        # The dataset hash is decoded before the data-room identifier.
    (PUB + '["0g","zz","",""]}', "Invalid character 'z' at position 0"),
    (CI + '["0g","z"]}', "Invalid character 'g' at position 1"),
    ('{"publishDataRoom":{"dataRoom":%s,"showOrganizationLogo":true,"requirePassword":false}}'
     % text(document(None)), "Unknown media insights computation definition"),
]


def test_a_published_room_carries_its_package_archive():
    # Compute v5 places the package archive of v4 whole.
    room = document("v5")
    for key in ("driverEnclaveSpecification", "pythonEnclaveSpecification"):
        room["v0"]["compute"]["v5"][key]["attestationProtoBase64"] = "BxoFEgNwY3I="  # an AWS Nitro platform
    request = '{"publishDataRoom":{"dataRoom":%s,"showOrganizationLogo":true,"requirePassword":false}}' % text(room)
    archive = (Path(__file__).resolve().parents[3] / "assets" / "archives" / "ab_media" / "kx_media_dcr_v4.tar.gz")
    out = m.compile_ab_media_request_serialized(request, USER_AUTH)
    assert archive.read_bytes() in out


@pytest.mark.parametrize("input_text,message", REQUEST_ERRORS)
def test_request_errors(input_text, message):
    assert compile_error(input_text).startswith(message)


def test_user_auth_is_decoded_after_the_request():
    assert compile_error(DR + '{"dataRoomIdHex":""}}', b"") == "failed to decode Protobuf message: invalid varint"
    assert compile_error(DR + '{"dataRoomIdHex":""}}', b"\x05\x0a").endswith("buffer underflow")
    assert compile_error("{}", b"").startswith("expected value")
    assert compile_error(DR + '{"dataRoomIdHex":"g"}}', b"") == "Odd number of digits"
    out = m.compile_ab_media_request_serialized(DR + '{"dataRoomIdHex":""}}', b"\x00trailing")
    assert out == bytes([4, 0x0a, 0x00, 0x1a, 0x00])


# --- Responses ---------------------------------------------------------------------


def encode_varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def delimited(body):
    return encode_varint(len(body)) + body


def field(number, payload):
    return bytes([number << 3 | 2]) + delimited(payload)


def decompile(key, response, files=None, body=None):
    input_text = request(key, files) if body is None else json.dumps({key: body})
    return m.decompile_ab_media_response_serialized(input_text, response)


def decompile_error(key, response, files=None, body=None):
    with pytest.raises(OSError) as err:
        decompile(key, response, files, body)
    message = str(err.value)
    assert message.startswith(DECOMPILE)
    return message[len(DECOMPILE):]


@pytest.mark.parametrize("key,field_name,name,files", KINDS, ids=[k[0] for k in KINDS])
def test_every_response(key, field_name, name, files):
    by_field = {"publish_dataset_request": 8, "unpublish_dataset_request": 10, "execute_compute_request": 11,
                "retrieve_published_datasets_request": 9, "retrieve_data_room_request": 3}
    number = by_field[field_name]
    if number in (8, 10):
        assert decompile(key, delimited(field(number, b"")), files) == '{"%s":{}}' % key
        other = 10 if number == 8 else 8
        assert decompile_error(key, delimited(field(other, b"")), files) == (
            "Unexpected OrxResponse, cannot decompile as AbMediaResponse")
    elif number == 11:
        assert decompile(key, delimited(field(11, field(1, b"\x0a\xff"))), files) == (
            '{"%s":{"computeNodeName":"%s","jobIdHex":"0aff"}}' % (key, name))
        assert decompile(key, delimited(field(11, b"")), files) == (
            '{"%s":{"computeNodeName":"%s","jobIdHex":""}}' % (key, name))
    assert decompile_error(key, delimited(field(1, b"gateway says no")), files) == "gateway says no"
    assert decompile_error(key, delimited(field(1, b"")), files) == ""
    assert decompile_error(key, b"\x00", files) == "orx_response not set"
    assert decompile_error(key, b"", files) == "failed to decode Protobuf message: invalid varint"
    assert decompile_error(key, delimited(field(12, b"")), files) == (
        "Unexpected OrxResponse, cannot decompile as AbMediaResponse")


def published(leaf, digest):
    return field(1, field(1, leaf) + field(2, b"u") + bytes([0x18, 0x01]) + field(4, digest))


def test_published_datasets():
    key = "retrievePublishedDatasets"
    assert decompile(key, delimited(field(9, b""))) == (
        '{"retrievePublishedDatasets":{"audiencesDatasetHashHex":null,"matchingDatasetHashHex":null,'
        '"demographicsDatasetHashHex":null,"segmentsDatasetHashHex":null,"embeddingsDatasetHashHex":null}}')
    datasets = (published(b"segments", b"\x01") + published(b"audiences.json", b"\x02") +
                published(b"Segments", b"\x03") + published(b"segments", b"\xab") + published(b"embeddings", b""))
    assert decompile(key, delimited(field(9, datasets))) == (
        '{"retrievePublishedDatasets":{"audiencesDatasetHashHex":null,"matchingDatasetHashHex":null,'
        '"demographicsDatasetHashHex":null,"segmentsDatasetHashHex":"ab","embeddingsDatasetHashHex":""}}')


def test_published_data_room():
    body = {"dataRoom": document(None), "showOrganizationLogo": False, "requirePassword": False}
    key = "publishDataRoom"
    assert decompile(key, delimited(field(2, field(1, b"\x00\x9f"))), body=body) == '{"publishDataRoom":{"dataRoomId":"009f"}}'
    refusal = field(1, b"bad") + bytes([0x10, 0x03]) + field(3, b"node") + field(6, b"")
    assert decompile_error(key, delimited(field(2, field(2, refusal))), body=body) == (
        "bad, compute_node_id: node, permission_index: 3, authentication_method_iid: ")
    assert decompile_error(key, delimited(field(2, b"")), body=body) == "create_data_room_response not set"


def test_retrieved_data_room():
    key = "retrieveDataRoom"
    body = {"dataRoomIdHex": ""}
    stored = text(document(None)).encode()
    assert decompile_error(key, delimited(field(3, field(3, stored))),body=body) == "data_room not set"
    assert decompile_error(key, delimited(field(3, field(1, b""))),body=body) == (
        "High-level representation not set in DCR, cannot interpret as Media DCR")
    assert decompile_error(key, delimited(field(3, field(1, b"") + field(3, stored))),body=body) == (
        "Unknown media insights computation definition")
    assert decompile_error(key, delimited(field(3, field(1, b"") + field(3, b'{"v1":{}}'))),body=body) == (
        "unknown variant `v1`, expected `v0` at line 1 column 5")


def test_request_is_read_first():
    assert decompile_error("nope", b"").startswith("unknown variant `nope`")

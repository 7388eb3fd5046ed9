"""Requests compiled into gateway requests, gateway responses decompiled into answers.

Expected bytes are built independently with the protobuf package from tests/proto."""
import json

import pytest

import _pvl_py as m
from mi_helpers import create, length_delimited, raises

REQUEST = "Failed to compile MIDCR request: "
RESPONSE = "Failed to decompile MIDCR response: "
EMPTY_AUTH = b"\x00"

DATASET = {"dataRoomIdHex": "0a0B", "datasetHashHex": "ff", "encryptionKeyHex": "0102", "scopeIdHex": "Cd"}
ROOM = {"dataRoomIdHex": "0a0B"}
COMPUTE = {"dataRoomIdHex": "0a0B", "scopeIdHex": "cd"}
AUDIENCE = {"audience_type": "credit_card", "activation_type": "lookalike", "reach": 22}
AUDIENCE_JSON = b'{"audience_type":"credit_card","activation_type":"lookalike","reach":22.0}'

ID = bytes.fromhex("0a0b")
SCOPE = bytes.fromhex("cd")

# (tag, body, request field of OrxRequest, its fields)
VARIANTS = [
    ("retrieveDataRoom", ROOM, "retrieve_data_room_request", {"data_room_id": ID}),
    ("publishAdvertiserDataset", DATASET, "publish_dataset_request",
     {"dataset_hash": b"\xff", "data_room_id": ID, "leaf_id": "audiences", "encryption_key": b"\x01\x02",
      "scope_id": SCOPE}),
    ("publishPublisherUsersDataset", DATASET, "publish_dataset_request",
     {"dataset_hash": b"\xff", "data_room_id": ID, "leaf_id": "matching", "encryption_key": b"\x01\x02",
      "scope_id": SCOPE}),
    ("unpublishPublisherUsersDataset", ROOM, "unpublish_dataset_request", {"data_room_id": ID, "leaf_id": "matching"}),
    ("unpublishAdvertiserDataset", ROOM, "unpublish_dataset_request", {"data_room_id": ID, "leaf_id": "audiences"}),
    ("unpublishDemographicsDataset", ROOM, "unpublish_dataset_request",
     {"data_room_id": ID, "leaf_id": "demographics"}),
    ("unpublishEmbeddingsDataset", ROOM, "unpublish_dataset_request", {"data_room_id": ID, "leaf_id": "embeddings"}),
    ("unpublishSegmentsDataset", ROOM, "unpublish_dataset_request", {"data_room_id": ID, "leaf_id": "segments"}),
    ("retrievePublishedDatasets", ROOM, "retrieve_published_datasets_request", {"data_room_id": ID}),
    ("computeInsights", COMPUTE, "execute_compute_request",
     {"data_room_id": ID, "compute_node_ids": ["compute_insights"], "scope_id": SCOPE}),
    ("publishDemographicsDataset", DATASET, "publish_dataset_request",
     {"dataset_hash": b"\xff", "data_room_id": ID, "leaf_id": "demographics", "encryption_key": b"\x01\x02",
      "scope_id": SCOPE}),
    ("publishSegmentsDataset", DATASET, "publish_dataset_request",
     {"dataset_hash": b"\xff", "data_room_id": ID, "leaf_id": "segments", "encryption_key": b"\x01\x02",
      "scope_id": SCOPE}),
    ("publishEmbeddingsDataset", DATASET, "publish_dataset_request",
     {"dataset_hash": b"\xff", "data_room_id": ID, "leaf_id": "embeddings", "encryption_key": b"\x01\x02",
      "scope_id": SCOPE}),
    ("publishActivatedAudiencesConfig", DATASET, "publish_dataset_request",
     {"dataset_hash": b"\xff", "data_room_id": ID, "leaf_id": "activated_audiences.json",
      "encryption_key": b"\x01\x02", "scope_id": SCOPE}),
    ("unpublishActivatedAudiencesConfig", ROOM, "unpublish_dataset_request",
     {"data_room_id": ID, "leaf_id": "activated_audiences.json"}),
    ("computeAvailableAudiences", COMPUTE, "execute_compute_request",
     {"data_room_id": ID, "compute_node_ids": ["compute_available_audiences"], "scope_id": SCOPE}),
    ("computeOverlapStatistics", COMPUTE, "execute_compute_request",
     {"data_room_id": ID, "compute_node_ids": ["compute_overlap_statistics"], "scope_id": SCOPE}),
    ("getAudienceUserList", dict(COMPUTE, requestedAudience=AUDIENCE), "execute_compute_request",
     {"data_room_id": ID, "compute_node_ids": ["get_audience_user_list"], "scope_id": SCOPE,
      "parameters": {"requested_audience.json": AUDIENCE_JSON}}),
    ("getAudienceUserListForAdvertiser", dict(COMPUTE, requestedAudience=AUDIENCE), "execute_compute_request",
     {"data_room_id": ID, "compute_node_ids": ["get_audience_user_list_for_advertiser"], "scope_id": SCOPE,
      "parameters": {"requested_audience.json": AUDIENCE_JSON}}),
    ("getAudiencesForPublisher", COMPUTE, "execute_compute_request",
     {"data_room_id": ID, "compute_node_ids": ["get_audiences_for_publisher"], "scope_id": SCOPE}),
    ("getAudiencesForAdvertiser", COMPUTE, "execute_compute_request",
     {"data_room_id": ID, "compute_node_ids": ["get_audiences_for_advertiser"], "scope_id": SCOPE}),
    ("ingestAudiencesReport", COMPUTE, "execute_compute_request",
     {"data_room_id": ID, "compute_node_ids": ["ingest_audiences_report"], "scope_id": SCOPE}),
    ("retrieveModelQualityReport", COMPUTE, "execute_compute_request",
     {"data_room_id": ID, "compute_node_ids": ["retrieve_model_quality_report"], "scope_id": SCOPE}),
]


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def delimited(message):
    body = message.SerializeToString(deterministic=True)
    return varint(len(body)) + body


def orx_request(pb, field, fields, auth=None):
    request = pb["orx"].OrxRequest()
    request.user_auth.SetInParent()
    if auth is not None:
        request.user_auth.CopyFrom(auth)
    sub = getattr(request, field)
    sub.SetInParent()
    for key, value in fields.items():
        if key == "parameters":
            for name, content in value.items():
                sub.parameters[name] = content
        elif isinstance(value, list):
            getattr(sub, key).extend(value)
        else:
            setattr(sub, key, value)
    return delimited(request)


@pytest.mark.parametrize("tag,body,field,fields", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_request_variants(pb, tag, body, field, fields):
    expected = orx_request(pb, field, fields)
    assert m.compile_media_insights_request_serialized(json.dumps({tag: body}), EMPTY_AUTH) == expected
    as_array = json.dumps({tag: list(body.values())})
    assert m.compile_media_insights_request_serialized(as_array, EMPTY_AUTH) == expected


def test_request_bytes_written_out():
    compile_request = m.compile_media_insights_request_serialized
    assert compile_request('{"retrieveDataRoom":{"dataRoomIdHex":"0a0B"}}', EMPTY_AUTH).hex() == "08" "0a00" "1a040a020a0b"
    assert compile_request('{"retrieveDataRoom":{"dataRoomIdHex":""}}', EMPTY_AUTH).hex() == "04" "0a00" "1a00"
    assert compile_request('{"computeInsights":{"dataRoomIdHex":"ab","scopeIdHex":"cd"}}', EMPTY_AUTH).hex() == (
        "1c0a005a180a01ab1210" + b"compute_insights".hex() + "2201cd")


def test_user_auth_is_decoded_after_the_request_and_passed_on(pb):
    auth = pb["identity_endorsement"].UserAuth()
    auth.pki.cert_chain_pem = b"chain"
    auth_bytes = delimited(auth)
    expected = orx_request(pb, "retrieve_data_room_request", {"data_room_id": ID}, auth)
    text = json.dumps({"retrieveDataRoom": ROOM})
    assert m.compile_media_insights_request_serialized(text, auth_bytes + b"tail") == expected
    # An undeclared field (number 15, varint) is dropped.
    assert m.compile_media_insights_request_serialized(text, b"\x02\x78\x01") == orx_request(
        pb, "retrieve_data_room_request", {"data_room_id": ID})
    assert raises(m.compile_media_insights_request_serialized, text, b"") == (
        REQUEST + "failed to decode Protobuf message: invalid varint")
    assert raises(m.compile_media_insights_request_serialized, text, b"\x05\x00") == (
        REQUEST + "failed to decode Protobuf message: buffer underflow")
    assert raises(m.compile_media_insights_request_serialized, "{", b"") == (
        REQUEST + "EOF while parsing a value at line 1 column 1")
    with pytest.raises(TypeError, match="user_auth_serialized"):
        m.compile_media_insights_request_serialized(text, "00")


REQUEST_ERRORS = [
    ('{"retrieveDataRoom":{"dataRoomIdHex":"abc"}}', "Odd number of digits"),
    ('{"retrieveDataRoom":{"dataRoomIdHex":"abcg"}}', "Invalid character 'g' at position 3"),
    ('{"retrieveDataRoom":{"dataRoomIdHex":"0x12"}}', "Invalid character 'x' at position 1"),
    ('{"retrieveDataRoom":{"dataRoomIdHex":"0xg"}}', "Odd number of digits"),
    ('{"retrieveDataRoom":{"dataRoomIdHex":"0\\n"}}', "Invalid character '\\n' at position 1"),
    ('{"publishAdvertiserDataset":{"dataRoomIdHex":"x","datasetHashHex":"zz","encryptionKeyHex":"",'
     '"scopeIdHex":""}}', "Invalid character 'z' at position 0"),
    ('{"computeInsights":{"dataRoomIdHex":"x","scopeIdHex":"y"}}', "Odd number of digits"),
    ('"retrieveDataRoom"', "invalid type: unit variant, expected struct variant at line 1 column 18"),
    ('{}', "expected value at line 1 column 2"),
    ('{"retrieveDataRoom":{"dataRoomIdHex":"ab"},"x":1}', "expected value at line 1 column 42"),
    ('{"computeInsights":{"dataRoomIdHex":"ab"}}', "missing field `scopeIdHex` at line 1 column 41"),
    ('{"computeInsights":{}}', "missing field `dataRoomIdHex` at line 1 column 21"),
    ('{"retrieveDataRoom":{"dataRoomIdHex":null}}', "invalid type: null, expected a string at line 1 column 41"),
    ('{"retrieveDataRoom":1}', "invalid type: integer `1`, expected struct variant "
                                "MediaInsightsRequest::RetrieveDataRoom at line 1 column 21"),
    ('{"publishDataRoom":{"dataRoom":null,"showOrganizationLogo":1,"requirePassword":true}}', None),
    ('{"getAudienceUserList":{"dataRoomIdHex":"","scopeIdHex":"","requestedAudience":["a"]}}',
     "invalid length 1, expected struct RequestedAudiencePayload with 3 elements at line 1 column 84"),
    ('{"getAudienceUserList":{"dataRoomIdHex":"","scopeIdHex":"","requestedAudience":null}}',
     "invalid type: null, expected struct RequestedAudiencePayload at line 1 column 83"),
    ('{"getAudienceUserList":{"dataRoomIdHex":"","scopeIdHex":"","requestedAudience":["a","b",1e39]}}',
     "invalid value: a number beyond the 32-bit floating point range, expected a finite reach"
     " at line 1 column 94"),
]


@pytest.mark.parametrize("text,message", REQUEST_ERRORS)
def test_request_errors(text, message):
    error = raises(m.compile_media_insights_request_serialized, text, EMPTY_AUTH)
    if message is not None:
        assert error == REQUEST + message
    assert raises(m.compile_media_insights_request_serialized, text, b"") == error


def test_request_read_errors_name_the_variant():
    assert raises(m.compile_media_insights_request_serialized, '{"PublishDataRoom":{}}', b"").startswith(
        REQUEST + "unknown variant `PublishDataRoom`, expected one of `publishDataRoom`, `retrieveDataRoom`, ")
    doc = json.dumps(create("v0"))
    assert raises(m.compile_media_insights_request_serialized, '{"publishDataRoom":[%s,true]}' % doc,
                  b"").startswith(
        REQUEST + "invalid length 2, expected struct variant MediaInsightsRequest::PublishDataRoom with 3 elements")
    assert raises(m.compile_media_insights_request_serialized,
                  '{"publishDataRoom":{"dataRoom":null,"showOrganizationLogo":1,"requirePassword":true}}',
                  b"") == REQUEST + "expected value at line 1 column 32"
    assert raises(m.compile_media_insights_request_serialized,
                  '{"publishDataRoom":{"dataRoom":%s,"showOrganizationLogo":1,"requirePassword":true}}' % doc,
                  b"").startswith(REQUEST + "invalid type: integer `1`, expected a boolean at line 1 column ")


PAYLOADS = [
    ({"audience_type": "a", "activation_type": "retarget"}, b'{"audience_type":"a","activation_type":"retarget","reach":null}'),
    (["a", "lookalike", 0.1], b'{"audience_type":"a","activation_type":"lookalike","reach":0.1}'),
    (["a", "lookalike"], b'{"audience_type":"a","activation_type":"lookalike","reach":null}'),
    ({"reach": -3, "x": [{}], "activation_type": "\u00e9\"", "audience_type": ""},
     '{"audience_type":"","activation_type":"\u00e9\\"","reach":-3.0}'.encode()),
]


@pytest.mark.parametrize("payload,content", PAYLOADS)
def test_requested_audience_payload_is_written_in_normal_form(pb, payload, content):
    text = json.dumps({"getAudienceUserListForAdvertiser": dict(COMPUTE, requestedAudience=payload)})
    expected = orx_request(pb, "execute_compute_request",
                           {"data_room_id": ID, "compute_node_ids": ["get_audience_user_list_for_advertiser"],
                            "scope_id": SCOPE, "parameters": {"requested_audience.json": content}})
    assert m.compile_media_insights_request_serialized(text, EMPTY_AUTH) == expected


SETTINGS = [(False, False, "022004"), (True, False, "0410012004"), (False, True, "0418012004"),
            (True, True, "06100118012004")]


@pytest.mark.parametrize("logo,password,settings", SETTINGS)
def test_publish_data_room(pb, logo, password, settings):
    doc = create("v2", enableLookalike=True)
    doc["v0"]["extra"] = {"dropped": True}
    text = json.dumps({"publishDataRoom": {"dataRoom": doc, "showOrganizationLogo": logo,
                                           "requirePassword": password}})
    try:
        room = m.compile_media_insights_dcr_serialized(json.dumps(doc))
    except OSError as error:
        assert raises(m.compile_media_insights_request_serialized, text, EMPTY_AUTH) == (
            str(error).replace("Failed to compile Media Insights DCR: ", REQUEST))
        return
    request = pb["orx"].OrxRequest()
    request.ParseFromString(length_delimited(m.compile_media_insights_request_serialized(text, EMPTY_AUTH)))
    create_request = request.create_data_room_request
    assert create_request.data_room.SerializeToString() == length_delimited(room)
    del doc["v0"]["extra"]
    assert create_request.high_level_representation == json.dumps(doc, separators=(",", ":")).encode()
    assert create_request.published_data_room_settings.hex() == settings


def test_publish_data_room_refuses_an_unknown_compute():
    text = json.dumps({"publishDataRoom": {"dataRoom": {"v0": {"features": [], "consumes": {"optional": []},
                                                               "compute": None}},
                                           "showOrganizationLogo": False, "requirePassword": False}})
    assert raises(m.compile_media_insights_request_serialized, text, b"") == (
        REQUEST + "Unknown media insights computation definition")


# ---- Responses -----------------------------------------------------------------------

def orx_response(pb, field=None, **content):
    response = pb["orx"].OrxResponse()
    if field == "failure":
        response.failure = content["text"]
    elif field is not None:
        sub = getattr(response, field)
        sub.SetInParent()
        for key, value in content.items():
            if key == "published_datasets":
                for leaf, digest in value:
                    entry = sub.published_datasets.add()
                    entry.leaf_id, entry.user, entry.timestamp, entry.dataset_hash = leaf, "u@x", 7, digest
            elif key == "data_room_validation_error":
                sub.data_room_validation_error.CopyFrom(value)
            else:
                setattr(sub, key, value)
    return delimited(response)


COMPUTE_TAGS = {tag: fields["compute_node_ids"][0] for tag, _, field, fields in VARIANTS
                if field == "execute_compute_request"}
PUBLISH_TAGS = [tag for tag, _, field, _ in VARIANTS if field == "publish_dataset_request"]
UNPUBLISH_TAGS = [tag for tag, _, field, _ in VARIANTS if field == "unpublish_dataset_request"]


def request_text(tag):
    body = next(body for t, body, _, _ in VARIANTS if t == tag)
    return json.dumps({tag: body})


@pytest.mark.parametrize("tag", sorted(COMPUTE_TAGS))
def test_compute_answers(pb, tag):
    answer = m.decompile_media_insights_response_serialized(
        request_text(tag), orx_response(pb, "execute_compute_response", job_id=b"\x0a\xff"))
    assert answer == json.dumps({tag: {"computeNodeName": COMPUTE_TAGS[tag], "jobIdHex": "0aff"}},
                                separators=(",", ":"))
    assert raises(m.decompile_media_insights_response_serialized, request_text(tag),
                  orx_response(pb, "publish_dataset_response")) == (
        RESPONSE + "Unexpected OrxResponse, cannot decompile as MediaResponse")


@pytest.mark.parametrize("tag", PUBLISH_TAGS + UNPUBLISH_TAGS)
def test_dataset_answers(pb, tag):
    right, wrong = "publish_dataset_response", "unpublish_dataset_response"
    if tag in UNPUBLISH_TAGS:
        right, wrong = wrong, right
    assert m.decompile_media_insights_response_serialized(request_text(tag), orx_response(pb, right)) == (
        '{"%s":{}}' % tag)
    assert raises(m.decompile_media_insights_response_serialized, request_text(tag), orx_response(pb, wrong)) == (
        RESPONSE + "Unexpected OrxResponse, cannot decompile as MediaResponse")


PUBLISHED = [
    ([], [None] * 5),
    ([("matching", b"\x01"), ("activated_audiences.json", b"\x09"), ("matching", b"\x02"), ("audiences", b""),
      ("Segments", b"\x03"), ("embeddings", b"\xab")], ["", "02", None, None, "ab"]),
]


@pytest.mark.parametrize("entries,hashes", PUBLISHED)
def test_published_datasets_answer(pb, entries, hashes):
    keys = ["advertiserDatasetHashHex", "publisherDatasetHashHex", "demographicsDatasetHashHex",
            "segmentsDatasetHashHex", "embeddingsDatasetHashHex"]
    answer = m.decompile_media_insights_response_serialized(
        request_text("retrievePublishedDatasets"),
        orx_response(pb, "retrieve_published_datasets_response", published_datasets=entries))
    assert answer == json.dumps({"retrievePublishedDatasets": dict(zip(keys, hashes))}, separators=(",", ":"))


def test_publish_data_room_answers(pb):
    text = json.dumps({"publishDataRoom": {"dataRoom": {"v0": {"features": [], "consumes": {"optional": []},
                                                               "compute": None}},
                                           "showOrganizationLogo": False, "requirePassword": False}})
    decompile = m.decompile_media_insights_response_serialized
    assert decompile(text, orx_response(pb, "create_data_room_response", data_room_id=b"\x0a\xff")) == (
        '{"publishDataRoom":{"dataRoomId":"0aff"}}')
    refusal = pb["orx"].DataRoomValidationError(message="bad", compute_node_id="n", permission_index=3,
                                                authentication_method_id="")
    assert raises(decompile, text, orx_response(pb, "create_data_room_response",
                                                data_room_validation_error=refusal)) == (
        RESPONSE + "bad, compute_node_id: n, permission_index: 3, authentication_method_iid: ")
    assert raises(decompile, text, orx_response(pb, "create_data_room_response")) == (
        RESPONSE + "create_data_room_response not set")


@pytest.mark.parametrize("tag", [v[0] for v in VARIANTS] + ["publishDataRoom"])
def test_failures_and_empty_responses(pb, tag):
    text = request_text(tag) if tag != "publishDataRoom" else (
        '{"publishDataRoom":{"dataRoom":{"v0":{"features":[],"consumes":{"optional":[]},"compute":null}},'
        '"showOrganizationLogo":false,"requirePassword":false}}')
    decompile = m.decompile_media_insights_response_serialized
    assert raises(decompile, text, orx_response(pb)) == RESPONSE + "orx_response not set"
    assert raises(decompile, text, orx_response(pb, "failure", text="quota exceeded")) == RESPONSE + "quota exceeded"
    assert raises(decompile, text, b"") == RESPONSE + "failed to decode Protobuf message: invalid varint"
    assert raises(decompile, text, orx_response(pb, "job_status_response")) == (
        RESPONSE + "Unexpected OrxResponse, cannot decompile as MediaResponse")
    assert raises(decompile, "{", b"") == RESPONSE + "EOF while parsing a value at line 1 column 1"


def test_retrieve_data_room_checks(pb):
    decompile = m.decompile_media_insights_response_serialized
    text = request_text("retrieveDataRoom")
    room = pb["data_room"].DataRoom(id="x")
    assert raises(decompile, text, orx_response(pb, "retrieve_data_room_response")) == (
        RESPONSE + "data_room not set")
    response = pb["orx"].OrxResponse()
    response.retrieve_data_room_response.data_room.CopyFrom(room)
    assert raises(decompile, text, delimited(response)) == (
        RESPONSE + "High-level representation not set in DCR, cannot interpret as Media DCR")
    response.retrieve_data_room_response.high_level_representation = b"{"
    assert raises(decompile, text, delimited(response)) == RESPONSE + "EOF while parsing a value at line 1 column 1"
    response.retrieve_data_room_response.high_level_representation = (
        b'{"v0":{"features":[],"consumes":{"optional":[]},"compute":null}}')
    assert raises(decompile, text, delimited(response)) == RESPONSE + "Unknown media insights computation definition"

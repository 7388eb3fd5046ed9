"""Lookalike requests: reading with exact errors, compiling into gateway requests, and
decompiling the gateway's answers."""
import json

import pytest

from _pvl_py import compile_lookalike_media_request_serialized, decompile_lookalike_media_response_serialized

from lookalike_pb import delimited, message, parse
from lookalike_rooms import flat_room, text, v3_document

EMPTY_AUTH = b"\x00"
KEYS = ("publishDataRoom", "retrieveDataRoom", "publishAdvertiserDataset", "publishPublisherUsersDataset",
        "unpublishPublisherUsersDataset", "unpublishAdvertiserDataset", "unpublishDemographicsDataset",
        "unpublishEmbeddingsDataset", "unpublishSegmentsDataset", "retrievePublishedDatasets",
        "calculateOverlapBasic", "calculateOverlapInsights", "publishDemographicsDataset", "publishSegmentsDataset",
        "publishEmbeddingsDataset", "publishActivatedAudiencesConfig", "unpublishActivatedAudiencesConfig",
        "calculateModelledAudienceInsights", "calculateModelledAudienceInsightsView", "computeAudienceSizes",
        "getLookalikeAudience", "viewPublishedActivatedAudiences", "viewActivatedAudiences",
        "ingestAudiencesReport", "retrieveModelQualityReport")
UNKNOWN_VARIANT_TAIL = ", expected one of " + ", ".join("`%s`" % k for k in KEYS)

# Key -> (leaf or node, gateway kind) for every dataset and compute request.
PUBLISH = {"publishAdvertiserDataset": "audiences", "publishPublisherUsersDataset": "matching",
           "publishDemographicsDataset": "demographics", "publishSegmentsDataset": "segments",
           "publishEmbeddingsDataset": "embeddings", "publishActivatedAudiencesConfig": "activated_audiences.json"}
UNPUBLISH = {"unpublishPublisherUsersDataset": "matching", "unpublishAdvertiserDataset": "audiences",
             "unpublishDemographicsDataset": "demographics", "unpublishEmbeddingsDataset": "embeddings",
             "unpublishSegmentsDataset": "segments", "unpublishActivatedAudiencesConfig": "activated_audiences.json"}
COMPUTE = {"calculateOverlapBasic": "overlap_basic", "calculateOverlapInsights": "consentless_overlap_insights",
           "calculateModelledAudienceInsights": "modelled_audience_insights",
           "calculateModelledAudienceInsightsView": "modelled_audience_insights_view",
           "computeAudienceSizes": "compute_audience_sizes", "getLookalikeAudience": "get_lookalike_audience",
           "viewPublishedActivatedAudiences": "view_published_activated_audiences",
           "viewActivatedAudiences": "view_activated_audiences", "ingestAudiencesReport": "ingest_audiences_report",
           "retrieveModelQualityReport": "retrieve_model_quality_report"}
AUDIENCE = {"audienceType": "all", "reach": 0.25}


def record_of(key, room="0A0b", scope="ff00"):
    if key == "publishDataRoom":
        return {"dataRoom": {"v2": flat_room()}, "showOrganizationLogo": False, "requirePassword": False}
    if key in PUBLISH:
        return {"dataRoomIdHex": room, "datasetHashHex": "01", "encryptionKeyHex": "02", "scopeIdHex": scope}
    if key in COMPUTE:
        out = {"dataRoomIdHex": room, "scopeIdHex": scope}
        if key == "getLookalikeAudience":
            out["requestedAudience"] = dict(AUDIENCE)
        return out
    return {"dataRoomIdHex": room}


def compile_request(request, auth=EMPTY_AUTH):
    return compile_lookalike_media_request_serialized(request if isinstance(request, str) else text(request), auth)


def request_failure(request, auth=EMPTY_AUTH):
    with pytest.raises(OSError) as failure:
        compile_request(request, auth)
    prefix = "Failed to compile LMDCR request: "
    assert str(failure.value).startswith(prefix)
    return str(failure.value)[len(prefix):]


# ---- Reading ----

@pytest.mark.parametrize("source,message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("  \n ", "EOF while parsing a value at line 2 column 1"),
    ("[]", "expected value at line 1 column 1"),
    ("1", "expected value at line 1 column 1"),
    ('"retrieveDataRoom"', "invalid type: unit variant, expected struct variant"),
    ('"fooBar"', "unknown variant `fooBar`" + UNKNOWN_VARIANT_TAIL + " at line 1 column 8"),
    ('{"RetrieveDataRoom":{}}', "unknown variant `RetrieveDataRoom`" + UNKNOWN_VARIANT_TAIL + " at line 1 column 19"),
    ("{}", "expected value at line 1 column 2"),
    ("{1:2}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"),
    ('{"retrieveDataRoom" {}}', "expected `:` at line 1 column 21"),
    ('{"retrieveDataRoom":', "EOF while parsing a value at line 1 column 20"),
    ('{"retrieveDataRoom":{"dataRoomIdHex":"a"},"retrieveDataRoom":{"dataRoomIdHex":"a"}}',
     "expected value at line 1 column 41"),
    ('{"retrieveDataRoom":{"dataRoomIdHex":"a"}', "EOF while parsing an object at line 1 column 41"),
    ('{"retrieveDataRoom":null}',
     "invalid type: null, expected struct variant LookalikeMediaRequest::RetrieveDataRoom at line 1 column 24"),
    ('{"calculateOverlapBasic":"x"}', "invalid type: string \"x\", expected struct variant "
                                      "LookalikeMediaRequest::CalculateOverlapBasic at line 1 column 28"),
    ('{"retrieveDataRoom":{}}', "missing field `dataRoomIdHex` at line 1 column 22"),
    ('{"publishAdvertiserDataset":{"scopeIdHex":""}}', "missing field `dataRoomIdHex` at line 1 column 45"),
    ('{"retrieveDataRoom":{"dataRoomIdHex":"a","dataRoomIdHex":"a"}}',
     "duplicate field `dataRoomIdHex` at line 1 column 56"),
    ('{"calculateOverlapBasic":["a"]}', "invalid length 1, expected struct variant "
                                        "LookalikeMediaRequest::CalculateOverlapBasic with 2 elements at line 1 column 30"),
    ('{"retrieveDataRoom":[]}', "invalid length 0, expected struct variant "
                                "LookalikeMediaRequest::RetrieveDataRoom with 1 element at line 1 column 22"),
    ('{"calculateOverlapBasic":["a","b","c"]}', "trailing characters at line 1 column 35"),
    ('{"calculateOverlapBasic":["a","b",]}', "trailing comma at line 1 column 35"),
    ('{"retrieveDataRoom":{"dataRoomIdHex":null}}', "invalid type: null, expected a string at line 1 column 41"),
    ('{"publishDataRoom":{"dataRoom":{"v2":' + text(flat_room()) + '},"showOrganizationLogo":false}}',
     "missing field `requirePassword` at line 1 column "),
    ('{"publishDataRoom":{"dataRoom":{"v2":' + text(flat_room()) + '},"requirePassword":1,'
     '"showOrganizationLogo":true}}', "invalid type: integer `1`, expected a boolean at line 1 column "),
    ('{"publishDataRoom":{"dataRoom":{"v5":{}}}}', "unknown variant `v5`, expected one of `v0`, `v1`, `v2`, `v3`"),
    ('{"retrieveDataRoom":{"dataRoomIdHex":"a"}} x', "trailing characters at line 1 column 44"),
    ('{"retrieveDataRoom":{"note":' + "[" * 300 + "]" * 300 + ',"dataRoomIdHex":"a"}}', "Odd number of digits"),
    ('{"retrieveDataRoom":{"note":' + "[" * 300 + "]" * 299 + ',"dataRoomIdHex":"a"}}',
     "expected `,` or `]` at line 1 column "),
    ('{"getLookalikeAudience":{"dataRoomIdHex":"","scopeIdHex":"","requestedAudience":["all"]}}',
     "invalid length 1, expected struct RequestedAudiencePayload with 2 elements at line 1 column "),
    ('{"getLookalikeAudience":{"dataRoomIdHex":"","scopeIdHex":"","requestedAudience":{}}}',
     "missing field `audienceType` at line 1 column "),
    ('{"getLookalikeAudience":{"dataRoomIdHex":"","scopeIdHex":"","requestedAudience":{"audienceType":1,'
     '"reach":1}}}', "invalid type: integer `1`, expected a string at line 1 column "),
    ('{"getLookalikeAudience":{"dataRoomIdHex":"","scopeIdHex":"","requestedAudience":{"audienceType":"a",'
     '"reach":"1"}}}', "invalid type: string \"1\", expected f32 at line 1 column "),
    ('{"getLookalikeAudience":{"dataRoomIdHex":"","scopeIdHex":"","requestedAudience":{"audienceType":"a",'
     '"reach":1e39}}}', "invalid value: a number beyond the f32 range, expected a finite f32 at line 1 column "),
    ('{"getLookalikeAudience":{"dataRoomIdHex":"","scopeIdHex":"","requestedAudience":{"audienceType":"a",'
     '"reach":-1e300}}}', "invalid value: a number beyond the f32 range, expected a finite f32 at line 1 column "),
])
def test_request_read_errors(source, message):
    # The request is read before the identity, so bad identity bytes never mask it.
    assert request_failure(source, b"\xff").startswith(message)


def test_request_reads_in_every_form():
    expected = compile_request({"retrieveDataRoom": {"dataRoomIdHex": "0a0b"}})
    for form in ('{"retrieveDataRoom":["0a0b"]}', ' {\n "retrieveDataRoom" :\t{ "dataRoomIdHex" : "0a0b" } }\r\n',
                 '{"retrieveDataRoom":{"note":{"a":[1,{"b":null}]},"dataRoomIdHex":"0A0B"}}'):
        assert compile_request(form) == expected


# ---- Compiling ----

def test_exact_request_bytes():
    # Field 1: the empty identity; field 3: RetrieveDataRoomRequest {1: 0a 0b}.
    assert compile_request({"retrieveDataRoom": {"dataRoomIdHex": "0A0b"}}) == bytes.fromhex("080a001a040a020a0b")
    # Field 11: ExecuteComputeRequest {1: 0a0b, 2: "compute_audience_sizes", 4: ff00}.
    body = bytes.fromhex("0a020a0b") + b"\x12\x16compute_audience_sizes" + bytes.fromhex("2202ff00")
    assert compile_request({"computeAudienceSizes": record_of("computeAudienceSizes")}) == (
        bytes([2 + 2 + len(body)]) + b"\x0a\x00\x5a" + bytes([len(body)]) + body)


@pytest.mark.parametrize("key", [k for k in KEYS if k != "publishDataRoom"])
def test_every_request_compiles_to_its_gateway_request(key):
    request = parse("orx.OrxRequest", compile_request({key: record_of(key)}))
    assert request.HasField("user_auth")
    kind = request.WhichOneof("orx_request")
    if key in PUBLISH:
        assert kind == "publish_dataset_request"
        p = request.publish_dataset_request
        assert (p.dataset_hash, p.data_room_id, p.leaf_id, p.encryption_key, p.scope_id) == (
            b"\x01", b"\x0a\x0b", PUBLISH[key], b"\x02", b"\xff\x00")
    elif key in UNPUBLISH:
        assert kind == "unpublish_dataset_request"
        u = request.unpublish_dataset_request
        assert (u.data_room_id, u.leaf_id) == (b"\x0a\x0b", UNPUBLISH[key])
    elif key in COMPUTE:
        assert kind == "execute_compute_request"
        e = request.execute_compute_request
        assert (e.data_room_id, list(e.compute_node_ids), e.dry_run, e.scope_id) == (
            b"\x0a\x0b", [COMPUTE[key]], False, b"\xff\x00")
        expected = {"requested_audience.json": b'{"audienceType":"all","reach":0.25}'} if key == (
            "getLookalikeAudience") else {}
        assert dict(e.parameters) == expected and len(e.keyed_pairs) == 0
    elif key == "retrieveDataRoom":
        assert kind == "retrieve_data_room_request" and request.retrieve_data_room_request.data_room_id == b"\n\x0b"
    else:
        assert key == "retrievePublishedDatasets"
        assert request.retrieve_published_datasets_request.data_room_id == b"\n\x0b"


@pytest.mark.parametrize("audience,content", [
    ({"reach": 0.25, "audienceType": "all"}, b'{"audienceType":"all","reach":0.25}'),
    (["all", 3], b'{"audienceType":"all","reach":3.0}'),
    ({"audienceType": "x\"y", "reach": 1e20, "extra": [1]}, b'{"audienceType":"x\\"y","reach":1e20}'),
    ({"audienceType": "", "reach": -0.1}, b'{"audienceType":"","reach":-0.1}'),
])
def test_requested_audience_file(audience, content):
    record = {"dataRoomIdHex": "", "scopeIdHex": "", "requestedAudience": audience}
    request = parse("orx.OrxRequest", compile_request({"getLookalikeAudience": record}))
    assert dict(request.execute_compute_request.parameters) == {"requested_audience.json": content}


@pytest.mark.parametrize("record,message", [
    ({"dataRoomIdHex": "abc"}, "Odd number of digits"),
    ({"dataRoomIdHex": "0g"}, "Invalid character 'g' at position 1"),
    ({"dataRoomIdHex": "g0"}, "Invalid character 'g' at position 0"),
    ({"dataRoomIdHex": "0gg"}, "Odd number of digits"),
    ({"dataRoomIdHex": "0\n"}, "Invalid character '\\n' at position 1"),
])
def test_hex_errors(record, message):
    assert request_failure({"retrieveDataRoom": record}) == message


def test_publish_dataset_decodes_the_hash_first():
    record = {"dataRoomIdHex": "x", "datasetHashHex": "0z", "encryptionKeyHex": "", "scopeIdHex": ""}
    assert request_failure({"publishAdvertiserDataset": record}) == "Invalid character 'z' at position 1"
    record = {"dataRoomIdHex": "zz", "datasetHashHex": "", "encryptionKeyHex": "q", "scopeIdHex": "1"}
    assert request_failure({"publishAdvertiserDataset": record}) == "Invalid character 'z' at position 0"


def test_identity_is_decoded_last_and_reencoded():
    assert request_failure({"retrieveDataRoom": {"dataRoomIdHex": "0g"}}, b"") == (
        "Invalid character 'g' at position 1")
    assert request_failure({"retrieveDataRoom": {"dataRoomIdHex": "00"}}, b"").startswith(
        "failed to decode Protobuf message: ")
    # An undeclared field 9 of the identity is dropped; Pki {1: "c"} stays.
    auth = bytes.fromhex("07") + bytes.fromhex("0a030a0163") + bytes.fromhex("4800")
    request = parse("orx.OrxRequest", compile_request({"retrieveDataRoom": {"dataRoomIdHex": ""}}, auth))
    assert request.user_auth.pki.cert_chain_pem == b"c"
    assert request.user_auth.SerializeToString() == bytes.fromhex("0a030a0163")


def test_publish_data_room_compiles_the_room_first():
    record = {"requirePassword": False, "dataRoom": v3_document(None), "showOrganizationLogo": False}
    assert request_failure({"publishDataRoom": record}, b"") == (
        "Encountered an unknown compute version that is not known to this version of the compiler")


# ---- Decompiling ----

def response(**field):
    out = message("orx.OrxResponse")()
    for name, value in field.items():
        if name == "failure":
            out.failure = value
        else:
            getattr(out, name).CopyFrom(value)
    return delimited(out)


def empty(name):
    return response(**{name: message("orx.EmptyResponse")()})


def execute(job_id):
    return response(execute_compute_response=message("orx.ExecuteComputeResponse")(job_id=job_id))


def published(*entries):
    listing = message("orx.RetrievePublishedDatasetsResponse")()
    for leaf, digest in entries:
        listing.published_datasets.add(leaf_id=leaf, user="u", timestamp=1, dataset_hash=digest)
    return response(retrieve_published_datasets_response=listing)


def decompile(key, answer, record=None):
    return decompile_lookalike_media_response_serialized(text({key: record or record_of(key)}), answer)


def decompile_failure(key, answer, record=None):
    with pytest.raises(OSError) as failure:
        decompile(key, answer, record)
    prefix = "Failed to decompile LMDCR response: "
    assert str(failure.value).startswith(prefix)
    return str(failure.value)[len(prefix):]


@pytest.mark.parametrize("key", [k for k in KEYS if k in PUBLISH or k in UNPUBLISH or k in COMPUTE])
def test_answers_of_dataset_and_compute_requests(key):
    right = empty("publish_dataset_response") if key in PUBLISH else (
        empty("unpublish_dataset_response") if key in UNPUBLISH else execute(b"\x01\xab"))
    expected = {"computeNodeName": COMPUTE[key], "jobIdHex": "01ab"} if key in COMPUTE else {}
    assert decompile(key, right) == text({key: expected})
    wrong = execute(b"") if key not in COMPUTE else empty("publish_dataset_response")
    assert decompile_failure(key, wrong) == "Unexpected OrxResponse, cannot decompile as MediaResponse"
    assert decompile_failure(key, response(failure="quota exceeded")) == "quota exceeded"
    assert decompile_failure(key, b"\x00") == "orx_response not set"


def test_published_datasets_last_entry_of_a_leaf_wins():
    answer = published(("matching", b"\x01"), ("segments", b"\xAB"), ("matching", b"\x02"),
                       ("activated_audiences.json", b"\x03"), ("Audiences", b"\x04"))
    assert decompile("retrievePublishedDatasets", answer) == (
        '{"retrievePublishedDatasets":{"advertiserDatasetHashHex":null,"publisherDatasetHashHex":"02",'
        '"demographicsDatasetHashHex":null,"segmentsDatasetHashHex":"ab","embeddingsDatasetHashHex":null}}')
    assert json.loads(decompile("retrievePublishedDatasets", published()))["retrievePublishedDatasets"] == dict.fromkeys(
        ["advertiserDatasetHashHex", "publisherDatasetHashHex", "demographicsDatasetHashHex",
         "segmentsDatasetHashHex", "embeddingsDatasetHashHex"])


def created(**field):
    inner = message("orx.CreateDataRoomResponse")()
    for name, value in field.items():
        if name == "data_room_id":
            inner.data_room_id = value
        else:
            inner.data_room_validation_error.CopyFrom(message("orx.DataRoomValidationError")(**value))
    return response(create_data_room_response=inner)


@pytest.mark.parametrize("answer,outcome", [
    (created(data_room_id=b"\x0a\xbc"), '{"publishDataRoom":{"dataRoomId":"0abc"}}'),
    (created(data_room_id=b""), '{"publishDataRoom":{"dataRoomId":""}}'),
    (created(), "create_data_room_response not set"),
    (created(error={"message": "no such node", "compute_node_id": "node_a", "permission_index": 2}),
     "no such node, compute_node_id: node_a, permission_index: 2"),
    (created(error={"message": "m", "authentication_method_id": "am1"}), "m, authentication_method_iid: am1"),
    (created(error={"message": "m", "user_permission_id": "", "attestation_specification_id": "a"}),
     "m, user_permission_id: , attestation_specification_id: a"),
])
def test_publish_data_room_answers(answer, outcome):
    if outcome.startswith("{"):
        assert decompile("publishDataRoom", answer) == outcome
    else:
        assert decompile_failure("publishDataRoom", answer) == outcome


def retrieved(room=None, representation=None):
    inner = message("orx.RetrieveDataRoomResponse")()
    if room is not None:
        inner.data_room.CopyFrom(room)
    if representation is not None:
        inner.high_level_representation = representation
    return response(retrieve_data_room_response=inner)


@pytest.mark.parametrize("answer,outcome", [
    (retrieved(), "data_room not set"),
    (retrieved(representation=b"{}"), "data_room not set"),
    (retrieved(room=message("data_room.DataRoom")()), "High-level representation not set in DCR, cannot interpret "
                                                      "as Media DCR"),
    (retrieved(room=message("data_room.DataRoom")(), representation=b""),
     "EOF while parsing a value at line 1 column 0"),
    (retrieved(room=message("data_room.DataRoom")(), representation=b'{"v3":{"features":["\xff"]}}'),
     "invalid unicode code point at line 1 column "),
    (retrieved(room=message("data_room.DataRoom")(), representation=text(v3_document(None)).encode()),
     "Encountered an unknown compute version that is not known to this version of the compiler"),
])
def test_retrieve_data_room_failures(answer, outcome):
    assert decompile_failure("retrieveDataRoom", answer).startswith(outcome)


def test_request_is_read_before_the_answer():
    with pytest.raises(OSError) as failure:
        decompile_lookalike_media_response_serialized("{}", b"\xff\xff")
    assert str(failure.value) == "Failed to decompile LMDCR response: expected value at line 1 column 2"
    assert decompile_failure("retrieveDataRoom", b"\xff").startswith("failed to decode Protobuf message: ")


@pytest.mark.parametrize("call,name", [
    (lambda: compile_lookalike_media_request_serialized(b"{}", EMPTY_AUTH), "input"),
    (lambda: compile_lookalike_media_request_serialized("{}", "00"), "user_auth_serialized"),
    (lambda: decompile_lookalike_media_response_serialized("{}", bytearray(b"\x00")), "orx_response_serialized"),
    (lambda: decompile_lookalike_media_response_serialized(input=None, orx_response_serialized=b""), "input"),
])
def test_arguments_of_the_wrong_type_are_refused_before_reading(call, name):
    with pytest.raises(TypeError) as failure:
        call()
    assert str(failure.value).startswith("argument '%s'" % name)


def test_keyword_arguments():
    request = text({"computeAudienceSizes": {"dataRoomIdHex": "", "scopeIdHex": ""}})
    answer = execute(b"\x01")
    assert decompile_lookalike_media_response_serialized(orx_response_serialized=answer, input=request) == (
        decompile_lookalike_media_response_serialized(request, answer))
    assert compile_lookalike_media_request_serialized(user_auth_serialized=EMPTY_AUTH, input=request) == (
        compile_request(request))


def test_every_request_matches_its_golden_bytes():
    """One line per request: the key and the hexadecimal bytes of the compiled request (a
    published room by length and SHA-256). PVL_UPDATE_GOLDEN=1 rewrites the file."""
    import hashlib
    import os
    from pathlib import Path
    golden = Path(__file__).resolve().parents[2] / "golden" / "lookalike_media" / "requests.txt"
    auth = bytes.fromhex("070a030a01634800")
    lines = []
    for key in KEYS:
        try:
            out = compile_request({key: record_of(key)}, auth)
        except OSError as failure:
            assert key == "publishDataRoom" and "not available yet" in str(failure)
            continue
        shown = out.hex() if len(out) < 512 else "%d bytes sha256 %s" % (len(out), hashlib.sha256(out).hexdigest())
        lines.append("%s %s\n" % (key, shown))
    if os.environ.get("PVL_UPDATE_GOLDEN") == "1":
        golden.write_text("".join(lines))
    assert "".join(lines) == golden.read_text()


def test_published_document_named_without_content_has_no_position():
    request = '{"publishDataRoom":{"dataRoom":"v3","showOrganizationLogo":true,"requirePassword":true}}'
    assert request_failure(request, b"") == "invalid type: unit variant, expected newtype variant"
    request = '{"publishDataRoom":{"dataRoom":"v7","showOrganizationLogo":true,"requirePassword":true}}'
    assert request_failure(request, b"") == (
        "unknown variant `v7`, expected one of `v0`, `v1`, `v2`, `v3` at line 1 column 35")

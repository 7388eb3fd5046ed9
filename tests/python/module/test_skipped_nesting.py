"""Values under keys that a record does not define, per kind of document: each kind skips
them under its own rule (taking nesting levels or none), every value that is read keeps
the limit of 127 open arrays and objects, and one document text is accepted or refused
alike by its own function and in a retrieved room, and inside a publish request by that
request's rule."""
import copy
import importlib.util
import json
from pathlib import Path

import pytest

import _pvl_py as m

SUITES = Path(__file__).resolve().parents[1]


def helper(suite, name):
    spec = importlib.util.spec_from_file_location("skipped_nesting_" + name, SUITES / suite / (name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


rooms = helper("data_science", "rooms")
labs = helper("data_lab", "labs")
mi = helper("media_insights", "mi_helpers")
lal = helper("lookalike_media", "lookalike_rooms")
ab = helper("ab_media", "ab_documents")

EMPTY_AUTH = b"\x00"
MARK = "__skipped_value__"
LIMIT = "recursion limit exceeded"
FREE, COUNTED = "free", "counted"


def deep(depth, inner="1"):
    """Arrays and objects alternating, `depth` of them open around `inner`."""
    opening = "".join("[" if i % 2 == 0 else '{"k":' for i in range(depth))
    closing = "".join("]" if i % 2 == 0 else "}" for i in reversed(range(depth)))
    return opening + inner + closing


def with_value(document, path, key, value_text):
    """The document's text with `key` holding `value_text` in the object at `path`."""
    document = copy.deepcopy(document)
    target = document
    for step in path:
        target = target[step]
    target[key] = MARK
    return json.dumps(document).replace(json.dumps(MARK), value_text, 1)


def outcome(function, *args):
    """What a call gives: its result, or the text of its refusal."""
    try:
        result = function(*args)
    except OSError as error:
        return ("refused", str(error))
    if isinstance(result, (m.DataScienceDataRoomCompileOutput, m.DataScienceCommitCompileOutput)):
        return ("read", result.high_level, getattr(result, "data_room", None), getattr(result, "commit", None))
    return ("read", result)


# ---- data-science rooms and commits ----

DS_VERSIONS = ["v%d" % n for n in range(4, 17)]
# Rooms and commits up to v7 count skipped values; from v8 on they take no level.
DS_RULE = {version: COUNTED if int(version[1:]) < 8 else FREE for version in DS_VERSIONS}
# The keys of every version's configuration; an older version skips the later ones.
LATER_KEYS = {"enableAllowEmptyFilesInValidation": False, "enableAirlock": False,
              "enableForceSparkValidation": False}


def ds_configuration():
    configuration = rooms.configuration(rooms.PARTICIPANTS, rooms.NODES)
    configuration.update(LATER_KEYS)
    return configuration


def ds_static(version):
    return {version: {"static": ds_configuration()}}


def ds_interactive(version, commits=()):
    return {version: {"interactive": {"initialConfiguration": ds_configuration(), "commits": list(commits),
                                      "enableAutomergeFeature": False}}}


DS_COMMIT = rooms.commit("c1", rooms.raw_leaf("extra"), rooms.history_pin(rooms.ROOM_ID_HEX),
                         analysts=["analyst@example.com"])
_contexts = {}


def ds_commit_compile(version):
    def compile_commit(text):
        if version not in _contexts:
            _contexts[version] = m.compile_data_science_data_room(json.dumps(ds_interactive(version))).commit_context
        return m.compile_data_science_commit(text, _contexts[version])
    return compile_commit


def ds_cases():
    for version in DS_VERSIONS:
        yield ("room " + version, DS_RULE[version], m.compile_data_science_data_room, ds_static(version),
               [version, "static"])
    for version in ("v4", "v7", "v8", "v9", "v12", "v16"):
        rule = DS_RULE[version]
        yield ("interactive room " + version, rule, m.compile_data_science_data_room,
               ds_interactive(version, [DS_COMMIT]), [version, "interactive"])
        yield ("node of a room " + version, rule, m.compile_data_science_data_room, ds_static(version),
               [version, "static", "nodes", 1])
        yield ("commit " + version, rule, ds_commit_compile(version), {version: DS_COMMIT}, [version])
        yield ("node of a commit " + version, rule, ds_commit_compile(version), {version: DS_COMMIT},
               [version, "kind", "addComputation", "node"])


@pytest.mark.parametrize("version", ["v4", "v7", "v8", "v16"])
def test_verification_reads_the_high_level_form_as_compiling_does(version):
    compiled = m.compile_data_science_data_room(json.dumps(ds_static(version)))
    extra = with_value(ds_static(version), [version, "static"], "notAField", deep(200)).encode()
    verified = outcome(m.verify_data_room, compiled.data_room, compiled.commits, extra)
    if DS_RULE[version] == FREE:
        assert verified == ("read", compiled.high_level.decode())
    else:
        assert verified[0] == "refused" and LIMIT in verified[1], verified


# ---- the media kinds and data labs ----

LAL_FLAT = {"v%d" % n: {"v%d" % n: lal.flat_room()} for n in range(3)}
# Enclave specifications whose attestation decodes (an empty one, length-delimited).
ENCLAVES = {"driverEnclaveSpecification": lal.DRIVER, "pythonEnclaveSpecification": lal.PYTHON}


def lal_create_compute(n):
    return {"v3": {"v%d" % n: lal.create_compute(n)}}


def lal_v3_document():
    return json.loads(m.create_lookalike_media_data_room_serialized(json.dumps(lal_create_compute(3))))


AB_CREATE_BASE = {key: value for key, value in ab.compute().items()
                  if key not in ("rateLimitPublishDataWindowSeconds", "rateLimitPublishDataNumPerWindow")}
AB_CREATE_BASE.update(ENCLAVES)
AB_CREATE_BASE.update({"enableDebugMode": False, "enableInsights": True, "enableLookalikeAudiences": False,
                       "enableRemarketing": False, "enableDataPartner": False,
                       "enableHideAbsoluteValuesFromInsights": False, "enableRuleBasedAudiences": False})


def ab_create(n):
    return {"v%d" % n: dict(AB_CREATE_BASE)}


def ab_document():
    return json.loads(m.create_ab_media_dcr_serialized(json.dumps(ab_create(7))))


def media_cases():
    yield ("data lab", COUNTED, m.compile_data_lab_serialized, labs.document({"v0": labs.compute_record(**ENCLAVES)}),
           ["v0"])
    for n in (0, 15):
        yield ("data lab create v%d" % n, COUNTED, m.create_data_lab_serialized, labs.create_input(n),
               ["v%d" % n])
    yield ("media insights", COUNTED, m.compile_media_insights_dcr_serialized, mi.create("v5"), ["v0"])
    yield ("media insights consumes", COUNTED, m.compile_media_insights_dcr_serialized, mi.create("v5"),
           ["v0", "consumes"])
    for version in ("v0", "v5"):
        yield ("media insights create " + version, COUNTED, m.create_media_insights_dcr_serialized,
               mi.create_input(version), [version])
    for n in range(3):
        yield ("lookalike room v%d" % n, COUNTED, m.compile_lookalike_media_data_room_serialized,
               LAL_FLAT["v%d" % n], ["v%d" % n])
        yield ("lookalike create v%d" % n, COUNTED, m.create_lookalike_media_data_room_serialized,
               LAL_FLAT["v%d" % n], ["v%d" % n])
    yield ("lookalike room v3", COUNTED, m.compile_lookalike_media_data_room_serialized, lal_v3_document(),
           ["v3"])
    for n in range(4):
        yield ("lookalike create compute v%d" % n, FREE if n == 3 else COUNTED,
               m.create_lookalike_media_data_room_serialized, lal_create_compute(n), ["v3", "v%d" % n])
    yield ("AB media", FREE, m.compile_ab_media_dcr_serialized, ab_document(), ["v0"])
    yield ("AB media consumes", FREE, m.compile_ab_media_dcr_serialized, ab_document(), ["v0", "consumes"])
    for n in range(8):
        yield ("AB media create v%d" % n, COUNTED if n in (3, 4) else FREE, m.create_ab_media_dcr_serialized,
               ab_create(n), ["v%d" % n])
    request = {"retrieveDataRoom": {"dataRoomIdHex": "0a0b"}}
    for name, function in (("media insights", m.compile_media_insights_request_serialized),
                           ("lookalike", m.compile_lookalike_media_request_serialized),
                           ("AB media", m.compile_ab_media_request_serialized)):
        yield (name + " request", FREE, lambda text, function=function: function(text, EMPTY_AUTH), request,
               ["retrieveDataRoom"])


CASES = list(ds_cases()) + list(media_cases())


@pytest.mark.parametrize("name,rule,function,document,path", CASES, ids=[case[0] for case in CASES])
def test_values_under_undefined_keys(name, rule, function, document, path):
    plain = outcome(function, json.dumps(document))
    assert plain[0] == "read", plain
    assert outcome(function, with_value(document, path, "notAField", deep(20))) == plain
    skipped = outcome(function, with_value(document, path, "notAField", deep(200)))
    if rule == FREE:
        assert skipped == plain
    else:
        assert skipped[0] == "refused" and LIMIT in skipped[1], skipped


# Values that are read keep the limit whatever the rule: a buffered compute or requirement
# flag that opens the 128th level is refused.
READ_DEEP = [
    ("data lab", m.compile_data_lab_serialized, labs.document(None), ["v0"], "compute"),
    ("media insights", m.compile_media_insights_dcr_serialized, mi.create("v0"), ["v0"], "compute"),
    ("lookalike room v3", m.compile_lookalike_media_data_room_serialized, lal_v3_document(), ["v3"], "compute"),
    ("AB media", m.compile_ab_media_dcr_serialized, ab_document(), ["v0"], "compute"),
    ("AB media flag details", m.compile_ab_media_dcr_serialized, ab_document(), ["v0", "consumes", "optional", 0],
     "details"),
]


@pytest.mark.parametrize("name,function,document,path,key", READ_DEEP, ids=[case[0] for case in READ_DEEP])
def test_values_that_are_read_keep_the_limit(name, function, document, path, key):
    # The document's own levels above the value, and the value's: 128 open in all.
    above = len(path) + 1
    refused = outcome(function, with_value(document, path, key, deep(128 - above)))
    assert refused[0] == "refused" and LIMIT in refused[1], refused
    # One level less reads (the value may still not be a valid compute or flag).
    within = outcome(function, with_value(document, path, key, deep(127 - above)))
    assert within[0] == "read" or LIMIT not in within[1], within


# The configuration of a match node is a text of its own, read by its own reader, which
# counts skipped values in every version, and whose query is read to any depth the limit
# allows.
def match_room(version, config):
    node = {"id": "m", "name": "M", "kind": {"computation": {"kind": {"match": {
        "staticContentSpecificationId": "static", "specificationId": "python", "output": "/output",
        "dependencies": ["input", "input"], "config": config, "enableLogsOnError": True,
        "enableLogsOnSuccess": False}}}}}
    configuration = ds_configuration()
    configuration["nodes"].append(node)
    return json.dumps({version: {"static": configuration}})


def nested_query(levels, innermost):
    """A query of `levels` nested "and" expressions around `innermost`."""
    query = innermost
    for _ in range(levels):
        query = {"and": [query]}
    return query


COMPARISON = {"==": [{"var": "a"}, {"var": "b"}]}  # three levels open at its deepest
EMPTY_AND = {"and": []}  # two levels


@pytest.mark.parametrize("version", ["v4", "v9", "v16"])
def test_match_node_configuration(version):
    def compiled(config_text):
        return outcome(m.compile_data_science_data_room, match_room(version, config_text))

    refusal = ("refused", "Failed to compile: Failed to deserialise Match node config")
    query = json.dumps(COMPARISON)
    plain = compiled('{"query":%s}' % query)
    assert plain[0] == "read"
    # The configuration text stays as given in the room's own text; the compiled room
    # holds the configuration as it was read.
    assert compiled('{"query":%s,"notAField":%s}' % (query, deep(20)))[2] == plain[2]
    assert compiled('{"query":%s,"notAField":%s}' % (query, deep(200))) == refusal
    # The configuration's object, two levels per "and" and the innermost expression's:
    # 127 levels read, then 128.
    assert compiled(json.dumps({"query": nested_query(61, COMPARISON)}))[0] == "read"
    assert compiled(json.dumps({"query": nested_query(62, EMPTY_AND)}))[0] == "read"
    assert compiled(json.dumps({"query": nested_query(62, COMPARISON)})) == refusal


# ---- one document text, wherever it stands ----

def strip_length(encoded):
    return rooms.strip_length(encoded)


def delimited(body):
    length, out = len(body), bytearray()
    while length >= 0x80:
        out.append(length & 0x7F | 0x80)
        length >>= 7
    out.append(length)
    return bytes(out) + body


def field(number, payload):
    return bytes([number << 3 | 2]) + delimited(payload)


def retrieved(data_room, high_level):
    """An OrxResponse answering a retrieveDataRoom request with a stored room."""
    return delimited(field(3, field(1, strip_length(data_room)) + field(3, high_level.encode())))


# Each kind's document rule, and the rule of values skipped inside its publish requests:
# lookalike requests take no level for any skipped value, that of the document they carry
# included; the others read the document they carry under the document's own rule.
KINDS = [
    ("media insights", COUNTED, COUNTED, mi.create("v2"), m.compile_media_insights_dcr_serialized,
     m.compile_media_insights_request_serialized, m.decompile_media_insights_response_serialized),
    ("lookalike v0", COUNTED, FREE, LAL_FLAT["v0"], m.compile_lookalike_media_data_room_serialized,
     m.compile_lookalike_media_request_serialized, m.decompile_lookalike_media_response_serialized),
    ("lookalike v3", COUNTED, FREE, lal_v3_document(), m.compile_lookalike_media_data_room_serialized,
     m.compile_lookalike_media_request_serialized, m.decompile_lookalike_media_response_serialized),
    ("AB media", FREE, FREE, ab_document(), m.compile_ab_media_dcr_serialized,
     m.compile_ab_media_request_serialized, m.decompile_ab_media_response_serialized),
]
# Levels open around the skipped value: the document's object and its version's record
# alone or in a retrieved room; inside a publish request also the request's object and its
# record.
DOCUMENT_LEVELS, REQUEST_LEVELS = 2, 2


def expected(rule, depth, levels_above):
    return "refused" if rule == COUNTED and depth + levels_above > 127 else "read"


@pytest.mark.parametrize("name,rule,request_rule,document,compile_room,compile_request,decompile", KINDS,
                         ids=[kind[0] for kind in KINDS])
@pytest.mark.parametrize("depth", [20, 124, 200])
def test_a_document_reads_by_its_rule_wherever_it_stands(name, rule, request_rule, document, compile_room,
                                                         compile_request, decompile, depth):
    version = next(iter(document))
    text = with_value(document, [version], "notAField", deep(depth))
    data_room = compile_room(json.dumps(document))
    publish = '{"publishDataRoom":{"dataRoom":%s,"showOrganizationLogo":false,"requirePassword":false}}' % text
    retrieve = '{"retrieveDataRoom":{"dataRoomIdHex":"0a0b"}}'
    own = outcome(compile_room, text)
    published = outcome(compile_request, publish, EMPTY_AUTH)
    answered = outcome(decompile, retrieve, retrieved(data_room, text))
    alone = expected(rule, depth, DOCUMENT_LEVELS)
    in_request = expected(request_rule, depth, DOCUMENT_LEVELS + REQUEST_LEVELS)
    assert (own[0], published[0], answered[0]) == (alone, in_request, alone), (own, published, answered)
    if alone == "read":
        assert own == ("read", data_room)
    for result in (own, published, answered):
        if result[0] == "refused":
            assert LIMIT in result[1], result
    if in_request == "read":
        # The request publishes the room the document compiles to, skipped value or not.
        assert published == outcome(compile_request, publish.replace(text, json.dumps(document)), EMPTY_AUTH)

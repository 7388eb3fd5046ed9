"""Rooms of v14 to v16 with Snowflake imports through the module: compile, verify, a commit
that adds an import to a room that has one, and the upgrade of an older room."""

import json

import pytest

import _pvl_py as m

import rooms
from test_family_v4 import ROOM_PIN, compile_room, interactive_room, static_room

NEWEST = ("v14", "v15", "v16")


def credentials_leaf(node_id="creds"):
    leaf = rooms.raw_leaf(node_id)
    leaf["name"] = node_id
    return leaf


def snowflake(node_id, table="T", specification="python"):
    return {"id": node_id, "name": node_id.upper(), "kind": {"computation": {"kind": {"importConnector": {
        "kind": {"snowflake": {"warehouseName": "WH", "databaseName": "DB", "schemaName": "PUBLIC",
                               "tableName": table, "stageName": "STG"}},
        "credentialsDependency": "creds", "specificationId": specification}}}}}


def with_driver(document):
    version = next(iter(document))
    room = document[version]
    configuration = room["static"] if "static" in room else room["interactive"]["initialConfiguration"]
    configuration["enclaveSpecifications"].append(rooms.enclave("korvantix.driver", 9))
    return document


@pytest.mark.parametrize("version", NEWEST)
def test_two_imports_share_one_environment_and_verify(version):
    nodes = rooms.NODES + [credentials_leaf(), snowflake("sf"), snowflake("sf2", "T2")]
    out = compile_room(with_driver(static_room(version, nodes)))
    assert m.verify_data_room(out.data_room, out.commits, out.high_level) == out.high_level.decode()
    single = compile_room(with_driver(static_room(version, rooms.NODES + [credentials_leaf(), snowflake("sf")])))
    for environment_id in (b"snowflake-python-environment_env_creation_script",
                           b"snowflake-python-environment_env_requirements"):
        assert out.data_room.count(environment_id) == single.data_room.count(environment_id) > 0
    for text in (b"sf_container", b"sf2_container", b"snowflake-connector-python==3.15.0"):
        assert text in out.data_room
    # A changed table name no longer verifies.
    changed = json.loads(out.high_level)
    changed[version]["static"]["nodes"][-1]["kind"]["computation"]["kind"]["importConnector"]["kind"][
        "snowflake"]["tableName"] = "T3"
    with pytest.raises(OSError, match="^Failed to verify: Expected: "):
        m.verify_data_room(out.data_room, out.commits, json.dumps(changed).encode())


@pytest.mark.parametrize("version", NEWEST)
def test_a_commit_adds_an_import_and_a_query_on_it(version):
    base = compile_room(with_driver(interactive_room(version, [], rooms.NODES + [credentials_leaf()])))
    first = rooms.commit("c1", snowflake("sf"), ROOM_PIN, analysts=["analyst@example.com"])
    one = m.compile_data_science_commit(rooms.text({version: first}), base.commit_context)
    assert b"snowflake-python-environment_env_create" in one.commit and b"sf_container" in one.commit
    query = rooms.sql_node("q", "SELECT * FROM t", [("t", "sf")])
    second = rooms.commit("c2", query, rooms.history_pin(rooms.ROOM_ID_HEX, [one.commit]))
    two = m.compile_data_science_commit(rooms.text({version: second}), one.commit_context)
    assert b"sf_container" in two.commit
    assert m.verify_configuration_commit(two.commit, two.high_level, one.commit_context) == two.high_level.decode()
    # A second import uses the environment the room has already.
    third = rooms.commit("c3", snowflake("sf2", "T2"), rooms.history_pin(rooms.ROOM_ID_HEX, [one.commit, two.commit]))
    three = m.compile_data_science_commit(rooms.text({version: third}), two.commit_context)
    assert b"sf2_container" in three.commit
    assert b"snowflake-python-environment_env_creation_script" not in three.commit
    whole = compile_room(with_driver(interactive_room(version, [first, second, third],
                                                      rooms.NODES + [credentials_leaf()])))
    assert whole.commits == [one.commit, two.commit, three.commit]


ENVIRONMENT = b"snowflake-python-environment_env_creation_script"


def import_history(version, count, nodes):
    """`count` commits, each adding the Snowflake import sf<k> against the latest pin, compiled
    one at a time: the commit documents, their outputs and the contexts (the room's first)."""
    contexts = [compile_room(with_driver(interactive_room(version, [], nodes))).commit_context]
    documents, outputs = [], []
    for k in range(count):
        pin = rooms.history_pin(rooms.ROOM_ID_HEX, outputs)
        documents.append(rooms.commit("c%d" % k, snowflake("sf%d" % k, "T%d" % k), pin, analysts=["a@example.com"]))
        out = m.compile_data_science_commit(rooms.text({version: documents[-1]}), contexts[-1])
        assert b"sf%d_container" % k in out.commit
        outputs.append(out.commit)
        contexts.append(out.commit_context)
    return documents, outputs, contexts


@pytest.mark.parametrize("version", NEWEST)
@pytest.mark.parametrize("initial_imports", [0, 1])
def test_a_history_of_imports_adds_the_environment_once(version, initial_imports):
    nodes = rooms.NODES + [credentials_leaf()] + [snowflake("init%d" % k) for k in range(initial_imports)]
    count = 40
    documents, outputs, contexts = import_history(version, count, nodes)
    # Only the room's first import brings the environment: the first commit's, unless the
    # initial configuration has one.
    assert [ENVIRONMENT in commit for commit in outputs] == [initial_imports == 0] + [False] * (count - 1)
    whole = compile_room(with_driver(interactive_room(version, documents, nodes)))
    assert whole.commits == outputs
    assert (ENVIRONMENT in whole.data_room) == (initial_imports > 0)
    last = m.verify_configuration_commit(outputs[-1], rooms.text({version: documents[-1]}).encode(), contexts[-2])
    assert json.loads(last) == {version: documents[-1]}

    latest = rooms.history_pin(rooms.ROOM_ID_HEX, outputs)
    cases = [
        # (node, pin, the error or None)
        (snowflake("sf7"), latest, "Failed to compile: Node with id sf7 already exists"),
        (snowflake("sf7"), ROOM_PIN, "Failed to compile: Merge conflict: Trying to add node that was added previously"),
        (snowflake("new"), latest, None),
        # Written against the room before any commit, merged into a room that has imports.
        (snowflake("new"), ROOM_PIN, None),
        (snowflake("new"), rooms.history_pin(rooms.ROOM_ID_HEX, outputs[:1]), None),
    ]
    for node, pin, error in cases:
        text = rooms.text({version: rooms.commit("next", node, pin)})
        if error is not None:
            with pytest.raises(OSError) as err:
                m.compile_data_science_commit(text, contexts[-1])
            assert err.value.args == (error,)
            continue
        out = m.compile_data_science_commit(text, contexts[-1])
        assert b"new_container" in out.commit and ENVIRONMENT not in out.commit
    # Against a context from before the history, the same import brings the environment.
    first = m.compile_data_science_commit(rooms.text({version: rooms.commit("next", snowflake("new"), ROOM_PIN)}),
                                          contexts[0])
    assert (ENVIRONMENT in first.commit) == (initial_imports == 0)


@pytest.mark.parametrize("import_last", [False, True])
def test_a_node_id_given_twice_keeps_the_environment_its_import_built(import_last):
    # The room keeps the later of two nodes with one id, but the import among them has
    # built the environment either way: a committed import shares it instead of adding its
    # elements again, whose ids the room holds already.
    twice = [rooms.sql_node("x", "SELECT 1", []), snowflake("x")]
    if not import_last:
        twice.reverse()
    base = compile_room(with_driver(interactive_room("v16", [], rooms.NODES + [credentials_leaf()] + twice)))
    assert ENVIRONMENT in base.data_room
    out = m.compile_data_science_commit(rooms.text({"v16": rooms.commit("c", snowflake("sf"), ROOM_PIN)}),
                                        base.commit_context)
    assert b"sf_container" in out.commit
    assert ENVIRONMENT not in out.commit


def mixed(import_id, specification, environment):
    return ("Failed to compile: The Snowflake import '%s' runs on the enclave specification '%s', but the room's "
            "Snowflake environment 'snowflake-python-environment' is built on '%s': every Snowflake import of a "
            "room must use the same Python enclave specification" % (import_id, specification, environment))


@pytest.mark.parametrize("version", NEWEST)
def test_imports_on_two_specifications_are_refused(version):
    """The room's one environment is built on its first import's specification; an import
    on another one would run its script in an environment made for another enclave."""
    other = rooms.enclave("python2", 7)

    def room(specifications, commits=(), interactive=False):
        nodes = rooms.NODES + [credentials_leaf()] + [
            snowflake("sf%d" % k, "T%d" % k, specification) for k, specification in enumerate(specifications)]
        document = (interactive_room(version, list(commits), nodes) if interactive or commits
                    else static_room(version, nodes))
        with_driver(document)
        body = document[version]
        configuration = body["static"] if "static" in body else body["interactive"]["initialConfiguration"]
        configuration["enclaveSpecifications"].append(other)
        return document

    for specifications in (["python", "python2"], ["python2", "python"], ["python", "python", "python2"]):
        with pytest.raises(OSError) as err:
            compile_room(room(specifications))
        last = len(specifications) - 1
        assert err.value.args == (mixed("sf%d" % last, specifications[-1], specifications[0]),)
    # One specification, whichever, compiles and builds the environment on it.
    same = compile_room(room(["python2", "python2"]))
    assert same.data_room.count(ENVIRONMENT) == compile_room(room(["python2"])).data_room.count(ENVIRONMENT) > 0

    # A commit is held to the environment of the room's first import, in the room or in a commit.
    base = compile_room(room(["python"], interactive=True))
    on_other = rooms.commit("c1", snowflake("sfc", "TC", "python2"), ROOM_PIN)
    with pytest.raises(OSError) as err:
        m.compile_data_science_commit(rooms.text({version: on_other}), base.commit_context)
    assert err.value.args == (mixed("sfc", "python2", "python"),)
    with pytest.raises(OSError) as err:
        compile_room(room(["python"], commits=[on_other]))
    assert err.value.args == (mixed("sfc", "python2", "python"),)
    empty = compile_room(room([], interactive=True))
    first = m.compile_data_science_commit(rooms.text({version: on_other}), empty.commit_context)
    assert ENVIRONMENT in first.commit
    second = rooms.commit("c2", snowflake("sfd", "TD", "python"), rooms.history_pin(rooms.ROOM_ID_HEX, [first.commit]))
    with pytest.raises(OSError) as err:
        m.compile_data_science_commit(rooms.text({version: second}), first.commit_context)
    assert err.value.args == (mixed("sfd", "python", "python2"),)
    # The same commit verified against that context fails as a compile failure.
    with pytest.raises(OSError) as err:
        m.verify_configuration_commit(first.commit, rooms.text({version: second}).encode(), first.commit_context)
    assert err.value.args[0] == mixed("sfd", "python", "python2").replace(
        "Failed to compile: ", "Failed to verify: encoding to encoded type failed: ")


@pytest.mark.parametrize("version", ["v4", "v8", "v9", "v13", "v14", "v15"])
def test_older_rooms_upgrade_to_v16_and_compile(version):
    document = static_room(version) if version != "v4" else rooms.static_room()
    latest = json.loads(m.upgrade_data_science_data_room_to_latest(rooms.text(document)))
    assert list(latest) == ["v16"]
    out = compile_room(latest)
    assert m.verify_data_room(out.data_room, out.commits, out.high_level) == out.high_level.decode()


@pytest.mark.parametrize("version", NEWEST)
def test_a_failed_recompile_is_reported_as_an_encoding_failure(version):
    out = compile_room(static_room(version))
    broken = static_room(version)
    broken[version]["static"]["enclaveSpecifications"][0]["attestationProtoBase64"] = "*"
    with pytest.raises(OSError) as err:
        m.verify_data_room(out.data_room, out.commits, rooms.text(broken).encode())
    assert err.value.args == ("Failed to verify: encoding to encoded type failed: "
                              "Failed to decode base64 attestation spec 'static': Invalid byte 42, offset 0.",)
    # A commit checked against the context that already holds it no longer compiles.
    base = compile_room(with_driver(interactive_room(version, [], rooms.NODES + [credentials_leaf()])))
    one = m.compile_data_science_commit(rooms.text({version: rooms.commit("c1", snowflake("sf"), ROOM_PIN)}),
                                        base.commit_context)
    with pytest.raises(OSError) as err:
        m.verify_configuration_commit(one.commit, one.high_level, one.commit_context)
    assert err.value.args == ("Failed to verify: encoding to encoded type failed: "
                              "Merge conflict: Trying to add node that was added previously",)


@pytest.mark.parametrize("version", ["v14", "v15"])
def test_the_upgrade_to_v16_moves_every_value_across(version):
    commits = [rooms.commit("c1", rooms.sql_node("q2", "SELECT 1", []), ROOM_PIN)]
    document = interactive_room(version, commits, rooms.NODES)
    configuration = document[version]["interactive"]["initialConfiguration"]
    configuration.update(enableForceSparkValidation=True, dcrSecretIdBase64="AAAA", enableAirlock=True,
                         enableTestDatasets=True)
    document[version]["interactive"]["enableAutomergeFeature"] = True
    latest = json.loads(m.upgrade_data_science_data_room_to_latest(rooms.text(document)))
    assert latest == {"v16": json.loads(rooms.text(document))[version]}
    configuration["dcrSecretIdBase64"] = None
    latest = json.loads(m.upgrade_data_science_data_room_to_latest(rooms.text(document)))
    assert latest["v16"]["interactive"]["initialConfiguration"]["dcrSecretIdBase64"] is None

"""Rooms of versions v5 to v8 through the module: compile, verify, commit chains, the
upgrade chain from v4 and the cross-version checks of the family."""

import copy
import json

import pytest

import _pvl_py as m

import rooms

VERSIONS = ["v5", "v6", "v7", "v8"]
V9_FAMILY = ("v9", "v10", "v11", "v12", "v13", "v14", "v15", "v16")
ROOM_PIN = rooms.history_pin(rooms.ROOM_ID_HEX)


def added_keys(version, force_spark=False):
    keys = {}
    if version != "v4":
        keys["enableAllowEmptyFilesInValidation"] = True
    if version in ("v6", "v7", "v8") + V9_FAMILY:
        keys["enableAirlock"] = True
    if version in ("v8",) + V9_FAMILY:
        keys["enableForceSparkValidation"] = force_spark
    return keys


def table_leaf(node_id):
    return {"id": node_id, "name": node_id.upper(), "kind": {"leaf": {"isRequired": False, "kind": {"table": {
        "columns": [{"name": "email", "dataFormat": {"isNullable": False, "dataType": "string"},
                     "validation": {"name": "email", "formatType": "STRING", "allowNull": False}}],
        "validationNode": {"staticContentSpecificationId": "static", "pythonSpecificationId": "python",
                           "validation": {}}}}}}}


def configuration(version, nodes=rooms.NODES, force_spark=False):
    config = rooms.configuration(rooms.PARTICIPANTS, nodes)
    config.update(added_keys(version, force_spark))
    return config


def static_room(version, nodes=rooms.NODES, force_spark=False):
    return {version: {"static": configuration(version, nodes, force_spark)}}


def interactive_room(version, commits, nodes=rooms.NODES, force_spark=False):
    return {version: {"interactive": {"initialConfiguration": configuration(version, nodes, force_spark),
                                      "commits": commits, "enableAutomergeFeature": False}}}


def compile_room(document):
    return m.compile_data_science_data_room(rooms.text(document))


@pytest.mark.parametrize("version", VERSIONS)
def test_room_compiles_verifies_and_commits_chain(version):
    out = compile_room(static_room(version, rooms.NODES + [table_leaf("tab")]))
    high_level = out.high_level.decode()
    assert m.verify_data_room(out.data_room, out.commits, out.high_level) == high_level

    first = rooms.commit("c1", rooms.raw_leaf("extra"), ROOM_PIN, analysts=["analyst@example.com"])
    base = compile_room(interactive_room(version, []))
    one = m.compile_data_science_commit(rooms.text({version: first}), base.commit_context)
    assert m.verify_configuration_commit(one.commit, one.high_level, base.commit_context) == one.high_level.decode()
    second = rooms.commit("c2", rooms.sql_node("c", "SELECT 1", [("t", "extra")]),
                          rooms.history_pin(rooms.ROOM_ID_HEX, [one.commit]), analysts=["new@example.com"])
    two = m.compile_data_science_commit(rooms.text({version: second}), one.commit_context)
    # The room holding both commits compiles to the same commits, and verifies.
    whole = compile_room(interactive_room(version, [first, second]))
    assert whole.commits == [one.commit, two.commit]
    assert m.verify_data_room(whole.data_room, whole.commits, whole.high_level) == whole.high_level.decode()
    # A commit of another version does not compile against this context.
    other = "v4" if version != "v4" else "v5"
    with pytest.raises(OSError, match="Incompatible compile context"):
        m.compile_data_science_commit(rooms.text({other: first}), base.commit_context)
    # One byte changed in a commit fails its verification.
    changed = bytearray(two.commit)
    changed[-1] ^= 1
    with pytest.raises(OSError):
        m.verify_configuration_commit(bytes(changed), two.high_level, one.commit_context)




def test_the_same_room_as_v6_and_v7_differs_only_in_validation_nodes():
    nodes = rooms.NODES + [table_leaf("tab")]
    v6 = compile_room(static_room("v6", nodes))
    v7 = compile_room(static_room("v7", nodes))
    assert v6.data_room != v7.data_room
    # Without table leaves the two versions compile to the same bytes.
    assert compile_room(static_room("v6")).data_room == compile_room(static_room("v7")).data_room
    # v5 compiles like v4: its flag compiles to nothing.
    v4_document = {"v4": {"static": rooms.configuration(rooms.PARTICIPANTS, nodes)}}
    assert compile_room(static_room("v5", nodes)).data_room == compile_room(v4_document).data_room


def test_v8_force_spark_changes_only_rooms_with_tables():
    nodes = rooms.NODES + [table_leaf("tab")]
    forced = compile_room(static_room("v8", nodes, force_spark=True))
    plain = compile_room(static_room("v8", nodes, force_spark=False))
    # The validation script names the option too; the forced command adds one more.
    assert forced.data_room.count(b"--force-spark") == plain.data_room.count(b"--force-spark") + 1
    assert compile_room(static_room("v8", force_spark=True)).data_room == \
        compile_room(static_room("v8", force_spark=False)).data_room
    # The flag is part of what the room verifies against.
    with pytest.raises(OSError, match="Expected: "):
        m.verify_data_room(forced.data_room, forced.commits, plain.high_level)
    # A table leaf that a commit adds validates without forcing Spark.
    commit = rooms.text({"v8": rooms.commit("c1", table_leaf("t2"), ROOM_PIN)})
    added = [m.compile_data_science_commit(commit, compile_room(interactive_room("v8", [], force_spark=f)).commit_context)
             for f in (True, False)]
    assert added[0].commit == added[1].commit


def test_upgrading_a_v4_room_reaches_v16_and_compiles():
    document = {"v4": {"interactive": {"initialConfiguration": rooms.configuration(rooms.PARTICIPANTS, rooms.NODES),
                                       "commits": [rooms.commit("c1", rooms.raw_leaf("x"), ROOM_PIN)],
                                       "enableAutomergeFeature": True}}}
    latest = json.loads(m.upgrade_data_science_data_room_to_latest(rooms.text(document)))
    assert list(latest) == ["v16"]
    assert latest["v16"]["interactive"]["commits"][0]["kind"]["addComputation"]["node"]["id"] == "x"
    out = compile_room(latest)
    assert m.verify_data_room(out.data_room, out.commits, out.high_level) == out.high_level.decode()


@pytest.mark.parametrize("version", ["v6", "v7", "v8"])
def test_v6_node_kinds_compile(version):
    nodes = rooms.NODES + [
        {"id": "pre", "name": "Preview", "kind": {"computation": {"kind": {"preview": {
            "dependency": "count", "quotaBytes": 1000}}}}},
        {"id": "imp", "name": "Import", "kind": {"computation": {"kind": {"importConnector": {
            "kind": {"aws": {"objectKey": "k.csv", "bucket": "my-bucket", "region": "eu-west-1"}},
            "credentialsDependency": "input", "specificationId": "python"}}}}},
    ]
    out = compile_room(static_room(version, nodes))
    assert b"https://my-bucket.s3.eu-west-1.amazonaws.com" not in out.data_room  # imports carry no endpoint
    assert m.verify_data_room(out.data_room, out.commits, out.high_level) == out.high_level.decode()
    # An import builds no URL, so its bucket is not checked; a legacy name compiles too.
    for bucket in ("evil.example#", "Legacy_Bucket"):
        other = copy.deepcopy(nodes)
        other[-1]["kind"]["computation"]["kind"]["importConnector"]["kind"]["aws"]["bucket"] = bucket
        assert bucket.encode() in compile_room(static_room(version, other)).data_room
    with pytest.raises(OSError, match="unknown variant `preview`"):
        compile_room(static_room("v5", nodes))


def _computation(node_id, kind, record):
    return {"id": node_id, "name": node_id.upper(), "kind": {"computation": {"kind": {kind: record}}}}


def _named_leaf(node_id, name):
    leaf = rooms.raw_leaf(node_id)
    leaf["name"] = name
    return leaf


def _scripting(node_id, dependencies, scripts=()):
    node = rooms.scripting_node(node_id, dependencies)
    node["kind"]["computation"]["kind"]["scripting"]["additionalScripts"] = [
        {"name": name, "content": "X = 1\n"} for name in scripts]
    return node


def _sqlite(node_id, dependency):
    return _computation(node_id, "sqlite", {
        "staticContentSpecificationId": "static", "sqliteSpecificationId": "sql", "statement": "SELECT 1",
        "dependencies": [{"tableName": "t", "nodeId": dependency}], "enableLogsOnError": True,
        "enableLogsOnSuccess": False})


def _match(node_id, dependencies):
    return _computation(node_id, "match", {
        "staticContentSpecificationId": "static", "specificationId": "python", "output": "/output",
        "dependencies": dependencies, "config": json.dumps({"query": {"==": [{"var": "a.k"}, {"var": "b.k"}]}}),
        "enableLogsOnError": True, "enableLogsOnSuccess": False})


# Each way a name reaches a container's mount path: an input of a script, of a SQLite worker
# (where it is the worker's argument too) and of a match node, and a script's own name.
MOUNTING_NODES = {
    "script input": lambda: [_scripting("py", ["other"])],
    "sqlite input": lambda: [_sqlite("lite", "other")],
    "match input": lambda: [_match("m", ["input", "other"])],
    "script name": lambda: [_scripting("py", [], scripts=["{name}"])],
}
UNSAFE_NAMES = ["", "/abs", "..", "a/../b", "../up", "a/.."]


def _mounting(case, name):
    nodes = [json.loads(json.dumps(node).replace("{name}", name)) for node in MOUNTING_NODES[case]()]
    return rooms.NODES + [_named_leaf("other", name)] + nodes


def _refusal(name, case):
    path = ("code/" if case == "script name" else "") + name
    return ("Failed to compile: Invalid mount path '" + path +
            "': node and script names must be relative paths without '..' segments")


@pytest.mark.parametrize("version", ["v4"] + VERSIONS)
@pytest.mark.parametrize("case", sorted(MOUNTING_NODES))
@pytest.mark.parametrize("name", UNSAFE_NAMES)
def test_names_that_are_no_safe_mount_path_are_refused_in_every_version(version, case, name):
    """A node or script name that would mount over another input or outside the input folder
    (and reach the SQLite worker's arguments as a path) is refused from v4 on, as from v9, in a
    room and in a commit alike; the same room with a plain name compiles."""
    nodes = _mounting(case, name)
    with pytest.raises(OSError) as refused:
        compile_room(static_room(version, nodes))
    assert refused.value.args[0] == _refusal(name, case)
    assert compile_room(static_room(version, _mounting(case, "plain"))).data_room
    # A commit adding the node that mounts the name, to a room holding the leaf of that name.
    base = compile_room(interactive_room(version, [], nodes=nodes[:-1]))
    commit = rooms.commit("c1", nodes[-1], ROOM_PIN)
    with pytest.raises(OSError) as refused:
        m.compile_data_science_commit(rooms.text({version: commit}), base.commit_context)
    assert refused.value.args[0].endswith(_refusal(name, case)[len("Failed to compile: "):])


@pytest.mark.parametrize("version", ["v4", "v5", "v8"])
def test_a_refused_room_stays_refused_after_its_upgrade(version):
    """The room a version refuses for a name is refused with the same text once upgraded to the
    latest version, and its upgrade changes nothing of that name."""
    nodes = _mounting("script input", "a/../b")
    document = static_room(version, nodes)
    with pytest.raises(OSError) as refused:
        compile_room(document)
    latest = json.loads(m.upgrade_data_science_data_room_to_latest(rooms.text(document)))
    assert list(latest) == ["v16"]
    with pytest.raises(OSError) as refused_latest:
        compile_room(latest)
    assert refused.value.args[0] == refused_latest.value.args[0] == _refusal("a/../b", "script input")

"""Rooms of node format V9 (v9 onward) through the module: compile, verify and commit
chains, the new node kinds and stores, the refusals each version words with its own
text, the mount-name and endpoint checks, and the upgrade from v8."""

import copy

import pytest

import _pvl_py as m

import rooms
from shown_difference import shown_sides
from test_family_v4 import V9_FAMILY, ROOM_PIN, compile_room, interactive_room, static_room, table_leaf


def computation(node_id, kind, record):
    return {"id": node_id, "name": node_id.upper(), "kind": {"computation": {"kind": {kind: record}}}}


def environment(node_id):
    return computation(node_id, "environment", {"kind": {"python": {
        "staticContentSpecificationId": "static", "scriptingSpecificationId": "python",
        "requirementsTxtContent": "numpy==1.26.4\n"}}})


def python_script(node_id, dependencies, environment_id=None, scripts=()):
    node = rooms.scripting_node(node_id, dependencies)
    record = node["kind"]["computation"]["kind"]["scripting"]
    record["scriptingLanguage"] = {"python": {"customVirtualEnvironmentId": environment_id}}
    record["additionalScripts"] = [{"name": name, "content": "X = 1\n"} for name in scripts]
    return node


def import_node(node_id, kind):
    return computation(node_id, "importConnector", {"kind": kind, "credentialsDependency": "input",
                                                    "specificationId": "python"})


def export_node(node_id, kind, credentials, export_type):
    return computation(node_id, "exportConnector", {
        "kind": kind, "credentialsDependency": credentials, "specificationId": "python",
        "dependency": {"name": "count", "exportType": export_type}})


def failure(document):
    with pytest.raises(OSError) as err:
        compile_room(document)
    return err.value.args[0]


@pytest.mark.parametrize("version", V9_FAMILY)
def test_new_kinds_compile_verify_and_grant(version):
    nodes = rooms.NODES + [
        environment("env"),
        python_script("py", ["count"], "env"),
        import_node("gcs_in", {"gcs": {"objectKey": "in.csv", "bucket": "bucket_1"}}),
        import_node("az_in", {"azure": []}),
        export_node("az_out", {"azure": []}, {"user": "input"}, {"zipSingleFile": "a.csv"}),
        export_node("gcs_out", {"gcs": {"objectKey": None, "bucket": "out"}}, "rezozezDsp", {"zipAllFiles": []}),
    ]
    document = static_room(version, nodes)
    document[version]["static"]["participants"][1]["permissions"].append({"analyst": {"nodeId": "env"}})
    out = compile_room(document)
    assert m.verify_data_room(out.data_room, out.commits, out.high_level) == out.high_level.decode()
    for text in (b"env_env_create", b"env_env_activation_script", b"env_env_report", b"/input/env_activation.sh",
                 b"https://out.storage.googleapis.com"):
        assert text in out.data_room
    # The environment node runs and reports for its analyst, who may also fetch the report.
    assert out.data_room.count(b"env_env_report") >= 3


SNOWFLAKE_REFUSAL = {
    "v9": "Snowflake import connector nodes are not supported in v9",
    "v10": "Snowflake import connector nodes are not supported in v9",  # v10 compiles nodes as v9 does
    "v11": "Snowflake import connector nodes are not supported in v11",
    "v12": "Snowflake import connector nodes are not supported in v12",
    "v13": "Snowflake connector nodes can only be added to Zuzevuru Devuvezaz OZE >= v14",
}


@pytest.mark.parametrize("version", V9_FAMILY)
def test_refusals_of_each_version(version):
    snowflake = import_node("snow", {"snowflake": {"warehouseName": "w", "databaseName": "d", "schemaName": "s",
                                                   "tableName": "t", "stageName": "g"}})
    if version in SNOWFLAKE_REFUSAL:
        assert failure(static_room(version, rooms.NODES + [snowflake])) == (
            "Failed to compile: " + SNOWFLAKE_REFUSAL[version])
    else:
        # The script would look for /input/input while the leaf is mounted as /input/INPUT.
        assert failure(static_room(version, rooms.NODES + [snowflake])) == (
            "Failed to compile: The credentials node 'input' of the Snowflake import 'snow' must be named as its "
            "id, under which the import reads the credentials (its name is 'INPUT')")
    dropping = table_leaf("tab")
    dropping["kind"]["leaf"]["kind"]["table"]["validationNode"]["dropInvalidRows"] = True
    if version in ("v9", "v10"):
        assert failure(static_room(version, rooms.NODES + [dropping])) == (
            "Failed to compile: Validation for table node within a V9 DCR does not support dropping invalid rows")
    else:
        kept = compile_room(static_room(version, rooms.NODES + [table_leaf("tab")])).data_room
        assert compile_room(static_room(version, rooms.NODES + [dropping])).data_room != kept
    azure_all = export_node("az", {"azure": []}, {"user": "input"}, {"zipAllFiles": []})
    assert failure(static_room(version, rooms.NODES + [azure_all])).endswith(
        "Exporting multiple zip files to Azure is not supported")
    azure_platform = export_node("az", {"azure": []}, "rezozezDsp", {"raw": []})
    assert failure(static_room(version, rooms.NODES + [azure_platform])).endswith(
        "Azure export worker requires credentials to be specified in terms of a dependency id")
    missing = copy.deepcopy(environment("env"))
    missing["kind"]["computation"]["kind"]["environment"]["kind"]["python"]["staticContentSpecificationId"] = "x"
    assert failure(static_room(version, rooms.NODES + [missing])).endswith("no enclave specification found for 'x'")


@pytest.mark.parametrize("version", V9_FAMILY)
@pytest.mark.parametrize("bad_name", ["", "/input", "../up", "a/../../b", ".."])
def test_names_that_are_no_safe_mount_path_are_refused(version, bad_name):
    depended = rooms.raw_leaf("other")
    depended["name"] = bad_name
    script = python_script("py", ["other"])
    assert "Invalid mount path" in failure(static_room(version, rooms.NODES + [depended, script]))
    scripted = python_script("py2", [], scripts=[bad_name])
    assert "Invalid mount path" in failure(static_room(version, rooms.NODES + [scripted]))


HOST_BREAKING = "': '/', '?', '#', '@', ':', '\\', whitespace and control characters are not allowed"


def aws(bucket, region="eu-west-1"):
    return {"aws": {"objectKey": "k", "bucket": bucket, "region": region}}


def gcs(bucket):
    return {"gcs": {"objectKey": "k", "bucket": bucket}}


# (store, text of the refusal when the name is put into an export's URL, or the endpoint
# when it is accepted). Only characters that can end or split a URL's host are refused;
# the providers judge the rest (legacy AWS bucket names hold capitals and '_').
STORE_NAMES = [
    (gcs("evil.example/x"), "Invalid bucket name 'evil.example/x" + HOST_BREAKING),
    (aws("b", "eu-1.evil.example#"), "Invalid region 'eu-1.evil.example#" + HOST_BREAKING),
    (aws("b?x=1"), "Invalid bucket name 'b?x=1" + HOST_BREAKING),
    (aws("user@evil.example"), "Invalid bucket name 'user@evil.example" + HOST_BREAKING),
    (aws("evil.example:443"), "Invalid bucket name 'evil.example:443" + HOST_BREAKING),
    (aws("evil\\x"), "Invalid bucket name 'evil\\x" + HOST_BREAKING),
    (aws("my bucket"), "Invalid bucket name 'my bucket" + HOST_BREAKING),
    (aws("b", "eu-west-1\t"), "Invalid region 'eu-west-1\t" + HOST_BREAKING),
    (gcs("b\x00"), "Invalid bucket name 'b\x00" + HOST_BREAKING),
    (gcs("b\x7f"), "Invalid bucket name 'b\x7f" + HOST_BREAKING),
    (gcs("b\u0085"), "Invalid bucket name 'b\u0085" + HOST_BREAKING),
    (gcs("b\u00a0c"), "Invalid bucket name 'b\u00a0c" + HOST_BREAKING),
    (gcs("b\u3000c"), "Invalid bucket name 'b\u3000c" + HOST_BREAKING),
    (aws("My_Legacy.Bucket"), "https://My_Legacy.Bucket.s3.eu-west-1.amazonaws.com"),
    (aws("bucket", "EU-West_1"), "https://bucket.s3.EU-West_1.amazonaws.com"),
    (gcs("bucket_1.example"), "https://bucket_1.example.storage.googleapis.com"),
    (gcs("b\u00e9+~!$&'()*,;="), "https://b\u00e9+~!$&'()*,;=.storage.googleapis.com"),
]


@pytest.mark.parametrize("version", V9_FAMILY)
@pytest.mark.parametrize("kind,expected", STORE_NAMES)
def test_store_names_are_checked_where_a_url_is_built(version, kind, expected):
    # Imports build no URL: the names reach the connector's configuration unchecked.
    imported = compile_room(static_room(version, rooms.NODES + [import_node("imp", kind)]))
    bucket = next(iter(kind.values()))["bucket"].encode()
    assert bucket in imported.data_room
    exported = static_room(version, rooms.NODES + [export_node("exp", kind, "rezozezDsp", {"raw": []})])
    if expected.startswith("https://"):
        assert expected.encode() in compile_room(exported).data_room
    else:
        assert failure(exported).endswith(expected)


@pytest.mark.parametrize("version", V9_FAMILY)
def test_commits_add_environments_and_scripts(version):
    base = compile_room(interactive_room(version, []))
    first = rooms.commit("c1", environment("env"), ROOM_PIN, analysts=["analyst@example.com"])
    one = m.compile_data_science_commit(rooms.text({version: first}), base.commit_context)
    second = rooms.commit("c2", python_script("py", ["count"], "env"),
                          rooms.history_pin(rooms.ROOM_ID_HEX, [one.commit]), analysts=["new@example.com"])
    two = m.compile_data_science_commit(rooms.text({version: second}), one.commit_context)
    whole = compile_room(interactive_room(version, [first, second]))
    assert whole.commits == [one.commit, two.commit]
    assert m.verify_data_room(whole.data_room, whole.commits, whole.high_level) == whole.high_level.decode()
    assert m.verify_configuration_commit(two.commit, two.high_level, one.commit_context) == two.high_level.decode()


def test_a_large_room_whose_last_node_differs_shows_that_node_on_both_sides():
    """3,000 nodes: the mismatch shows the region of the last node, not the rooms' start."""
    nodes = rooms.NODES + [rooms.sql_node("q%04d" % k, "SELECT %d FROM t" % k, [("t", "input")])
                           for k in range(2998)]
    document = static_room("v16", nodes)
    out = compile_room(document)
    changed = copy.deepcopy(document)
    changed["v16"]["static"]["nodes"][-1]["name"] = "LAST-RENAMED"
    with pytest.raises(OSError) as err:
        m.verify_data_room(out.data_room, out.commits, rooms.text(changed).encode())
    message = err.value.args[0]
    assert message.startswith("Failed to verify: Expected: (")
    (before, expected, _), (got_before, got, _) = shown_sides(message, "Expected: ", " but got: ")
    assert before == got_before > 200000
    assert 'node_name: "Q2997"' in expected and 'node_name: "LAST-RENAMED"' in got
    assert "LAST-RENAMED" not in expected and 'node_name: "Q2997"' not in got

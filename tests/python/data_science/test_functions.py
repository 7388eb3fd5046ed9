"""The five data-science functions: argument conversion, reading of the version-keyed
documents, version checks and the versions whose compiler is not built yet."""

import pytest

import _pvl_py as m

import rooms

UNKNOWN_V3 = ("unknown variant `v3`, expected one of `v4`, `v5`, `v6`, `v7`, `v8`, `v9`, `v10`, `v11`, "
              "`v12`, `v13`, `v14`, `v15`, `v16`")


def quoted(message):
    return '"' + message.replace("\\", "\\\\").replace('"', '\\"') + '"'


def decode_error(message, line, column):
    return "Failed to decode input: Error(" + quoted(message) + ", line: %d, column: %d)" % (line, column)


@pytest.fixture(scope="module")
def static_output():
    return m.compile_data_science_data_room(rooms.text(rooms.static_room()))


READING_ERRORS = [
    ("", decode_error("EOF while parsing a value", 1, 0)),
    ("null", decode_error("expected value", 1, 1)),
    ("{}", decode_error("expected value", 1, 2)),
    ('"v4"', decode_error("invalid type: unit variant, expected newtype variant", 0, 0)),
    ('"v3"', decode_error(UNKNOWN_V3, 1, 4)),
    ('{"v3":{}}', decode_error(UNKNOWN_V3, 1, 5)),
    ('{"v99": {}}', decode_error(UNKNOWN_V3.replace("v3", "v99", 1), 1, 6)),
    ('{"v4"', decode_error("EOF while parsing an object", 1, 5)),
    ('{"v4":"static"}', decode_error("invalid type: unit variant, expected newtype variant", 0, 0)),
    ('{"v4":{"dynamic":{}}}', decode_error("unknown variant `dynamic`, expected `static` or `interactive`", 1, 16)),
]


@pytest.mark.parametrize("text,message", READING_ERRORS)
def test_room_reading_errors(text, message):
    for fn in (m.compile_data_science_data_room, m.upgrade_data_science_data_room_to_latest):
        with pytest.raises(OSError) as err:
            fn(text)
        assert err.value.args == (message,)


def test_commit_reading_errors_come_after_the_context_conversion(static_output):
    context = static_output.commit_context
    with pytest.raises(OSError) as err:
        m.compile_data_science_commit('{"v4":{"id":"c"}}', context)
    assert str(err.value) == decode_error("missing field `name`", 1, 16)
    with pytest.raises(TypeError) as err:
        m.compile_data_science_commit("not json", static_output)
    assert str(err.value) == ("argument 'context': 'DataScienceDataRoomCompileOutput' object cannot be "
                              "converted to 'PyCommitCompileContext'")


ARGUMENT_ERRORS = [
    (lambda: m.verify_data_room(), TypeError,
     "verify_data_room() missing 3 required positional arguments: 'low_level_data_room', "
     "'low_level_commits', and 'high_level'"),
    (lambda: m.compile_data_science_data_room(b"{}"), TypeError,
     "argument 'input': 'bytes' object cannot be converted to 'str'"),
    (lambda: m.verify_data_room(b"", [], "{}"), TypeError,
     "argument 'high_level': a str cannot be taken apart into a list"),
    (lambda: m.verify_data_room(b"", ["x"], b"{}"), TypeError,
     "argument 'low_level_commits': a str cannot be taken apart into a list"),
    (lambda: m.verify_data_room(b"", [], [256]), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: m.verify_configuration_commit(b"", b"", None), TypeError,
     "argument 'context': 'NoneType' object cannot be converted to 'PyCommitCompileContext'"),
    (lambda: m.PyCommitCompileContext(), TypeError, "No constructor defined for PyCommitCompileContext"),
    (lambda: m.DataScienceDataRoomCompileOutput(), TypeError,
     "No constructor defined for DataScienceDataRoomCompileOutput"),
]


@pytest.mark.parametrize("call,kind,message", ARGUMENT_ERRORS)
def test_argument_errors(call, kind, message):
    with pytest.raises(kind) as err:
        call()
    assert type(err.value) is kind
    assert str(err.value) == message


def test_output_classes(static_output):
    out = static_output
    for cls in (type(out), type(out.commit_context)):
        assert cls.__module__ == "builtins"
    assert type(out).__name__ == "DataScienceDataRoomCompileOutput"
    assert out.commit_context is not out.commit_context
    assert out.data_room == out.data_room and out.data_room is not out.data_room
    commits = out.commits
    assert commits == []
    commits.append(b"x")
    assert out.commits == []
    with pytest.raises(AttributeError):
        out.data_room = b""
    assert isinstance(out.high_level, bytes)


@pytest.mark.parametrize("version", ["v14", "v15", "v16"])
def test_the_newest_versions_read_their_own_records(version):
    text = '{"%s":{"static":{"id":"r"}}}' % version
    with pytest.raises(OSError) as err:
        m.compile_data_science_data_room(text)
    assert err.value.args[0] == 'Failed to decode input: Error("missing field `title`", line: 1, column: 27)'
    with pytest.raises(OSError) as err:
        m.verify_data_room(b"\x00", [], ('{"%s":{"static":[]}}' % version).encode())
    assert err.value.args[0] == ("Failed to verify: Failed to decode input: invalid length 0, expected struct "
                                 "DataScienceDataRoomConfigurationV%s with 17 elements at line 1 column %d"
                                 % (version[1:], 16 + len(version)))


def test_upgrade_of_the_latest_version_returns_the_room_as_it_is():
    document = rooms.text(rooms.static_room())
    latest = m.upgrade_data_science_data_room_to_latest(document)
    assert m.upgrade_data_science_data_room_to_latest(latest) == latest


def test_commit_of_another_version_than_the_context(static_output):
    v5_commit = rooms.commit("c1", rooms.raw_leaf("extra"), "00" * 32)
    with pytest.raises(OSError) as err:
        m.compile_data_science_commit(rooms.text({"v5": v5_commit}), static_output.commit_context)
    assert err.value.args == ("Failed to compile: Incompatible compile context",)


VERIFY_DECODE_ERRORS = [
    # (low-level room, commits, high level) -> message after "Failed to verify: "
    (b"", [], b"{}", "failed to decode DataRoom: failed to decode Protobuf message: "),
    (b"\x00", [b"\x05"], b"not json", "failed to decode ConfigurationCommit: failed to decode Protobuf message: "),
    (b"\x00", [], b"{}", "Failed to decode input: expected value at line 1 column 2"),
]


@pytest.mark.parametrize("room,commits,high_level,message", VERIFY_DECODE_ERRORS)
def test_verify_data_room_decoding_errors(room, commits, high_level, message):
    with pytest.raises(OSError) as err:
        m.verify_data_room(room, commits, high_level)
    assert err.value.args[0].startswith("Failed to verify: " + message)


def test_verify_commit_checks_in_order(static_output):
    context = static_output.commit_context
    with pytest.raises(OSError) as err:
        m.verify_configuration_commit(b"\x05", b"not json", context)
    assert err.value.args[0].startswith("Failed to verify: failed to decode ConfigurationCommit: ")
    with pytest.raises(OSError) as err:
        m.verify_configuration_commit(b"\x00", b"{}", context)
    assert err.value.args == ("Failed to verify: Failed to decode input header: expected value at line 1 column 2",)
    v5_commit = rooms.commit("c1", rooms.raw_leaf("extra"), "00" * 32)
    with pytest.raises(OSError) as err:
        m.verify_configuration_commit(b"\x00", rooms.text({"v5": v5_commit}).encode(), context)
    assert err.value.args == ("Failed to verify: Incompatible commit version",)

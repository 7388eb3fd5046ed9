"""v4 rooms through the module: compile, verify, commit chains with history pins and
merges, context independence, and verification failing on any single-byte change."""

import json

import pytest

import _pvl_py as m

import rooms
from shown_difference import shown_sides

ROOM_PIN = rooms.history_pin(rooms.ROOM_ID_HEX)


def compile_room(document):
    return m.compile_data_science_data_room(rooms.text(document))


def compile_commit(document, context):
    return m.compile_data_science_commit(rooms.text({"v4": document}), context)


def varint_framed(encoded):
    rooms.strip_length(encoded)  # asserts the length prefix counts the rest exactly
    return True


def test_static_room_compiles_and_verifies():
    out = compile_room(rooms.static_room())
    assert out.commits == []
    assert varint_framed(out.data_room)
    high_level = out.high_level.decode()
    assert json.loads(high_level) == rooms.static_room()
    assert m.verify_data_room(out.data_room, out.commits, out.high_level) == high_level
    # bytearray and lists of integers are byte sequences too.
    assert m.verify_data_room(bytearray(out.data_room), [], list(out.high_level)) == high_level


def test_high_level_is_canonical_and_compiles_to_itself():
    document = rooms.static_room()
    spaced = json.dumps(document, indent=2, sort_keys=True)
    first = m.compile_data_science_data_room(spaced)
    again = m.compile_data_science_data_room(first.high_level.decode())
    assert first.high_level == again.high_level
    assert first.data_room == again.data_room
    assert b" " not in first.high_level.replace(b"SELECT COUNT(*) FROM t", b"").replace(b"Room One", b"") \
        .replace(b"A small room", b"").replace(b"BEGIN CERTIFICATE", b"")


def test_interactive_room_with_a_commit_chain_and_a_merge():
    first = rooms.commit("c1", rooms.raw_leaf("extra"), ROOM_PIN, analysts=["analyst@example.com"])
    base = compile_room(rooms.interactive_room([]))
    assert base.commits == []
    one = compile_commit(first, base.commit_context)
    assert varint_framed(one.commit)
    # The room with the commit inside compiles to the same commit.
    with_commit = compile_room(rooms.interactive_room([first]))
    assert with_commit.commits == [one.commit]
    # A second commit against the latest pin, and a merge against the initial pin.
    latest_pin = rooms.history_pin(rooms.ROOM_ID_HEX, [one.commit])
    second = rooms.commit("c2", rooms.scripting_node("script", ["extra"]), latest_pin,
                          analysts=["new@example.com"])
    merge = rooms.commit("c3", rooms.raw_leaf("merged"), ROOM_PIN, analysts=["owner@example.com"])
    two = compile_commit(second, one.commit_context)
    three = compile_commit(merge, two.commit_context)
    full = compile_room(rooms.interactive_room([first, second, merge]))
    assert full.commits == [one.commit, two.commit, three.commit]
    assert m.verify_data_room(full.data_room, full.commits, full.high_level) == full.high_level.decode()
    # Each commit verifies against the context it was compiled with.
    assert m.verify_configuration_commit(two.commit, two.high_level, one.commit_context) == two.high_level.decode()
    assert m.verify_configuration_commit(three.commit, three.high_level, two.commit_context) == \
        three.high_level.decode()
    # Fewer commits than the room holds, or swapped commits, do not verify.
    for commits in ([one.commit, two.commit], [two.commit, one.commit, three.commit]):
        with pytest.raises(OSError) as err:
            m.verify_data_room(full.data_room, commits, full.high_level)
        assert err.value.args[0].startswith("Failed to verify: Expected: ")


def test_merge_conflict_and_repeated_node():
    base = compile_room(rooms.interactive_room([]))
    one = compile_commit(rooms.commit("c1", rooms.raw_leaf("extra"), ROOM_PIN), base.commit_context)
    latest_pin = rooms.history_pin(rooms.ROOM_ID_HEX, [one.commit])
    cases = [
        (rooms.commit("c2", rooms.raw_leaf("extra"), ROOM_PIN),
         "Merge conflict: Trying to add node that was added previously"),
        (rooms.commit("c2", rooms.raw_leaf("input"), latest_pin), "Node with id input already exists"),
        (rooms.commit("c2", rooms.raw_leaf("n"), "00" * 32), "History pin does not refer to an existing history"),
        (rooms.commit("c2", rooms.raw_leaf("n"), "0x" + "00" * 31),
         "Failed to decode history_pin: Invalid character 'x' at position 1"),
        (rooms.commit("c2", rooms.raw_leaf("n"), ROOM_PIN, room_id_hex="abc"),
         "Failed to decode enclave_data_room_id: Odd number of digits"),
    ]
    for document, message in cases:
        with pytest.raises(OSError) as err:
            compile_commit(document, one.commit_context)
        assert err.value.args == ("Failed to compile: " + message,)


def test_a_commit_is_bound_to_its_room():
    base = compile_room(rooms.interactive_room([]))
    one = compile_commit(rooms.commit("c1", rooms.raw_leaf("extra"), ROOM_PIN), base.commit_context)
    other_room = "ff" * 16
    stranger = rooms.commit("c2", rooms.raw_leaf("n"), rooms.history_pin(other_room), room_id_hex=other_room)
    with pytest.raises(OSError) as err:
        compile_commit(stranger, one.commit_context)
    assert err.value.args == ("Failed to compile: History pin does not refer to an existing history",)


def test_contexts_are_independent_copies():
    base = compile_room(rooms.interactive_room([]))
    context_a = base.commit_context
    context_b = base.commit_context
    out_a = compile_commit(rooms.commit("a", rooms.raw_leaf("node-a"), ROOM_PIN), context_a)
    out_b = compile_commit(rooms.commit("b", rooms.raw_leaf("node-a"), ROOM_PIN), context_b)
    # Both compiled against the initial state: neither saw the other's node.
    assert out_a.commit != out_b.commit
    # The objects passed in are unchanged: the same commit compiles again against them.
    again = compile_commit(rooms.commit("a", rooms.raw_leaf("node-a"), ROOM_PIN), context_a)
    assert again.commit == out_a.commit
    # A failing commit leaves the context usable.
    with pytest.raises(OSError):
        compile_commit(rooms.commit("x", rooms.raw_leaf("input"), ROOM_PIN), context_a)
    assert compile_commit(rooms.commit("a", rooms.raw_leaf("node-a"), ROOM_PIN), context_a).commit == out_a.commit
    # A static room's context takes commits of its version.
    static = compile_room(rooms.static_room())
    assert compile_commit(rooms.commit("s", rooms.raw_leaf("s"), ROOM_PIN), static.commit_context).commit


def flipped(data, index):
    changed = bytearray(data)
    changed[index] ^= 0x01
    return bytes(changed)


def test_any_single_byte_change_of_a_room_fails_verification():
    first = rooms.commit("c1", rooms.raw_leaf("extra"), ROOM_PIN, analysts=["analyst@example.com"])
    out = compile_room(rooms.interactive_room([first]))
    for index in range(len(out.data_room)):
        with pytest.raises(OSError) as err:
            m.verify_data_room(flipped(out.data_room, index), out.commits, out.high_level)
        message = err.value.args[0]
        assert message.startswith("Failed to verify: Expected: ") or \
            message.startswith("Failed to verify: failed to decode DataRoom: "), (index, message)
    for index in range(len(out.commits[0])):
        with pytest.raises(OSError) as err:
            m.verify_data_room(out.data_room, [flipped(out.commits[0], index)], out.high_level)
        message = err.value.args[0]
        assert message.startswith("Failed to verify: Expected: ") or \
            message.startswith("Failed to verify: failed to decode ConfigurationCommit: "), (index, message)


def test_any_single_byte_change_of_a_commit_fails_verification():
    base = compile_room(rooms.interactive_room([]))
    one = compile_commit(rooms.commit("c1", rooms.raw_leaf("extra"), ROOM_PIN, analysts=["x@example.com"]),
                         base.commit_context)
    for index in range(len(one.commit)):
        with pytest.raises(OSError) as err:
            m.verify_configuration_commit(flipped(one.commit, index), one.high_level, base.commit_context)
        message = err.value.args[0]
        assert message.startswith("Failed to verify: Expected: ") or \
            message.startswith("Failed to verify: failed to decode ConfigurationCommit: "), (index, message)


def test_a_room_that_no_longer_compiles_fails_with_the_encoding_error():
    out = compile_room(rooms.static_room())
    broken = rooms.static_room()
    broken["v4"]["static"]["nodes"][1]["kind"]["computation"]["kind"]["sql"]["dependencies"][0]["nodeId"] = "gone"
    with pytest.raises(OSError) as err:
        m.verify_data_room(out.data_room, [], rooms.text(broken).encode())
    assert err.value.args == ("Failed to verify: encoding to encoded type failed: No node found for 'gone'",)


def test_appended_bytes_after_the_framed_messages_are_ignored():
    first = rooms.commit("c1", rooms.raw_leaf("extra"), ROOM_PIN)
    out = compile_room(rooms.interactive_room([first]))
    assert m.verify_data_room(out.data_room + b"junk", [out.commits[0] + b"\x00"], out.high_level) == \
        out.high_level.decode()


def sql_reading_input(node_id):
    return rooms.sql_node(node_id, "SELECT 1", [("t", "input")])


def test_an_analyst_in_every_commit_sees_only_the_grants_of_its_own_history():
    """The same analyst is granted a node in every commit, on two branches from one state
    and in a merge: each commit lists the analyst's nodes of its own history, none of the
    other branch's, and the room compiles to the same commits."""
    analyst = "analyst@example.com"  # a participant of the configuration
    base = compile_room(rooms.interactive_room([]))
    c1 = rooms.commit("c1", sql_reading_input("node-one"), ROOM_PIN, [analyst])
    first = compile_commit(c1, base.commit_context)
    pin1 = rooms.history_pin(rooms.ROOM_ID_HEX, [first.commit])
    context1 = first.commit_context
    c2a = rooms.commit("c2a", sql_reading_input("node-two-a"), pin1, [analyst])
    c2b = rooms.commit("c2b", sql_reading_input("node-two-b"), pin1, [analyst])
    two_a = compile_commit(c2a, context1)
    two_b = compile_commit(c2b, context1)
    c3 = {}
    for branch, two, own, other in (("a", two_a, b"node-two-a", b"node-two-b"),
                                    ("b", two_b, b"node-two-b", b"node-two-a")):
        pin2 = rooms.history_pin(rooms.ROOM_ID_HEX, [first.commit, two.commit])
        c3[branch] = rooms.commit("c3", sql_reading_input("node-three"), pin2, [analyst, analyst])
        three = compile_commit(c3[branch], two.commit_context)
        assert b"node-one" in three.commit and own in three.commit and other not in three.commit, branch
    # A merge written against the state after c1, on top of branch a: the analyst's change
    # lists the nodes it held then and the new one only; the context keeps every grant.
    after_a = compile_commit(c3["a"], two_a.commit_context)
    c4 = rooms.commit("c4", sql_reading_input("node-four"), pin1, [analyst])
    merged = compile_commit(c4, after_a.commit_context)
    assert b"node-one" in merged.commit and b"node-four" in merged.commit
    assert b"node-two-a" not in merged.commit and b"node-three" not in merged.commit
    pin4 = rooms.history_pin(rooms.ROOM_ID_HEX, [first.commit, two_a.commit, after_a.commit, merged.commit])
    last = compile_commit(rooms.commit("c5", sql_reading_input("node-five"), pin4, [analyst]), merged.commit_context)
    for node in (b"node-one", b"node-two-a", b"node-three", b"node-four", b"node-five"):
        assert node in last.commit
    assert b"node-two-b" not in last.commit
    room = compile_room(rooms.interactive_room([c1, c2a, c3["a"], c4]))
    assert room.commits == [first.commit, two_a.commit, after_a.commit, merged.commit]


def test_a_mismatch_of_large_messages_shows_each_side_around_the_difference():
    """A commit naming one analyst many times lists the growing permission list again for
    each repetition; a mismatch shows each side around the first difference of the two
    renderings, with the bytes left out before and after it counted."""
    base = compile_room(rooms.interactive_room([]))

    def named(times):
        return rooms.commit("big", sql_reading_input("node-big"), ROOM_PIN, ["analyst@example.com"] * times)

    expected = compile_commit(named(200), base.commit_context)
    other = compile_commit(named(201), base.commit_context)
    assert len(expected.commit) > 65536
    with pytest.raises(OSError) as err:
        m.verify_configuration_commit(expected.commit, rooms.text({"v4": named(201)}).encode(), base.commit_context)
    message = err.value.args[0]
    assert message.startswith("Failed to verify: Expected: (")
    (before, shown, after), (other_before, other_shown, other_after) = shown_sides(
        message, "Expected: ", " but got: ")
    # Both sides are cut at one place, the 201st grant's list being the longer one.
    # Both sides are cut at one place, 5 MB in: the end of the 200 grants, where the
    # recompiled commit goes on with the 201st.
    assert before == other_before > 5000000
    assert after == 0 and shown.endswith("}] }") and other_after > 0
    assert other_shown.startswith(shown[:-4]) and "Permission" in other_shown[len(shown):]
    # The commit verifies against its own encoding; a short mismatch shows whole.
    assert m.verify_configuration_commit(other.commit, rooms.text({"v4": named(201)}).encode(), base.commit_context)
    small = compile_commit(named(1), base.commit_context)
    with pytest.raises(OSError) as err:
        m.verify_configuration_commit(small.commit, rooms.text({"v4": named(2)}).encode(), base.commit_context)
    assert "more bytes)" not in err.value.args[0] and err.value.args[0].endswith(" }")
    # A room's mismatch is bounded the same way.
    room = compile_room(rooms.interactive_room([named(200)]))
    with pytest.raises(OSError) as err:
        m.verify_data_room(room.data_room, [other.commit], room.high_level)
    assert all(before > 5000000 for before, _, _ in shown_sides(err.value.args[0], "Expected: ", " but got: "))

"""Requests of the three media kinds: a value under a key that a request's record does not
define is skipped whatever its depth, while every value that is read or buffered keeps
the nesting limit of 127 open arrays and objects."""
import pytest

import _pvl_py as m

EMPTY_AUTH = b"\x00"
KINDS = [
    ("lookalike", m.compile_lookalike_media_request_serialized, "Failed to compile LMDCR request: "),
    ("media insights", m.compile_media_insights_request_serialized, "Failed to compile MIDCR request: "),
    ("AB media", m.compile_ab_media_request_serialized, None),
]


def deep(depth, inner="1"):
    """Arrays and objects alternating, `depth` of them open around `inner`."""
    opening = "".join("[" if i % 2 == 0 else '{"k":' for i in range(depth))
    closing = "".join("]" if i % 2 == 0 else "}" for i in reversed(range(depth)))
    return opening + inner + closing


def retrieve(extra):
    return '{"retrieveDataRoom":{"note":' + extra + ',"dataRoomIdHex":"0a0b","more":' + extra + "}}"


def failure(compile_function, text):
    with pytest.raises(OSError) as error:
        compile_function(text, EMPTY_AUTH)
    return str(error.value)


@pytest.mark.parametrize("kind,compile_function,prefix", KINDS)
@pytest.mark.parametrize("depth", [126, 127, 300, 100_000])
def test_deep_values_under_undefined_keys_are_skipped(kind, compile_function, prefix, depth):
    plain = compile_function('{"retrieveDataRoom":{"dataRoomIdHex":"0a0b"}}', EMPTY_AUTH)
    assert compile_function(retrieve(deep(depth, '[null,{"a":"b"},-1.5e3]')), EMPTY_AUTH) == plain
    assert compile_function(retrieve(deep(depth)).replace('"note"', '"x"', 1), EMPTY_AUTH) == plain


# A skipped value is still parsed: malformed JSON fails with the reader's message.
@pytest.mark.parametrize("kind,compile_function,prefix", KINDS)
@pytest.mark.parametrize("extra,message", [
    (deep(300, "[1,]"), "trailing comma"),
    (deep(300, "[1 2]"), "expected `,` or `]`"),
    (deep(300, '{"a" 1}'), "expected `:`"),
    (deep(300, "tru"), "expected ident"),
    ("[" * 300, "expected value"),
])
def test_skipped_values_must_be_well_formed(kind, compile_function, prefix, extra, message):
    assert message in failure(compile_function, retrieve(extra))


# Values that are read keep the limit: a published room whose compute is buffered.
@pytest.mark.parametrize("kind,compile_function,prefix,version", [
    (*KINDS[0], "v3"), (*KINDS[1], "v0"), (*KINDS[2], "v0")])
def test_values_read_inside_a_request_keep_the_limit(kind, compile_function, prefix, version):
    text = ('{"publishDataRoom":{"dataRoom":{"%s":{"compute":' % version + deep(130) + "}}}}")
    message = failure(compile_function, text)
    assert "recursion limit exceeded at line 1 column " in message
    if prefix is not None:
        assert message.startswith(prefix)

"""Request documents whose text a request reader judges before their shape, and how it judges
each: the package's reader (`strict_input.parse_request`) and the views' (the fragment every view
splices) must take or refuse each alike, with the same safe error. A refusal is given as the end
of its error, after the name of what was read; "read" where the document is taken.

Each is small or linear to judge for any sound reader: what a document costs to check is the
views' and readers' cost tests' concern, so that a reader that goes back over its text makes
those fail, and these do not hang."""
import sys

# The digits of the largest finite float (309): an integer of more is out of range on its text;
# of as many, out of range only where it is larger than the largest float.
FLOAT_DIGITS = len(str(int(sys.float_info.max)))
VALUES = 1_000_000

NOT_JSON = "is not valid JSON"
OUT_OF_RANGE = "holds a number out of range"
TOO_MANY = f"holds more than {VALUES} values"
TOO_DEEP = "is nested deeper than 32 levels"
LONE_SURROGATE = "holds a text of a lone surrogate, which UTF-8 cannot encode"


# The bytes of a request a reader judges its shape on at a time (request_shape.py): a piece that
# ends on a backslash reaches past the run of backslashes and the character its last one escapes.
SHAPE_PIECE = 1 << 16


def _escape_across_a_piece_end(first: int, backslashes: int) -> bytes:
    """One string whose run of `backslashes` (odd: the last escapes a quote) starts at offset
    `first` and whose escaped quote follows it, across the end of the first piece, then forty
    brackets and the quote that closes the string: one level, the brackets inside the string."""
    return b'["' + b"a" * (first - 2) + b"\\" * backslashes + b'"' + b"[" * 40 + b'"]'


# Requests holding a lone surrogate (`LONE_SURROGATE`), as escapes a JSON text may hold.
SURROGATE_TEXTS = {
    "a lone surrogate as an audience type": b'{"kind": "advertiser", "audience_type": "\\ud800"}',
    "a lone low surrogate deep in a list": b'[[{"values": ["x", "a\\uDC00b"]}]]',
    "a lone surrogate as a key": b'{"\\udfff": 1}',
    "a surrogate pair's halves reversed": b'["\\udc00\\ud800"]',
}


def _members(count: int) -> bytes:
    """An object of `count` members: a key and a value each, `count` * 2 values with the object."""
    return b"{" + b'"k":0,' * (count - 1) + b'"k":0}'


REQUEST_TEXTS = {
    "invalid JSON": (b'{"activated_audiences": [', NOT_JSON),
    "not UTF-8": (b'{"a": "\xff"}', "is not UTF-8 text"),
    "nested at the limit": (b"[" * 32 + b"]" * 32, "read"),
    "nested one level deeper": (b"[" * 33 + b"]" * 33, TOO_DEEP),
    "deep nesting of objects": (b'{"a": ' * 40 + b"0" + b"}" * 40, TOO_DEEP),
    "values at the limit": (b"[" + b"0," * (VALUES - 2) + b"0]", "read"),
    "one value past the limit": (b"[" + b"0," * (VALUES - 1) + b"0]", TOO_MANY),
    "strings past the limit": (b"[" + b'"",' * (VALUES + 1) + b'""]', TOO_MANY),
    "an object of members": (b"{" + b",".join(b'"k%d": 0' % i for i in range(1000)) + b"}", "read"),
    "brackets and commas in strings": (b'["' + b"[{," * 1000 + b'"]', "read"),
    "escaped quotes and backslashes": (b'["\\\\", "\\"[[[", "]"]', "read"),
    "a string of escaped quotes left open": (b'["' + b'\\"' * 1000, NOT_JSON),
    # The first piece ends on a backslash (offset SHAPE_PIECE - 1) whose escaped quote begins the
    # next; or three backslashes at SHAPE_PIECE - 2 to SHAPE_PIECE escape a backslash and the
    # quote after the third. A piece cut at its own end (the first case) or at the end of the
    # run (both) leaves the escaped quote to the next piece, which read it as the string's end
    # and the forty brackets as 41 levels.
    "an escaped quote across a piece's end": (_escape_across_a_piece_end(SHAPE_PIECE - 1, 1), "read"),
    "three backslashes across a piece's end": (_escape_across_a_piece_end(SHAPE_PIECE - 2, 3), "read"),
    "NaN": (b"[NaN]", NOT_JSON),
    # An object member is a key and a value: 499,999 members and the object are 999,999 values;
    # one member more is past the limit (a count without the colons took objects of up to
    # 1,000,000 members).
    "members at the limit": (_members(VALUES // 2 - 1), "read"),
    "members past the limit": (_members(VALUES // 2), TOO_MANY),
    # A number's range is judged on its text, before it is converted: below 309 digits every
    # integer is read exactly; at 309, those a float holds (10^308); past it none.
    "a number of 308 digits": (b"[1" + b"0" * (FLOAT_DIGITS - 2) + b"]", "read"),
    "a number of 309 digits a float holds": (b"[1" + b"0" * (FLOAT_DIGITS - 1) + b"]", "read"),
    "a negative number of 309 digits a float holds": (b"[-1" + b"0" * (FLOAT_DIGITS - 1) + b"]", "read"),
    "a number of 309 digits past the largest float": (b"[" + b"9" * FLOAT_DIGITS + b"]", OUT_OF_RANGE),
    "a number of 310 digits": (b"[1" + b"0" * FLOAT_DIGITS + b"]", OUT_OF_RANGE),
    "a negative number of 310 digits": (b"[-1" + b"0" * FLOAT_DIGITS + b"]", OUT_OF_RANGE),
    "a number of 401 digits": (b"[" + b"9" * 401 + b"]", OUT_OF_RANGE),
    "a number of 5,000 digits": (b'{"reach": ' + b"1" * 5_000 + b"}", OUT_OF_RANGE),
    "a float past the largest": (b"[1e400]", OUT_OF_RANGE),
    "a whole number kept exact": (b"[" + b"9" * 300 + b"]", "read"),
    # The shape is judged on the bytes, before they are decoded: a text of no UTF-8 too deep is
    # refused for its depth, and one of the right shape for its bytes.
    "not UTF-8 and nested too deep": (b'["\xff", ' + b"[" * 33 + b"]" * 33 + b"]", TOO_DEEP),
    # A text Python holds and UTF-8 cannot (a lone surrogate, escaped), under any key or as a
    # key, is refused before any engine is given it; a pair of surrogates is the one character
    # it encodes, and an escaped backslash before "ud800" no escape.
    **{case: (data, LONE_SURROGATE) for case, data in SURROGATE_TEXTS.items()},
    "a surrogate pair": (b'{"audience_type": "\\ud83d\\ude00"}', "read"),
    "an escaped backslash before a surrogate's digits": (b'["\\\\ud800"]', "read"),
}
# The refusals a reader gives on a document's shape alone, before it decodes or parses any of it.
SHAPE_REFUSALS = (TOO_DEEP, TOO_MANY)


def parse_calls(reader_globals: dict, monkeypatch) -> list:
    """Puts a parser that records its calls in place of the `json` module a reader's functions
    see (the globals of its module or script), and returns the list of calls, so that a test
    tells a refusal before parsing from one after it."""
    import json

    calls = []

    class RecordingParser:
        @staticmethod
        def loads(text, **options):
            calls.append(len(text))
            return json.loads(text, **options)

    monkeypatch.setitem(reader_globals, "json", RecordingParser)
    return calls


def piece_end_cases():
    """The cases of REQUEST_TEXTS whose escape crosses the end of a shape's piece."""
    return {case: data for case, (data, _) in REQUEST_TEXTS.items() if case.endswith("across a piece's end")}


def surrogate_cases():
    """The cases of REQUEST_TEXTS of a surrogate, refused or read."""
    return {case: data for case, (data, _) in REQUEST_TEXTS.items() if "surrogate" in case}


def shape_cases():
    """The cases of REQUEST_TEXTS refused on their shape, and one read."""
    return {case: data for case, (data, judged) in REQUEST_TEXTS.items() if judged in SHAPE_REFUSALS}


def expected_outcome(case: str, what: str):
    """("read", None) or ("refused", the safe error) that a reader naming the document `what`
    gives the case."""
    judged = REQUEST_TEXTS[case][1]
    return ("read", None) if judged == "read" else ("refused", f"{what} {judged}")


def held_reading(parse, data: bytes):
    """(the document `parse(data, "The request")` returns, the bytes Python still holds after
    it, its peak while reading, the size of the request's text as a str): what a reader holds
    beyond its document and the text it parses is peak - kept - text."""
    import tracemalloc

    text = sys.getsizeof(data.decode("utf-8"))
    tracemalloc.start()
    try:
        document = parse(data, "The request")
        kept, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return document, kept, peak, text

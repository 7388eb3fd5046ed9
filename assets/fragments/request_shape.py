"""A request's bytes with the content of its strings taken out, a piece at a time, so that what
is left is brackets, commas and scalars to count, a number of a request read from its text, and
the one text of a request no engine can take (a lone surrogate). The package's request reader
judges a request's shape on these and reads its numbers and texts by them, and so do the views
that run without the package (this text is spliced into them), so every reader counts and reads
by this one rule."""
import math
import re
import sys
from decimal import Decimal

# A string once its escapes are taken out: a quote, what is no quote, a quote. A match that
# starts at a quote can only end at the next quote, so the scan never goes back over the text.
_STRING_CONTENT = re.compile(rb'"[^"]*"')
# The bytes of a document judged at a time: what the check holds beyond the document is a few
# pieces of this size (and what the pattern's replacement lists for one), whatever it holds.
SHAPE_PIECE = 1 << 16
_BACKSLASHES = re.compile(rb"\\*")


def shape_pieces(data):
    """The document in pieces of about SHAPE_PIECE bytes, none of which ends inside a run of
    backslashes or before the character that the run's last backslash escapes."""
    start = 0
    while start < len(data):
        end = min(start + SHAPE_PIECE, len(data))
        if data[end - 1] == 0x5C:
            end = min(_BACKSLASHES.match(data, end).end() + 1, len(data))
        yield data[start:end]
        start = end


def without_strings(data):
    r"""(piece, its quotes) of the document, each piece with the content of every string taken
    out (its quotes kept), so that what is left is brackets, commas and scalars. An escape is a
    backslash and the character after it, read left to right, so the escaped backslashes go
    first (`\\`), then the escaped quotes (`\"`); every quote left opens or closes a string,
    and the text between a pair goes, across pieces too. A string left open takes the rest of
    the text with it: the parser refuses it where it opens, having read no more than what was
    counted before it."""
    open_string = False
    for piece in shape_pieces(data):
        plain = piece.replace(b"\\\\", b"__").replace(b'\\"', b"__") if b"\\" in piece else piece
        quotes = plain.count(b'"')
        if open_string:
            close = plain.find(b'"')
            if close < 0:
                yield b"", quotes
                continue
            plain, open_string = plain[close + 1:], False
        if not quotes:
            yield plain, 0
            continue
        if plain.count(b'"') % 2:
            plain, open_string = plain[:plain.rfind(b'"')], True
        yield _STRING_CONTENT.sub(b'""', plain), quotes


# The refusal of a request holding a lone surrogate (`lone_surrogate`), after the request's name.
LONE_SURROGATE = "holds a text of a lone surrogate, which UTF-8 cannot encode"
# An escape of a UTF-16 surrogate (\uD800 to \uDFFF, in any case) in a request's text: the one
# way a request of UTF-8 text gives a text that UTF-8 cannot hold (two in a row that make a pair
# read as the one character they encode).
_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F][0-9a-fA-F]{2}")
_SURROGATE = re.compile("[\ud800-\udfff]")


def lone_surrogate(text, document):
    """Whether `document`, parsed from the request's text `text`, holds a text (a value or a
    key, at any depth) of a lone surrogate: Python holds one, but no engine can take it as data
    (Spark's gateway and SQLite's binding encode every text as UTF-8, and fail on it), so every
    reader refuses it before an engine sees it. Looked for only where the text escapes a
    surrogate at all, then over the parsed values one by one (no recursion), in time linear in
    the document."""
    if not _SURROGATE_ESCAPE.search(text):
        return False
    pending = [document]
    while pending:
        value = pending.pop()
        if isinstance(value, str):
            if _SURROGATE.search(value):
                return True
        elif isinstance(value, dict):
            pending.extend(value)
            pending.extend(value.values())
        elif isinstance(value, list):
            pending.extend(value)
    return False


class NumberOutOfRange(ValueError):
    """A number of a request beyond what any of its fields can mean."""


class RoundedWhole(float):
    """A number written with a fraction or an exponent that is no whole number as written, but
    reads as a float that is one: 9.9999999999999999 reads as 10.0, 100.000000000000001 as
    100.0, 1e-400 as 0.0. It is that float everywhere, but a field of whole numbers refuses it,
    so that such a field compares a value as it was written."""


# The digits of the largest finite float: an integer of more is beyond it, whatever they are.
_FLOAT_DIGITS = len(str(int(sys.float_info.max)))


def request_number(text):
    """A number of a request document read from its JSON text, its range checked on the text
    before it is converted: an integer of more digits than the largest finite float has is out
    of range (`NumberOutOfRange`) without being read, so that no number costs more than its
    digits to read and none is past the integer digit limit of the parser; below that, an
    integer stays exact (a field compares it as written) unless a float cannot hold it either,
    and a number with a fraction or an exponent is a float, out of range where it reads as an
    infinity, and a `RoundedWhole` where it reads as a whole number it does not equal. Every
    number a field may then convert to a float is finite, so that no figure derived from it and
    nothing written from it is a non-finite number, and no conversion of it fails before its
    field's own range is checked."""
    if text.lstrip("-").isdigit():
        if len(text.lstrip("-")) > _FLOAT_DIGITS:
            raise NumberOutOfRange(text[:_FLOAT_DIGITS])
        value = int(text)
        if abs(value) > sys.float_info.max:
            raise NumberOutOfRange(text[:_FLOAT_DIGITS])
        return value
    value = float(text)
    if not math.isfinite(value):
        raise NumberOutOfRange(text[:_FLOAT_DIGITS])
    # The text's exact value against the float's (a decimal compares with a float exactly);
    # only a number that reads as whole is compared, in time linear in its digits.
    if value.is_integer() and Decimal(text) != value:
        return RoundedWhole(value)
    return value


def written_whole(value):
    """Whether a number read by `request_number` (or any value) is a whole number as written:
    an integer, or a float of no fraction that is no `RoundedWhole` (25.0 is the whole number
    25; 24.99999999999999999 is none)."""
    if isinstance(value, bool) or isinstance(value, RoundedWhole):
        return False
    return isinstance(value, int) or (isinstance(value, float) and value.is_integer())

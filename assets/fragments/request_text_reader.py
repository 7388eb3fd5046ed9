# A participant's request file is read as the package reads it (the views that carry this run
# without the package): its size, nesting and number of values are checked on its bytes before
# it is decoded and parsed, and every number's range on its own text before it is converted.
import math
import sys

REQUEST = "The activated audiences file"
MAX_BYTES = 16 * 1024 * 1024
MAX_DEPTH = 32
MAX_VALUES = 1_000_000
# A string once its escapes are taken out (see `_without_strings`): a match that starts at a
# quote can only end at the next one, so the scan never goes back over the text.
_STRING = re.compile(rb'"[^"]*"')
_NOT_BRACKETS = bytes(byte for byte in range(256) if byte not in b"[]{}")
# The bytes judged at a time: what the check holds beyond the request is a few pieces of this
# size, whatever its strings hold.
_PIECE = 1 << 16
_BACKSLASHES = re.compile(rb"\\*")


def _deeper_than(brackets, depth):
    if brackets.startswith(b"[" * (depth + 1)):
        return True
    for _ in range(depth):
        inner = brackets.replace(b"[]", b"")
        if not inner or inner == brackets:
            return False
        brackets = inner
    return True


def _pieces(data):
    """The request in pieces of about _PIECE bytes, none of which ends inside a run of
    backslashes or before the character that the run's last backslash escapes."""
    start = 0
    while start < len(data):
        end = min(start + _PIECE, len(data))
        if data[end - 1] == 0x5C:
            end = min(_BACKSLASHES.match(data, end).end() + 1, len(data))
        yield data[start:end]
        start = end


def _without_strings(data):
    """(piece, its quotes) of the request, each piece with the content of every string taken
    out (its quotes kept). An escape is a backslash and the character after it, read left to
    right: with the escaped backslashes, then the escaped quotes taken out, every quote left
    opens or closes a string. A string left open takes the rest of the text with it (the
    parser refuses it where it opens, having read no more than what was counted)."""
    open_string = False
    for piece in _pieces(data):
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
        yield _STRING.sub(b'""', plain), quotes


def _parsed(data):
    quotes = separators = 0
    marks = []
    for bare, piece_quotes in _without_strings(data):
        quotes += piece_quotes
        separators += bare.count(b",") + bare.count(b":")
        marks.append(bare.translate(None, _NOT_BRACKETS))
    brackets = b"".join(marks).translate(bytes.maketrans(b"{}", b"[]"))
    # Every string is a value or a key; every comma separates two values, every colon a key from
    # its value, every pair of brackets holds one value more than its commas, and the document
    # is one more.
    if quotes // 2 > MAX_VALUES:
        raise SafeError(f"{REQUEST} holds more than {MAX_VALUES} values")
    if _deeper_than(brackets, MAX_DEPTH):
        raise SafeError(f"{REQUEST} is nested deeper than {MAX_DEPTH} levels")
    if separators + len(brackets) // 2 + 1 > MAX_VALUES:
        raise SafeError(f"{REQUEST} holds more than {MAX_VALUES} values")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise SafeError(f"{REQUEST} is not UTF-8 text") from None
    del data, marks, brackets
    try:
        return json.loads(text, parse_int=_number, parse_float=_number, parse_constant=_not_a_number)
    except _OutOfRange:
        raise SafeError(f"{REQUEST} holds a number out of range") from None
    except RecursionError:
        raise SafeError(f"{REQUEST} is nested deeper than {MAX_DEPTH} levels") from None
    except ValueError:
        raise SafeError(f"{REQUEST} is not valid JSON") from None


def _not_a_number(name):
    raise ValueError(name)


class _OutOfRange(ValueError):
    pass


# The digits of the largest finite float: an integer of more is out of range unread.
_FLOAT_DIGITS = len(str(int(sys.float_info.max)))


def _number(text):
    """A number read from its text, its range checked before it is converted: an integer of
    more digits than the largest float is refused unread (and never reaches the parser's digit
    limit), a whole number below that stays exact, and a number no float can hold is refused."""
    if text.lstrip("-").isdigit():
        if len(text.lstrip("-")) > _FLOAT_DIGITS:
            raise _OutOfRange(text[:_FLOAT_DIGITS])
        value = int(text)
        if abs(value) > sys.float_info.max:
            raise _OutOfRange(text[:_FLOAT_DIGITS])
        return value
    value = float(text)
    if not math.isfinite(value):
        raise _OutOfRange(text[:_FLOAT_DIGITS])
    return value


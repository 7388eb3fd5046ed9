# A participant's request file is read as the package reads it (the views that carry this run
# without the package): its size, text, nesting and number of values are checked on the text
# before it is parsed, and every number's range on its own text before it is converted.
import math
import sys

REQUEST = "The activated audiences file"
MAX_BYTES = 16 * 1024 * 1024
MAX_DEPTH = 32
MAX_VALUES = 1_000_000
# A string once its escapes are taken out (see `_parsed`): a match that starts at a quote can
# only end at the next one, so the scan never goes back over the text.
_STRING = re.compile(rb'"[^"]*"')
_NOT_BRACKETS = bytes(byte for byte in range(256) if byte not in b"[]{}")


def _deeper_than(brackets, depth):
    if brackets.startswith(b"[" * (depth + 1)):
        return True
    for _ in range(depth):
        inner = brackets.replace(b"[]", b"")
        if not inner or inner == brackets:
            return False
        brackets = inner
    return True


def _parsed(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise SafeError(f"{REQUEST} is not UTF-8 text") from None
    # An escape is a backslash and the character after it, read left to right: with the escaped
    # backslashes, then the escaped quotes taken out, every quote left opens or closes a string.
    plain = data.replace(b"\\\\", b"__").replace(b'\\"', b"__")
    if plain.count(b'"') // 2 > MAX_VALUES:
        raise SafeError(f"{REQUEST} holds more than {MAX_VALUES} values")
    bare = _STRING.sub(b'""', plain)
    brackets = bare.translate(None, _NOT_BRACKETS).translate(bytes.maketrans(b"{}", b"[]"))
    if _deeper_than(brackets, MAX_DEPTH):
        raise SafeError(f"{REQUEST} is nested deeper than {MAX_DEPTH} levels")
    # Every comma separates two values, every colon a key from its value, every pair of brackets
    # holds one value more than its commas, and the document is one more.
    if bare.count(b",") + bare.count(b":") + len(brackets) // 2 + 1 > MAX_VALUES:
        raise SafeError(f"{REQUEST} holds more than {MAX_VALUES} values")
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


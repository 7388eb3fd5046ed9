# The advertiser's file is read as the package's create node reads it (these views run without
# the package): its size, text, nesting and number of values are checked before it is parsed,
# then its shape, and a file that fails is refused with a safe error before any output is opened.
import math
import sys

REQUEST = "The activated audiences file"
ENTRY = "Every activated audience"
MAX_BYTES = 16 * 1024 * 1024
MAX_DEPTH = 32
MAX_VALUES = 1_000_000
MAX_ENTRIES = 1000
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


def read_activated(path, list_required=False):
    """(manifest hash, entries) of the activated-audiences file; an absent or empty file has
    none. An object whose "activated_audiences" (missing: none, unless `list_required`) lists
    at most MAX_ENTRIES objects, each naming its "audience_type" as a text and its "reach" as a
    whole number."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return None, []
    if os.path.getsize(path) > MAX_BYTES:
        raise SafeError(f"{REQUEST} is larger than {MAX_BYTES} bytes")
    with open(path, "rb") as source:
        document = _parsed(source.read())
    if not isinstance(document, dict):
        raise SafeError(f"{REQUEST} must be a JSON object")
    entries = document.get("activated_audiences", None if list_required else [])
    if not isinstance(entries, list):
        raise SafeError(f"{REQUEST} must hold 'activated_audiences' as a list")
    if len(entries) > MAX_ENTRIES:
        raise SafeError(f"{REQUEST} holds {len(entries)} activated audiences; at most {MAX_ENTRIES} are allowed")
    if not all(isinstance(entry, dict) for entry in entries):
        raise SafeError(f"{REQUEST} must hold in 'activated_audiences' only objects")
    for entry in entries:
        if not isinstance(entry.get("audience_type"), str):
            raise SafeError(f"{ENTRY} must give 'audience_type' as a text")
        reach = entry.get("reach")
        # A whole number of any size is compared as it is, never turned into a float.
        if isinstance(reach, bool) or not (isinstance(reach, int) or (isinstance(reach, float) and reach.is_integer())):
            raise SafeError(f"{ENTRY} must give 'reach' as a whole number")
        if not 0 <= reach <= 100:
            raise SafeError(f"{ENTRY} must give 'reach' within [0, 100]")
    manifest = document.get("advertiser_manifest_hash")
    if manifest is not None and not isinstance(manifest, str):
        raise SafeError(f"{REQUEST} must give 'advertiser_manifest_hash' as a text")
    # A number out of range is read as an infinity, which no JSON output may hold (under any key).
    try:
        json.dumps(document, allow_nan=False)
    except ValueError:
        raise SafeError(f"{REQUEST} holds a number out of range") from None
    return manifest, entries

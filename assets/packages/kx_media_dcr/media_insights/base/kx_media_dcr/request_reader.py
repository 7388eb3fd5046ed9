"""The reader of a request: a JSON document of bounded size, nesting and values, whose shape is
checked on its bytes, a bounded piece at a time, before it is decoded and parsed, and the
readers of its fields, each refusing a request of another shape with a safe error that names
the request."""
import json
import os
from typing import Any, Callable, Dict, List, Optional

import numpy as np

from .error import MediaDcrError
from .regular_files import IrregularFile, open_regular
from .request_shape import (LONE_SURROGATE, NumberOutOfRange, RoundedWhole, lone_surrogate,  # noqa: F401
                            request_number, without_strings, written_whole)

# Nesting and size of a request document, and the values it may hold (its numbers, strings,
# arrays and objects; far above what a real request holds, and what keeps the parsed document
# within a few times the size limit in memory).
MAX_REQUEST_DEPTH = 32
MAX_REQUEST_BYTES = 16 * 1024 * 1024
MAX_REQUEST_VALUES = 1_000_000



def read_request(path: Optional[str], what: str, empty: Any = None) -> Any:
    """The JSON document a requester sent at `path`, named `what` in errors ("The activated
    audiences request"); `empty` where the file is missing or empty. Refused: more than
    MAX_REQUEST_BYTES, bytes that are not UTF-8, text that is not JSON, nesting deeper than
    MAX_REQUEST_DEPTH, and a text of a lone surrogate under any key (`lone_surrogate`); and,
    before a byte is read, a symbolic link and anything but a regular file (a folder, a named
    pipe, a device, a socket: `open_regular`, on the file's own descriptor)."""
    if path is None:
        return empty
    try:
        source = open_regular(path, what)
    except FileNotFoundError:
        return empty
    except IrregularFile as fault:
        raise MediaDcrError.from_safe(str(fault)) from None
    with source:
        if os.fstat(source.fileno()).st_size == 0:
            return empty
        # The bytes go to the reader alone, which lets them go once they are decoded.
        return parse_request(_bounded_bytes(source, what), what)


def _bounded_bytes(source, what: str) -> bytes:
    """The bytes of the open request file `source`, refused past MAX_REQUEST_BYTES (by its size,
    and by what is read: a file that grew is not read past the bound)."""
    if os.fstat(source.fileno()).st_size > MAX_REQUEST_BYTES:
        raise MediaDcrError.from_safe(f"{what} is larger than {MAX_REQUEST_BYTES} bytes")
    data = source.read(MAX_REQUEST_BYTES + 1)
    if len(data) > MAX_REQUEST_BYTES:
        raise MediaDcrError.from_safe(f"{what} is larger than {MAX_REQUEST_BYTES} bytes")
    return data


def parse_request(data: bytes, what: str) -> Any:
    """`read_request` of bytes already read. Its nesting and its number of values are checked
    on its bytes, a bounded piece at a time, before it is decoded or parsed (`_check_shape`):
    beyond the document parsed and its text, the reader holds a few pieces of the request,
    whatever its strings hold, and a request refused for its shape is never decoded."""
    _check_shape(data, what)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise MediaDcrError.from_safe(f"{what} is not UTF-8 text") from None
    # Decoded, the bytes are not needed (where the caller holds them no longer, they go here).
    del data
    try:
        document = json.loads(text, parse_int=request_number, parse_float=request_number, parse_constant=_no_constant)
    except NumberOutOfRange:
        raise MediaDcrError.from_safe(f"{what} holds a number out of range") from None
    except RecursionError:
        raise MediaDcrError.from_safe(f"{what} is nested deeper than {MAX_REQUEST_DEPTH} levels") from None
    except ValueError:
        raise MediaDcrError.from_safe(f"{what} is not valid JSON") from None
    # A text no engine can take as data is refused here, whatever field holds it.
    if lone_surrogate(text, document):
        raise MediaDcrError.from_safe(f"{what} {LONE_SURROGATE}")
    return document


def _no_constant(name: str) -> None:
    """NaN and the infinities are no JSON."""
    raise ValueError(name)


# The bytes of a document that are no bracket, for the check of its nesting on its text.
_NOT_BRACKETS = bytes(byte for byte in range(256) if byte not in b"[]{}")
_ONE_BRACKET_KIND = bytes.maketrans(b"{}", b"[]")


def _check_shape(data: bytes, what: str) -> None:
    """Refuses a document nested deeper than MAX_REQUEST_DEPTH or holding more than
    MAX_REQUEST_VALUES values, on its bytes, in time linear in its size and memory bounded by
    its pieces for every input (each step one pass of the engine's own byte operations over a
    piece, none of which goes back over the text). Strings are taken out first, so that
    brackets and commas inside them count for nothing; what is not JSON at all is left for the
    parser to refuse, which stops at its first fault: up to there, these counts are those of
    what it reads. The values counted, as the limit counts them: every number, string, array
    and object, an object member's key and value each. Each comma separates two values (or two
    members), each colon a key from its value, and each array or object holds one value more
    than it has commas; the document itself is one more. An empty array or object counts as
    two values (its pair of brackets, as if it held one): parsed, it takes far more memory than
    its two bytes. Every string is a value or a key, so a document of more strings than values
    allowed is refused as such whatever else it holds."""
    quotes = separators = brackets = 0
    level = deepest = 0
    for bare, piece_quotes in without_strings(data):
        quotes += piece_quotes
        marks = bare.translate(None, _NOT_BRACKETS).translate(_ONE_BRACKET_KIND)
        if marks:
            # The running depth over the piece: the opening brackets so far, less the closing ones.
            opened = np.cumsum(np.frombuffer(marks, dtype=np.uint8) == ord("["), dtype=np.int32)
            running = 2 * opened - np.arange(1, len(marks) + 1, dtype=np.int32) + level
            deepest, level = max(deepest, int(running.max())), int(running[-1])
        separators += bare.count(b",") + bare.count(b":")
        brackets += len(marks)
    if quotes // 2 > MAX_REQUEST_VALUES:
        raise MediaDcrError.from_safe(f"{what} holds more than {MAX_REQUEST_VALUES} values")
    if deepest > MAX_REQUEST_DEPTH:
        raise MediaDcrError.from_safe(f"{what} is nested deeper than {MAX_REQUEST_DEPTH} levels")
    if separators + brackets // 2 + 1 > MAX_REQUEST_VALUES:
        raise MediaDcrError.from_safe(f"{what} holds more than {MAX_REQUEST_VALUES} values")


def require(condition: bool, what: str, shape: str) -> None:
    """Refuses a request whose shape is not the one expected: "`what` must `shape`"."""
    if not condition:
        raise MediaDcrError.from_safe(f"{what} must {shape}")


def object_of(document: Any, what: str) -> Dict[str, Any]:
    require(isinstance(document, dict), what, "be a JSON object")
    return document


def list_field(document: Dict[str, Any], key: str, what: str, item: Callable[[Any], bool] = None,
               item_shape: str = "", default: Any = None) -> List[Any]:
    """The list under `key` of a request object, each element checked by `item`; `default` where
    the key is absent (a missing list is refused when `default` is None)."""
    if key not in document and default is not None:
        return default
    value = document.get(key)
    require(isinstance(value, list), what, f"hold '{key}' as a list")
    if item is not None:
        require(all(item(element) for element in value), what, f"hold in '{key}' only {item_shape}")
    return value


def text_field(entry: Dict[str, Any], key: str, what: str, optional: bool = False) -> Optional[str]:
    value = entry.get(key)
    if value is None and optional:
        return None
    require(isinstance(value, str), what, f"give '{key}' as a text")
    return value


def number_field(entry: Dict[str, Any], key: str, what: str, optional: bool = False) -> Optional[float]:
    value = entry.get(key)
    if value is None and optional:
        return None
    require(isinstance(value, (int, float)) and not isinstance(value, bool), what, f"give '{key}' as a number")
    return value

# A participant's request file is read as the package reads it (the views that carry this run
# without the package): its size, nesting and number of values are checked on its bytes before
# it is decoded and parsed, every number's range on its own text before it is converted
# (`request_number`, of request_shape.py, spliced before this), and a text of a lone surrogate
# refused (`lone_surrogate`, of the same).

REQUEST = "The activated audiences file"
MAX_BYTES = 16 * 1024 * 1024
MAX_DEPTH = 32
MAX_VALUES = 1_000_000
# The request's bytes with its strings taken out come from `without_strings`, the text of
# request_shape.py that the views splice before this one (the package reads by the same text).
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
    quotes = separators = 0
    marks = []
    for bare, piece_quotes in without_strings(data):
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
        document = json.loads(text, parse_int=request_number, parse_float=request_number,
                              parse_constant=_not_a_number)
    except NumberOutOfRange:
        raise SafeError(f"{REQUEST} holds a number out of range") from None
    except RecursionError:
        raise SafeError(f"{REQUEST} is nested deeper than {MAX_DEPTH} levels") from None
    except ValueError:
        raise SafeError(f"{REQUEST} is not valid JSON") from None
    if lone_surrogate(text, document):
        raise SafeError(f"{REQUEST} {LONE_SURROGATE}")
    return document


def _not_a_number(name):
    raise ValueError(name)


def read_request_file(path):
    """The document of the request file at `path` (`_parsed`), or None where none is published:
    nothing there, or an empty file. Only a regular file is read, looked at on its own
    descriptor before a byte is (`open_regular`, of regular_files.py spliced before this): a
    folder, a named pipe, a device or a socket is refused, and so is a file over MAX_BYTES."""
    try:
        source = open_regular(path, REQUEST)
    except FileNotFoundError:
        return None
    except IrregularFile as fault:
        raise SafeError(str(fault)) from None
    with source:
        size = os.fstat(source.fileno()).st_size
        if size == 0:
            return None
        if size > MAX_BYTES:
            raise SafeError(f"{REQUEST} is larger than {MAX_BYTES} bytes")
        data = source.read(MAX_BYTES + 1)
    if len(data) > MAX_BYTES:
        raise SafeError(f"{REQUEST} is larger than {MAX_BYTES} bytes")
    return _parsed(data)

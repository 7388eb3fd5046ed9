"""How a safe error shows what a participant gave: a name cut to a bounded length, and every
safe error one line of bounded length, line breaks and other control characters escaped, so
that no text of a participant can lengthen an error or add a line of its own to what a node
prints. Every lineage's error and readers show texts through these."""

# The characters an error may show of a name a participant gave (an audience type, a kind): a
# longer one is cut, so that an error never echoes a request of megabytes.
MAX_SHOWN_NAME = 100
# The longest safe error, in characters: a participant's text in it is cut (`shown`), so a real
# error is far shorter, and `one_line` cuts any longer one, whatever text reached it.
MAX_SAFE_ERROR = 2_000


def _escape(code: int) -> str:
    named = {0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r"}
    return named.get(code) or (f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")


# Every character that would break or blur a line of text: the control characters (line breaks,
# tabs and escapes among them) and the line and paragraph separators, each shown as its escape.
_ESCAPES = {code: _escape(code) for code in (*range(0x20), *range(0x7F, 0xA0), 0x2028, 0x2029)}


def _cut(text: str, most: int) -> str:
    if len(text) <= most:
        return text.translate(_ESCAPES)
    return f"{text[:most].translate(_ESCAPES)}... ({len(text) - most} more characters)"


def shown(name: object) -> str:
    """`name` as an error shows it: cut to MAX_SHOWN_NAME characters, the cut counted, and its
    line breaks and other control characters escaped, so that a participant's text can neither
    lengthen an error nor add a line of its own to it."""
    return _cut(name if isinstance(name, str) else repr(name), MAX_SHOWN_NAME)


def one_line(message: object) -> str:
    """The safe error `message` as it may be shown: one line of at most MAX_SAFE_ERROR
    characters (and the count of those cut), its control characters escaped."""
    text = message if isinstance(message, str) else str(message)
    # What is kept, escaped, then cut again where escapes lengthened it, beside room for the count.
    most = MAX_SAFE_ERROR - 40
    kept = text[:most].translate(_ESCAPES)
    if len(kept) <= most and len(text) <= most:
        return kept
    return f"{kept[:most]}... (cut at {most} characters)"


class SafeMessage:
    """The safe message of an error, as an attribute: whatever text is set, `one_line` of it is
    kept, so the line a node's guard prints is one line of bounded length."""

    def __set_name__(self, owner, name: str) -> None:
        self.name = "_" + name

    def __get__(self, instance, owner=None):
        return self if instance is None else getattr(instance, self.name)

    def __set__(self, instance, message: str) -> None:
        setattr(instance, self.name, one_line(message))

"""How a safe error shows what a participant gave: a name cut to a bounded length, and every
safe error one line of bounded length, its line breaks, control characters and invisible
characters escaped, so that no text of a participant can lengthen an error, add a line of its
own to what a node prints, or reorder or hide a part of the line a reader sees. The package's
readers and errors show texts through these, and so do the views that run without the package
(this text is spliced into them), so every script escapes by this one rule."""

# The characters an error may show of a name a participant gave (an audience type, a kind, a
# reach): a longer one is cut, so that an error never echoes a request of megabytes.
MAX_SHOWN_NAME = 100
# The longest safe error, in characters: a participant's text in it is cut (`shown`), so a real
# error is far shorter, and `one_line` cuts any longer one, whatever text reached it.
MAX_SAFE_ERROR = 2_000

# Every character that would break, blur or disguise a line of text, as (first, last) code
# points: Unicode's control (Cc: line breaks, tabs, escapes, U+0085), format (Cf: the bidi
# controls, the zero-width characters, U+FEFF, U+061C, U+FFF9...), line and paragraph
# separator (Zl, Zp) and surrogate (Cs: a lone surrogate that a JSON escape can give)
# characters. Written out once from `unicodedata` (a test checks it against every code point),
# so that building it at import costs a few thousand entries, not a scan of every code point.
ESCAPED_RANGES = (
    (0x0000, 0x001F), (0x007F, 0x009F), (0x00AD, 0x00AD), (0x0600, 0x0605), (0x061C, 0x061C),
    (0x06DD, 0x06DD), (0x070F, 0x070F), (0x0890, 0x0891), (0x08E2, 0x08E2), (0x180E, 0x180E),
    (0x200B, 0x200F), (0x2028, 0x202E), (0x2060, 0x2064), (0x2066, 0x206F), (0xD800, 0xDFFF),
    (0xFEFF, 0xFEFF), (0xFFF9, 0xFFFB), (0x110BD, 0x110BD), (0x110CD, 0x110CD), (0x13430, 0x13438),
    (0x1BCA0, 0x1BCA3), (0x1D173, 0x1D17A), (0xE0001, 0xE0001), (0xE0020, 0xE007F),
)
# The Unicode classes the ranges hold, for the test that checks them.
ESCAPED_CLASSES = ("Cc", "Cf", "Zl", "Zp", "Cs")


def _escape(code):
    named = {0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r"}
    if code in named:
        return named[code]
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"


# The escapes as a table of `str.translate`, built once.
_ESCAPES = {code: _escape(code) for first, last in ESCAPED_RANGES for code in range(first, last + 1)}


def _cut(text: str, most: int) -> str:
    if len(text) <= most:
        return text.translate(_ESCAPES)
    return f"{text[:most].translate(_ESCAPES)}... ({len(text) - most} more characters)"


def shown(name: object) -> str:
    """`name` as an error shows it: cut to MAX_SHOWN_NAME characters, the cut counted, and its
    characters of ESCAPED_RANGES escaped, so that a participant's text can neither lengthen an
    error nor add a line of its own to it, nor reorder or hide a part of it."""
    return _cut(name if isinstance(name, str) else repr(name), MAX_SHOWN_NAME)


def one_line(message: object) -> str:
    """The safe error `message` as it may be shown: one line of at most MAX_SAFE_ERROR
    characters (and the count of those cut), its characters of ESCAPED_RANGES escaped."""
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

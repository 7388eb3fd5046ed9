"""How a safe error shows what a participant gave: a name cut to a bounded length, and every
safe error one line of bounded length, its line breaks, control characters and invisible
characters escaped, so that no text of a participant can lengthen an error, add a line of its
own to what a node prints, or reorder or hide a part of the line a reader sees. A shown name has
its backslashes and quotes escaped too, so that a typed backslash reads as no escape and a quote
in a name never closes the quotes an error puts around it. The package's readers and errors show
texts through these, and so do the views that run without the package (this text is spliced
into them), so every script escapes by this one rule."""
import re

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
# The code points Unicode marks default-ignorable, as (first, last): a text shows nothing of them
# (a combining grapheme joiner, the Hangul fillers, the variation selectors, the tag characters,
# reserved ones among them), so "sho" U+034F "es" would read as "shoes". Most are of the classes
# above; the others (marks and letters) are escaped all the same.
DEFAULT_IGNORABLE_RANGES = (
    (0x00AD, 0x00AD), (0x034F, 0x034F), (0x061C, 0x061C), (0x115F, 0x1160), (0x17B4, 0x17B5),
    (0x180B, 0x180F), (0x200B, 0x200F), (0x202A, 0x202E), (0x2060, 0x206F), (0x3164, 0x3164),
    (0xFE00, 0xFE0F), (0xFEFF, 0xFEFF), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFF8), (0x1BCA0, 0x1BCA3),
    (0x1D173, 0x1D17A), (0xE0000, 0xE0FFF),
)
# The quote an error puts around a shown name.
QUOTE = "'"


def _escape(code):
    named = {0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r"}
    if code in named:
        return named[code]
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"


# The escapes as tables of `str.translate`, built once: what every safe error escapes, and what
# a shown name escapes beside it (its backslashes and quotes).
_ESCAPES = {code: _escape(code) for first, last in ESCAPED_RANGES + DEFAULT_IGNORABLE_RANGES
            for code in range(first, last + 1)}
_SHOWN_ESCAPES = {**_ESCAPES, ord("\\"): "\\\\", ord(QUOTE): "\\" + QUOTE}
# One escape as the tables write it: a cut never falls inside one. Read from the line's start,
# so that an escaped backslash is one escape and what follows it none.
_ONE_ESCAPE = re.compile(r"\\(?:x[0-9a-f]{2}|u[0-9a-f]{4}|U[0-9a-f]{8}|[\\'ntr])")
_LONGEST_ESCAPE = 10


def _cut(text: str, most: int) -> str:
    if len(text) <= most:
        return text.translate(_SHOWN_ESCAPES)
    return f"{text[:most].translate(_SHOWN_ESCAPES)}... ({len(text) - most} more characters)"


def shown(name: object) -> str:
    """`name` as an error shows it: cut to MAX_SHOWN_NAME characters, the cut counted, its
    characters of ESCAPED_RANGES and DEFAULT_IGNORABLE_RANGES escaped, and its backslashes and
    quotes, so that a participant's text can neither lengthen an error nor add a line of its
    own to it, nor reorder, hide or forge a part of it."""
    return _cut(name if isinstance(name, str) else repr(name), MAX_SHOWN_NAME)


def _between_escapes(text: str, most: int) -> int:
    """The longest length of at most `most` at which `text` may be cut: `most`, or the start of
    the escape that `most` falls inside."""
    for found in _ONE_ESCAPE.finditer(text, 0, most + _LONGEST_ESCAPE - 1):
        if found.start() >= most:
            break
        if found.end() > most:
            return found.start()
    return most


def one_line(message: object) -> str:
    """The safe error `message` as it may be shown: one line of at most MAX_SAFE_ERROR
    characters (and the count of those cut), its characters of ESCAPED_RANGES and
    DEFAULT_IGNORABLE_RANGES escaped, cut only between escapes (those it writes and those of
    the names `shown` put into it). Its backslashes and quotes stay: those of a participant's
    name were escaped where `shown` showed it."""
    text = message if isinstance(message, str) else str(message)
    # What is kept, escaped, then cut where escapes lengthened it, beside room for the count; the
    # characters read past the cut make whole an escape of a shown name that it falls inside.
    most = MAX_SAFE_ERROR - 40
    kept = text[:most + _LONGEST_ESCAPE].translate(_ESCAPES)
    if len(kept) <= most and len(text) <= most:
        return kept
    cut = _between_escapes(kept, most)
    return f"{kept[:cut]}... (cut at {cut} characters)"


class SafeMessage:
    """The safe message of an error, as an attribute: whatever text is set, `one_line` of it is
    kept, so the line a node's guard prints is one line of bounded length."""

    def __set_name__(self, owner, name: str) -> None:
        self.name = "_" + name

    def __get__(self, instance, owner=None):
        return self if instance is None else getattr(instance, self.name)

    def __set__(self, instance, message: str) -> None:
        setattr(instance, self.name, one_line(message))

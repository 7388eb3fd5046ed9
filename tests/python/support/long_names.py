"""A name or id of a megabyte, as a hostile participant gives one, and how a safe error must show
it: cut to the hundred characters of the packages' shortening helper, the cut counted, so that an
error never echoes a request of megabytes. Beside it, the names that would forge or hide a part
of the line that shows them (`FORGING_NAMES`), each with the text an error must show."""

MEGABYTE_NAME = "t" * 1_000_000
SHOWN_CHARACTERS = 100


def shown_cut(name: str) -> str:
    return f"{name[:SHOWN_CHARACTERS]}... ({len(name) - SHOWN_CHARACTERS} more characters)"


def assert_cut_in(message: str, name: str = MEGABYTE_NAME) -> None:
    """The safe error `message` shows `name` cut, and nothing near its length."""
    assert len(message) < 500, f"a safe error of {len(message)} characters"
    assert f"'{shown_cut(name)}'" in message, message[:300]


# A name of 150 tag characters, each shown as an escape of ten: cut to a hundred, it still shows
# as a thousand characters, so two of them in one refusal make a line past the safe error's
# bound, which must cut it between escapes.
TAG_NAME = "\U000e0041" * 150
TAG_NAME_SHOWN = "\\U000e0041" * 100 + "... (50 more characters)"

# {case: (name, how an error shows it between its quotes)}: a quote that would close the quotes
# around the name and forge the fields after it, a typed backslash and n that would read as an
# escaped line break, characters that draw as nothing (a combining grapheme joiner, a Hangul
# filler, a variation selector), and the names of a megabyte and of tag characters.
FORGING_NAMES = {
    "megabyte": (MEGABYTE_NAME, shown_cut(MEGABYTE_NAME)),
    "quote": ("x' and kind 'retarget", "x\\' and kind \\'retarget"),
    "typed-escape": ("a\\nSafe error: forged line", "a\\\\nSafe error: forged line"),
    "invisible": ("sho\u034fes\u3164\ufe0f", "sho\\u034fes\\u3164\\ufe0f"),
    "tags": (TAG_NAME, TAG_NAME_SHOWN),
}
FORGING_CASES = sorted(FORGING_NAMES)


def assert_shown_in(message: str, case: str) -> None:
    """The safe error `message` shows the name of FORGING_NAMES `case` as it must, between its
    quotes, and is far shorter than the safe error's bound allows."""
    assert len(message) < 1_500, f"a safe error of {len(message)} characters"
    assert f"'{FORGING_NAMES[case][1]}'" in message, ascii(message[:300])

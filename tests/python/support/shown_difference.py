"""Reading the two sides of a verification message: each side is the whole rendering when it
is short, or the region around the first difference of the two renderings, after
"(N earlier bytes) ..." when bytes before it are left out and before "... (N more bytes)"
when bytes after it are."""
import re

SIDE = re.compile(r"\A(?:\((\d+) earlier bytes\) \.\.\.)?(.*?)(?:\.\.\. \((\d+) more bytes\))?\Z", re.S)
# The most that the module shows of one side, in bytes, and the bound of a whole message.
SHOWN_WHOLE = 64 * 1024
MESSAGE_LIMIT = 200 * 1024


def shown_sides(message, first_label, second_label):
    """The two sides of `message` (whose text before the first side ends with `first_label`),
    each as (bytes left out before, the text shown, bytes left out after)."""
    assert len(message.encode()) <= MESSAGE_LIMIT, len(message.encode())
    body = message[message.index(first_label) + len(first_label):]
    first, second = body.split(second_label)
    assert first != second
    sides = []
    for side in (first, second):
        before, text, after = SIDE.match(side).groups()
        assert len(text.encode()) <= SHOWN_WHOLE
        sides.append((int(before or 0), text, int(after or 0)))
    return sides

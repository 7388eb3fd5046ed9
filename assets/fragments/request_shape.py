"""A request's bytes with the content of its strings taken out, a piece at a time, so that what
is left is brackets, commas and scalars to count. The package's request reader judges a
request's shape on these, and so do the views that run without the package (this text is
spliced into them), so every reader counts by this one rule."""
import re

# A string once its escapes are taken out: a quote, what is no quote, a quote. A match that
# starts at a quote can only end at the next quote, so the scan never goes back over the text.
_STRING_CONTENT = re.compile(rb'"[^"]*"')
# The bytes of a document judged at a time: what the check holds beyond the document is a few
# pieces of this size (and what the pattern's replacement lists for one), whatever it holds.
SHAPE_PIECE = 1 << 16
_BACKSLASHES = re.compile(rb"\\*")


def shape_pieces(data):
    """The document in pieces of about SHAPE_PIECE bytes, none of which ends inside a run of
    backslashes or before the character that the run's last backslash escapes."""
    start = 0
    while start < len(data):
        end = min(start + SHAPE_PIECE, len(data))
        if data[end - 1] == 0x5C:
            end = min(_BACKSLASHES.match(data, end).end() + 1, len(data))
        yield data[start:end]
        start = end


def without_strings(data):
    r"""(piece, its quotes) of the document, each piece with the content of every string taken
    out (its quotes kept), so that what is left is brackets, commas and scalars. An escape is a
    backslash and the character after it, read left to right, so the escaped backslashes go
    first (`\\`), then the escaped quotes (`\"`); every quote left opens or closes a string,
    and the text between a pair goes, across pieces too. A string left open takes the rest of
    the text with it: the parser refuses it where it opens, having read no more than what was
    counted before it."""
    open_string = False
    for piece in shape_pieces(data):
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
        yield _STRING_CONTENT.sub(b'""', plain), quotes

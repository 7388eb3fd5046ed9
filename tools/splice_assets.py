#!/usr/bin/env python3
"""Pieces of script text written once and spliced into the scripts that carry them.

Many room scripts carry the same lines (the unpacking of the package archive and the guard
that turns a failure of the disk into a safe error; the request reader of the views). Each
such piece is one file under assets/fragments/, and a script names it by a marker line:

    #@splice unpack_package.py

is replaced by the bytes of assets/fragments/unpack_package.py. A fragment holding a line
`#@body` wraps lines of the script's own: the marker then opens a block closed by `#@end`,

    #@splice package_guard.py
            unpack_package()
            import kx_media_dcr as kx
    #@end

and the lines between take the place of the `#@body` line; among them, a marker of a fragment
that wraps nothing is spliced too. Markers stand alone on their line at its start; a fragment
holds no markers but its one `#@body` line. The module embeds every Python script spliced
(tools/embed_assets.py; other assets as they are), and the test suites run the spliced text,
so the bytes a room carries are those of the script as it was written out in full.

    splice_assets.py convert [ASSET_ROOT]
        replaces every copy of a fragment written out in a script by its marker, and checks
        that each converted script splices back to the exact bytes it had; run it again after
        a merge brings in a script that carries a copy
    splice_assets.py check [ASSET_ROOT]
        lists the scripts that carry, outside a splice, lines of a fragment in a row (a copy
        not converted, or an old one); exits 1 where there is any
"""
import os
import sys

FRAGMENTS = "fragments"
# Folders of assets/ that are not room files: package sources (placed into rooms only through
# their archives) and the fragments themselves (only through the scripts that splice them).
NOT_EMBEDDED = ("packages", FRAGMENTS)
# The files that may splice fragments: the Python scripts.
SPLICED = ".py"
MARKER = b"#@splice "
BODY = b"#@body\n"
END = b"#@end\n"
# Lines in a row that a script shares with a fragment before they count as a copy of it: a
# fragment shares fewer with scripts that only resemble it (a limit, a raise of the same text).
# A fragment's first line (a def, the opening of its comment) counts alone.
RUN = 5


class SpliceError(Exception):
    pass


def fragments(root):
    """{name: bytes} of every fragment under `root`/fragments."""
    folder = os.path.join(root, FRAGMENTS)
    found = {}
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else ():
        with open(os.path.join(folder, name), "rb") as source:
            data = source.read()
        lines = data.splitlines(True)
        if not data.endswith(b"\n") or any(line.startswith((MARKER, END)) for line in lines) \
                or lines.count(BODY) > 1 or lines[0] == BODY or lines[-1] == BODY:
            raise SpliceError("fragment %s must end in a line feed and hold no marker but, between two lines "
                              "of its own, one #@body line" % name)
        found[name] = data
    return found


def splice(data, pieces, where="the script"):
    """`data` with every marker replaced by its fragment from `pieces` ({name: bytes}). The lines
    a fragment wraps may splice fragments that wrap nothing."""
    if not any(token.rstrip(b"\n ") in data for token in (MARKER, BODY, END)):
        return data
    out = []
    lines = data.splitlines(True)
    index = 0
    while index < len(lines):
        line = lines[index]
        index += 1
        if line.startswith((END, BODY)):
            raise SpliceError("%s: %r stands outside a splice" % (where, line))
        if not line.startswith(MARKER):
            out.append(line)
            continue
        name, piece = _fragment(line, pieces, where)
        if not _wraps(piece):
            out.append(piece)
            continue
        body = []
        while index < len(lines) and lines[index] != END:
            inner = lines[index]
            if inner.startswith(BODY) or inner.startswith(MARKER) and _wraps(_fragment(inner, pieces, where)[1]):
                raise SpliceError("%s: a splice of %s holds a marker that wraps lines" % (where, name))
            body.append(_fragment(inner, pieces, where)[1] if inner.startswith(MARKER) else inner)
            index += 1
        if index == len(lines):
            raise SpliceError("%s: the splice of %s is not closed by #@end" % (where, name))
        index += 1
        head, tail = _halves(piece)
        out.append(head + b"".join(body) + tail)
    return b"".join(out)


def _fragment(line, pieces, where):
    """(name, bytes) of the fragment a marker line names."""
    name = line[len(MARKER):].rstrip(b"\n").decode("utf-8", "replace")
    if name not in pieces or not line.endswith(b"\n"):
        raise SpliceError("%s: no fragment %r" % (where, name))
    return name, pieces[name]


def _wraps(piece):
    return BODY in piece.splitlines(True)


def _halves(piece):
    """The text of a wrapping fragment before its #@body line and after it."""
    start = piece.index(b"\n" + BODY) + 1
    return piece[:start], piece[start + len(BODY):]


def asset_files(root):
    """Relative paths ('/' separators) of the files under `root` that the module embeds."""
    found = []
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        if relative == ".":
            subfolders[:] = [name for name in subfolders if name not in NOT_EMBEDDED]
        for name in files:
            found.append(os.path.normpath(os.path.join(relative, name)).replace(os.sep, "/"))
    return sorted(found)


def spliced_asset(root, relative, pieces=None):
    """The bytes of asset `relative` as the module embeds them: a script's spliced, any other
    file's (an archive, a requirements text) as they are."""
    with open(os.path.join(root, relative), "rb") as source:
        data = source.read()
    if not relative.endswith(SPLICED):
        return data
    return splice(data, fragments(root) if pieces is None else pieces, relative)


def _starts(data, text):
    """The offsets in `data` where `text` stands at the start of a line."""
    start = data.find(text)
    while start >= 0:
        if start == 0 or data[start - 1:start] == b"\n":
            yield start
        start = data.find(text, start + 1)


def _converted(data, name, piece):
    """`data` with the copies of `piece` written out in it replaced by the marker of `name`."""
    marker = MARKER + name.encode("utf-8") + b"\n"
    if not _wraps(piece):
        out, done = [], 0
        for start in _starts(data, piece):
            if start >= done:
                out += [data[done:start], marker]
                done = start + len(piece)
        return b"".join(out) + data[done:]
    head, tail = _halves(piece)
    out, done = [], 0
    for start in _starts(data, head):
        if start < done:
            continue
        body_start = start + len(head)
        end = next((found for found in _starts(data, tail) if found >= body_start), -1)
        if end < 0 or head in data[body_start:end]:
            continue
        out += [data[done:start], marker, data[body_start:end], END]
        done = end + len(tail)
    return b"".join(out) + data[done:]


def convert(root):
    """Converts every embedded asset of `root`; returns the relative paths it changed."""
    pieces = fragments(root)
    changed = []
    for relative in asset_files(root):
        path = os.path.join(root, relative)
        if not relative.endswith(SPLICED):
            continue
        with open(path, "rb") as source:
            original = source.read()
        data = original
        for name, piece in pieces.items():
            data = _converted(data, name, piece)
        if data == original:
            continue
        if splice(data, pieces, relative) != splice(original, pieces, relative):
            raise SpliceError("%s: the converted text does not splice back to its bytes" % relative)
        with open(path, "wb") as target:
            target.write(data)
        changed.append(relative)
    return changed


def _runs(lines):
    """The runs of RUN consecutive lines of `lines` (blank ones passed over), with the index in
    `lines` of each run's first line."""
    kept = [(index, line) for index, line in enumerate(lines) if line.strip()]
    for start in range(len(kept) - RUN + 1):
        yield kept[start][0], tuple(line for _, line in kept[start:start + RUN])


def stale_copies(root):
    """[(relative path, line number, fragment)] of the first copy of a fragment's text in each
    stretch of an asset between its markers: a fragment's first line, or a run of RUN lines that
    stands in a fragment too. That is a copy that was never converted, or one of an older text
    of the fragment (a mend changes a few lines, and the rest still runs as the fragment does)."""
    pieces = fragments(root)
    known = {}
    for name, piece in pieces.items():
        for part in _halves(piece) if _wraps(piece) else (piece,):
            for _, run in _runs(part.splitlines(True)):
                known.setdefault(run, name)
        known.setdefault(piece.splitlines(True)[0], name)
    found = []
    for relative in asset_files(root):
        if not relative.endswith(SPLICED):
            continue
        with open(os.path.join(root, relative), "rb") as source:
            lines = source.read().splitlines(True)
        # The script's own lines, in the stretches between markers.
        stretch, stretches = [], []
        for number, line in enumerate(lines, 1):
            if line.startswith(MARKER) or line == END:
                stretches.append(stretch)
                stretch = []
            else:
                stretch.append((number, line))
        stretches.append(stretch)
        for stretch in stretches:
            copied = [(number, known[line]) for number, line in stretch if line in known]
            copied += [(stretch[start][0], known[run]) for start, run in _runs([line for _, line in stretch])
                       if run in known]
            found += [(relative, number, name) for number, name in sorted(copied)[:1]]
    return found


def main(argv):
    if len(argv) not in (2, 3) or argv[1] not in ("convert", "check"):
        sys.stderr.write(__doc__)
        return 2
    root = argv[2] if len(argv) == 3 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets")
    if argv[1] == "convert":
        for relative in convert(root):
            print("converted", relative)
        return 0
    found = stale_copies(root)
    for relative, number, name in found:
        print("%s:%d carries lines of fragment %s outside a splice" % (relative, number, name))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

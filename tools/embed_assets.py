#!/usr/bin/env python3
"""Turns files under assets/ into C++ sources for the module.

    embed_assets.py one  ASSET_ROOT RELATIVE_PATH INDEX OUT.cc
        writes the bytes of one asset as a string literal named pvl_asset_INDEX, and
        their count as pvl_asset_size_INDEX
    embed_assets.py index LIST_FILE OUT.cc
        writes the sorted table of names; LIST_FILE holds one relative path per line,
        and line i (0-based) is the asset embedded as pvl_asset_i
    embed_assets.py spliced ASSET_ROOT LIST_FILE OUT_DIR
        writes below OUT_DIR, under its relative path, the embedded text of every listed
        asset that splices fragments (what the native tests compare the module's bytes with)

The bytes are copied as they are, but for the fragments a script splices (see
splice_assets.py): no asset is ever templated with values.
"""
import os
import sys

from splice_assets import spliced_asset

CHUNK = 96


def literal_lines(data):
    """Yields C++ string literal lines that together spell `data` exactly."""
    for start in range(0, len(data), CHUNK):
        parts = []
        for b in data[start:start + CHUNK]:
            if 0x20 <= b < 0x7F and b not in (0x22, 0x5C, 0x3F):
                parts.append(chr(b))
            else:
                parts.append("\\%03o" % b)
        yield '"' + "".join(parts) + '"'


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, "r", encoding="ascii") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


def embed_one(root, rel, index, out):
    data = spliced_asset(root, rel)
    body = "\n".join(literal_lines(data)) or '""'
    # No header: the bytes and their count are plain constants (the index makes the string
    # views), so that each of the many asset sources compiles in a fraction of the time a
    # standard header alone would take.
    text = (
        "// Generated from assets/%s; do not edit.\n"
        "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n"
        "%s"
        "const char pvl_asset_%d[] =\n%s;\n"
        "const decltype(sizeof 0) pvl_asset_size_%d = sizeof(pvl_asset_%d) - 1;\n"
    ) % (rel.replace("\\", "/"), declarations(index), index, body, index, index)
    write_if_changed(out, text)


def declarations(index):
    """The declarations of asset `index`'s bytes and count, which give them external linkage."""
    return ("extern const char pvl_asset_%d[];\n"
            "extern const decltype(sizeof 0) pvl_asset_size_%d;\n") % (index, index)


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def embed_index(list_file, out):
    with open(list_file, "r", encoding="utf-8") as f:
        names = [line.rstrip("\n") for line in f if line.strip()]
    order = sorted(range(len(names)), key=lambda i: names[i].encode("utf-8"))
    lines = ["// Generated list of embedded assets; do not edit.",
             '#include "common/assets.h"', ""]
    for i in range(len(names)):
        lines.append(declarations(i).rstrip("\n"))
    lines += ["", "namespace pvl::assets {", "namespace {", "const Asset kIndex[] = {"]
    for i in order:
        lines.append("    {%s, std::string_view(pvl_asset_%d, pvl_asset_size_%d)}," % (cpp_string(names[i]), i, i))
    if not names:
        lines.append("    {\"\", \"\"},")
    lines += ["};", "}  // namespace", "",
              "std::span<const Asset> generated_index() {",
              "  return std::span<const Asset>(kIndex, %d);" % len(names), "}", "",
              "}  // namespace pvl::assets", ""]
    write_if_changed(out, "\n".join(lines))


def write_spliced(root, list_file, out_dir):
    with open(list_file, "r", encoding="utf-8") as f:
        names = [line.rstrip("\n") for line in f if line.strip()]
    for rel in names:
        data = spliced_asset(root, rel)
        with open(os.path.join(root, rel), "rb") as source:
            if source.read() == data:
                continue
        path = os.path.join(out_dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)


def main(argv):
    if len(argv) == 6 and argv[1] == "one":
        embed_one(argv[2], argv[3], int(argv[4]), argv[5])
    elif len(argv) == 4 and argv[1] == "index":
        embed_index(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "spliced":
        write_spliced(argv[2], argv[3], argv[4])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

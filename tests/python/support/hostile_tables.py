"""Tables and reaches the lineages once read differently, and the one reading each must have in
every lineage's reader (the SQLite lineages' CSV reader and the check the Spark lineages run
before the engine reads the file; the lookalike views and the lookalike package's offer):

- byte-order marks: one before the table is its encoding mark, taken off; a second one before
  the first row, or one at the start of a later row, is data that draws as nothing (Spark took
  off two, the SQLite lineages kept the second in the id), so the row is refused;
- an empty segment, bare or quoted as `""` (Spark read it as missing, the SQLite lineages as a
  segment named ""), is refused;
- a reach is compared as written: one that reads as a whole float but is written as none
  (`INEXACT_REACHES`) is no whole reach; one written as a whole number in any form is one."""

MARK = b"\xef\xbb\xbf"
BOM_AT = "The table '{table}' has a row that starts with a byte-order mark at line {line}"


def marked(lines, case: str) -> bytes:
    """The table of `lines` (texts without line ends) as a file, with the byte-order marks of the
    case of MARK_CASES."""
    data = [line.encode() + b"\n" for line in lines]
    if case == "one mark":
        return MARK + b"".join(data)
    if case == "two marks":
        return MARK + MARK + b"".join(data)
    return MARK + data[0] + MARK + b"".join(data[1:])


# {case: the line of the refusal (its text is BOM_AT), or None where the table is read whole}
MARK_CASES = {"one mark": None, "two marks": 1, "a mark on a later line": 2}


def mark_refusal(table: str, case: str):
    line = MARK_CASES[case]
    return None if line is None else BOM_AT.format(table=table, line=line)


EMPTY_SEGMENT = "The table 'segments' has an empty segment at line 2"
# {case: a segments table whose second row names no segment}; each is refused with EMPTY_SEGMENT.
EMPTY_SEGMENTS = {
    "empty quoted segment": b'u1,news\nu2,""\n',
    "empty segment": b"u1,news\nu2,\n",
    "empty segment last": b"u1,news\nu2,",
}

# Reaches written as no whole number that read as a whole float, and reaches written as whole
# numbers in other forms, each as its JSON text.
INEXACT_REACHES = ("9.9999999999999999", "100.000000000000001", "1e-400", "-1e-400", "20.000000000000001")
WHOLE_REACHES = ("10", "10.0", "1e1", "1000e-2", "10.000")


def upload_text(document) -> str:
    """`document` as the text of an upload, each reach given as a text of INEXACT_REACHES or
    WHOLE_REACHES written bare, as the number it spells (a float would be written as the
    whole number it reads as)."""
    import json

    text = json.dumps(document)
    for reach in INEXACT_REACHES + WHOLE_REACHES:
        text = text.replace(f'"reach": "{reach}"', f'"reach": {reach}')
    return text

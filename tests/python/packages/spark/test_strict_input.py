"""The strict readers every lineage reads participants' tables and requests with: a malformed
table or request is refused with a safe error naming it and the line, never stored half or
repaired, and the limits of work are refused before any work. The module is taken from each
lineage's shipped archive."""
import importlib
import os

import pytest

from sandbox import ARCHIVES, imported_package  # noqa: I100 (puts the shared support on the path)
from hostile_tables import LONG_LINES, TABLES

from hostile_tables import EMPTY_SEGMENT, EMPTY_SEGMENTS, MARK_CASES, mark_refusal, marked  # noqa: E402 (after sandbox)
from hostile_tables import line_count_cases  # noqa: E402
from hostile_embeddings import FIRST_LINES, with_first_line  # noqa: E402

ARCHIVE_OF = {
    "media_insights_v3": ARCHIVES / "media_insights" / "kx_media_dcr_v3.tar.gz",
    "media_insights_v5": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz",
    "ab_v7": ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz",
    "lookalike_compute_v3": ARCHIVES / "lookalike_media" / "kx_media_dcr-compute-v3.tar.gz",
}


@pytest.fixture(params=sorted(ARCHIVE_OF))
def strict(request, tmp_path):
    with imported_package(ARCHIVE_OF[request.param], tmp_path / "pkg"):
        yield importlib.import_module("kx_media_dcr.strict_input")


@pytest.mark.parametrize("content, expected", TABLES + [
    (b"\xef\xbb\xbf\n\nu1,m1\n", [["u1", "m1"]]),
    (b"\n\nu1,m1\nu2,m2,x\n", "The table 'matching' has 3 values at line 4, expected 2"),
    (b"\nuser_id,matching_id\nu1,m1\n", "The table 'matching' starts with a header line; it must hold data rows only"),
    (b"", []),
] + LONG_LINES, ids=range(len(TABLES) + 4 + len(LONG_LINES)))
def test_a_table_is_read_whole_or_refused_with_its_line(strict, tmp_path, content, expected):
    """The rows read, or the error; the check that engines run before reading the table
    themselves (`check_table`) counts the same rows or refuses with the same error."""
    path = tmp_path / "matching.csv"
    path.write_bytes(content)
    arguments = (str(path), "matching", 2)
    read = lambda: list(strict.table_rows(*arguments, header=["user_id", "matching_id"]))
    check = lambda: strict.check_table(*arguments, header=["user_id", "matching_id"])
    if isinstance(expected, list):
        assert read() == expected
        assert check() == len(expected)
        return
    for call in (read, check):
        with pytest.raises(Exception) as raised:
            call()
        assert raised.value.safe_str() == expected


@pytest.mark.parametrize("piece", [1, 5, 12, 64])
def test_the_bulk_check_of_a_plain_table_agrees_with_the_reader_across_its_pieces(strict, tmp_path, piece):
    """A table without quotes is counted in bulk, a piece of whole lines at a time; wherever a
    piece ends, a fault after it is found and named as the reader names it."""
    rules = importlib.import_module("kx_media_dcr.table_rules")
    rules.PIECE_BYTES = piece
    rows = b"".join(b"u%d,m%d\n" % (i, i) for i in range(40))
    for content, expected in [
        (rows, 40), (b"\xef\xbb\xbf" + rows + b"\n\nu,m", 41),
        (rows + b"u40,m40,x\n" + rows, "The table 'matching' has 3 values at line 41, expected 2"),
        (rows + b"u40\n", "The table 'matching' has 1 value at line 41, expected 2"),
        (rows + b"u\xc3\xa9,m\nu\xc3,m\n", "The table 'matching' is not UTF-8 text at line 42"),
        (b"\n\nuser_id,matching_id\n" + rows, "The table 'matching' starts with a header line; it must hold data rows only"),
        (rows + b"u40,m\x00\n", "The table 'matching' holds a NUL character at line 41"),
    ]:
        path = tmp_path / "matching.csv"
        path.write_bytes(content)
        check = lambda: strict.check_table(str(path), "matching", 2, header=["user_id", "matching_id"])
        # The bulk count itself (its pieces checked side by side) counts a well-formed table
        # and leaves every fault to the reader; a piece shorter than a line leaves it all.
        bulk = rules._plain_rows(str(path), 2, ["user_id", "matching_id"])
        if isinstance(expected, int):
            assert bulk == (expected if piece >= 12 else None)
            assert check() == expected
            continue
        assert bulk is None
        with pytest.raises(Exception) as raised:
            check()
        assert raised.value.safe_str() == expected


# (table, file bytes, the safe error or the rows read): byte-order marks in every table, and a
# segments table whose row names no segment (`hostile_tables`), beside the segments and
# demographics values that stay what they are.
SEGMENT_ROWS = [["u1", "news"], ["u2", "sports"]]
READINGS = [("segments", marked(["u1,news", "u2,sports"], case), mark_refusal("segments", case) or SEGMENT_ROWS)
            for case in MARK_CASES] + [
    ("matching", marked(["u1,m1", "u2,m2"], case), mark_refusal("matching", case) or [["u1", "m1"], ["u2", "m2"]])
    for case in MARK_CASES] + [("segments", content, EMPTY_SEGMENT) for content in EMPTY_SEGMENTS.values()] + [
    ("segments", b'u1,news\nu2," "\n', [["u1", "news"], ["u2", " "]]),
    ("segments", b"\xef\xbb\xbf\n\n\xef\xbb\xbfu1,news\n", mark_refusal("segments", "a mark on a later line")[:-1] + "3"),
    # Quoted, the table is read by the CSV reader rather than counted in bulk.
    ("segments", marked(['"u1",news', "u2,sports"], "two marks"), mark_refusal("segments", "two marks")),
    ("matching", b"u1,\nu2,m2\n", [["u1", ""], ["u2", "m2"]]),
]


@pytest.mark.parametrize("table, content, expected", READINGS, ids=range(len(READINGS)))
def test_marks_and_empty_segments_are_read_alike_by_the_reader_and_the_engines_check(strict, tmp_path, table,
                                                                                      content, expected):
    """The reader of the SQLite lineages (`table_rows`) and the check the Spark lineages run before
    the engine reads the file (`check_table`, in bulk where the table is plain, in pieces of any
    size) read every table alike: the rows, or the same refusal naming the row."""
    rules = importlib.import_module("kx_media_dcr.table_rules")
    path = tmp_path / f"{table}.csv"
    path.write_bytes(content)
    read = lambda: list(strict.table_rows(str(path), table, 2, header=["user_id", "x"]))
    check = lambda: strict.check_table(str(path), table, 2, header=["user_id", "x"], line_breaks=False)
    for piece in (1, 64, 1 << 24):
        rules.PIECE_BYTES = piece
        if isinstance(expected, list):
            assert (read(), check()) == (expected, len(expected)), piece
            continue
        for call in (read, check):
            with pytest.raises(Exception) as raised:
                call()
            assert raised.value.safe_str() == expected, piece


LINE_COUNTS = line_count_cases("segments")


@pytest.mark.parametrize("case", sorted(LINE_COUNTS))
def test_a_fault_is_named_at_its_line_however_the_lines_end(strict, tmp_path, case):
    """A CRLF that the reading piece cuts at its CR is one line end, and a table of CR line ends
    is counted by them: the reader of the SQLite lineages and the check before the engines name
    each fault of the shared table at its own line (they named the next one, or line 1)."""
    data, expected = LINE_COUNTS[case]
    path = tmp_path / "segments.csv"
    path.write_bytes(data)
    for call in (lambda: list(strict.table_rows(str(path), "segments", 2, header=["user_id", "segment"])),
                 lambda: strict.check_table(str(path), "segments", 2, header=["user_id", "segment"], line_breaks=False)):
        with pytest.raises(Exception) as raised:
            call()
        assert raised.value.safe_str() == expected


@pytest.mark.parametrize("piece", [1, 2, 3, 7, 1 << 24])
def test_the_line_of_bytes_that_are_no_text_is_counted_across_the_pieces_they_are_read_in(strict, tmp_path,
                                                                                            piece, monkeypatch):
    """The line of the first bytes that are not UTF-8 is counted in pieces of any size, a CRLF
    across two pieces one line end, a lone CR one too."""
    text = importlib.import_module("kx_media_dcr.table_text")
    monkeypatch.setattr(text, "_DECODED_PIECE", piece)
    path = tmp_path / "segments.csv"
    path.write_bytes(b"u1,s\r\nu2,s\ru3,s\n\r\nu4,caf\xc3\xa9\r\nu5,caf\xe9\r\n")
    with pytest.raises(Exception) as raised:
        list(strict.table_rows(str(path), "segments", 2))
    assert raised.value.safe_str() == "The table 'segments' is not UTF-8 text at line 6"


@pytest.mark.parametrize("line", sorted(FIRST_LINES))
def test_a_header_line_of_the_embeddings_is_told_by_one_rule(strict, tmp_path, line):
    """A first line of the embeddings is a header where it names the key columns, or where its id
    is user_id and its values do not all read as numbers, whatever the header the reader is given
    (the SQLite lineages give made-up value names, the Spark lineages the first line's own): the
    reader and the engines' check judge it alike; a row of a user's numbers is read."""
    path = tmp_path / "embeddings.csv"
    path.write_bytes(with_first_line(line))
    first = line.split(",")
    calls = {"reader": lambda: list(strict.table_rows(str(path), "embeddings", 4,
                                                      header=["user_id", "scope", "e0", "e1"])),
             "check": lambda: strict.check_table(str(path), "embeddings", 4, header=["user_id", "scope", *first[2:]],
                                                 line_breaks=False)}
    judged = {}
    for name, call in calls.items():
        try:
            judged[name] = ("read", call())
        except Exception as error:  # noqa: BLE001 (the refusal is the outcome judged)
            judged[name] = ("refused", error.safe_str())
    expected = FIRST_LINES[line]
    if expected is not None:
        assert judged == {"reader": ("refused", expected), "check": ("refused", expected)}
        return
    assert judged["reader"][1][0] == first and judged == {"reader": ("read", judged["reader"][1]), "check": ("read", 3)}


def test_a_value_over_two_lines_is_refused_where_the_engine_reads_one_record_per_line(strict, tmp_path):
    path = tmp_path / "matching.csv"
    path.write_bytes(b'u1,m1\n\nu2,"m\n2"\nu3,m3\n')
    assert strict.check_table(str(path), "matching", 2) == 3
    with pytest.raises(Exception) as raised:
        strict.check_table(str(path), "matching", 2, line_breaks=False)
    assert raised.value.safe_str() == "The table 'matching' has a value holding a line break at line 3"
    path.write_bytes(b"u1,m1\n\nu2,m2\n")
    assert strict.check_table(str(path), "matching", 2, line_breaks=False) == 2


REQUESTS = [
    (b"{", "The request is not valid JSON"),
    (b"\xff{}", "The request is not UTF-8 text"),
    (b"[" * 40 + b"]" * 40, "The request is nested deeper than 32 levels"),
    (b"[" * 100_000 + b"]" * 100_000, "The request is nested deeper than 32 levels"),
    (b'[0,{"a":' * 20 + b"0" + b"}]" * 20, "The request is nested deeper than 32 levels"),
    (b'["' + b"[" * 40 + b'", ' + b"[" * 33 + b"]" * 33 + b"]", "The request is nested deeper than 32 levels"),
    (b"[" + b"0," * 1_000_000 + b"0]", "The request holds more than 1000000 values"),
    (b"[" + b'"",' * 1_000_001 + b'""]', "The request holds more than 1000000 values"),
    (b"[" + b"{}," * 500_000 + b"[]]", "The request holds more than 1000000 values"),
    (b'{"a": NaN, "b": [1, 2}', "The request is not valid JSON"),
]


@pytest.mark.parametrize("content, expected", REQUESTS, ids=range(len(REQUESTS)))
def test_a_malformed_request_is_refused_safely(strict, tmp_path, content, expected):
    path = tmp_path / "request.json"
    path.write_bytes(content)
    with pytest.raises(Exception) as raised:
        strict.read_request(str(path), "The request")
    assert raised.value.safe_str() == expected
    assert strict.read_request(str(tmp_path / "absent.json"), "The request", empty={}) == {}
    path.write_bytes(b"[" * 32 + b"]" * 32)
    assert strict.read_request(str(path), "The request") is not None


@pytest.mark.parametrize("content, expected", [
    # Brackets, commas and quotes inside strings count for nothing.
    (b'{"a": "' + b"[{" * 40 + b'", "b": ["]]]\\"\\\\", [[1]]]}',
     {"a": "[{" * 40, "b": ["]]]\"\\", [[1]]]}),
    (b'["' + b"," * 2_000_000 + b'"]', ["," * 2_000_000]),
    # An array of 999,999 numbers: a million values with the array itself.
    (b"[" + b"0," * 999_998 + b"0]", [0] * 999_999),
], ids=["strings", "commas in a string", "a million values"])
def test_a_request_within_the_limits_is_read_whole(strict, tmp_path, content, expected):
    path = tmp_path / "request.json"
    path.write_bytes(content)
    assert strict.read_request(str(path), "The request") == expected


def test_limits_are_refused_naming_the_limit(strict, tmp_path):
    strict.check_limit(strict.MAX_AUDIENCE_TYPES, strict.MAX_AUDIENCE_TYPES, "audience types", "The upload")
    with pytest.raises(Exception) as raised:
        strict.check_limit(strict.MAX_AUDIENCE_TYPES + 1, strict.MAX_AUDIENCE_TYPES, "audience types", "The upload")
    assert raised.value.safe_str() == "The upload holds 1001 audience types; at most 1000 are allowed"
    # A failing block leaves nothing of what it wrote.
    written = [str(tmp_path / "a.csv"), str(tmp_path / "lists")]
    with pytest.raises(RuntimeError):
        with strict.fail_closed(written):
            (tmp_path / "a.csv").write_text("u1\n")
            (tmp_path / "lists").mkdir()
            (tmp_path / "lists" / "l.csv").write_text("u1\n")
            raise RuntimeError("late failure")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pkg"]


def _io_errors():
    import errno
    import sqlite3

    return [
        (OSError(errno.ENOSPC, "No space left on device"), "no space left on the device"),
        (OSError(errno.EFBIG, "File too large"), "a file size limit was reached"),
        (OSError(errno.EDQUOT, "Disk quota exceeded"), "the disk quota was exceeded"),
        (OSError(errno.EIO, "Input/output error"), "a read or write of the disk failed"),
        (sqlite3.OperationalError("database or disk is full"), "no space left on the device"),
        (sqlite3.OperationalError("disk I/O error"), "a read or write of the disk failed"),
        # The engine's own failure to create a database (as where no inode is left), with its
        # result code, and the same by its text alone.
        (_cannot_open(), CANNOT_OPEN),
        (sqlite3.OperationalError("unable to open database file"), CANNOT_OPEN),
    ]


CANNOT_OPEN = "a database file could not be created or opened"


def _cannot_open():
    import sqlite3
    import tempfile

    try:
        sqlite3.connect(os.path.join(tempfile.mkdtemp(), "gone", "users.db"))
    except sqlite3.Error as error:
        return error
    raise AssertionError("the engine created a database in a missing folder")


@pytest.mark.parametrize("case", range(len(_io_errors())))
def test_an_io_failure_is_refused_saying_what_failed_and_leaves_nothing(strict, tmp_path, case):
    """Raised as it is, wrapped in the engine's uninformative error, or met while handling
    another: the safe error says what failed, and what the block wrote is gone."""
    error, what = _io_errors()[case]
    wrapped = [strict.MediaDcrError.from_sqlite(error)] if not isinstance(error, OSError) else []
    for raised in [error, *wrapped]:
        target = tmp_path / "matched.db"
        with pytest.raises(strict.MediaDcrError) as caught:
            with strict.fail_closed([str(target)]):
                target.write_text("half")
                try:
                    raise raised
                except Exception:
                    raise ValueError("while handling it")
        assert caught.value.safe_str() == f"The computation failed: {what}"
        assert not target.exists()
    # Other failures pass through as they are.
    with pytest.raises(KeyError):
        with strict.fail_closed([]):
            raise KeyError("x")


def test_another_refusal_of_the_system_is_refused_without_its_text_and_leaves_nothing(strict, tmp_path):
    """A file operation the system refuses for another reason (a permission) ends in a safe
    error that names no path; a safe error raised while handling one keeps its own text."""
    import errno

    target = tmp_path / "matched.db"
    with pytest.raises(strict.MediaDcrError) as caught:
        with strict.fail_closed([str(target)]):
            target.write_text("half")
            raise PermissionError(errno.EACCES, "Permission denied", "/secret/users.csv")
    assert caught.value.safe_str() == "The computation failed: a file operation failed"
    assert not target.exists()
    with pytest.raises(strict.MediaDcrError) as caught:
        with strict.fail_closed([]):
            try:
                raise FileNotFoundError(errno.ENOENT, "No such file", "/secret/users.csv")
            except OSError:
                raise strict.MediaDcrError.from_safe("The table 'matching' is missing") from None
    assert caught.value.safe_str() == "The table 'matching' is missing"


def test_a_node_whose_outputs_fail_to_move_into_place_leaves_nothing(strict, tmp_path, monkeypatch):
    """When renaming the second output into place fails (a full disk), the first one, already
    renamed, is removed again."""
    import errno

    output = tmp_path / "output"
    output.mkdir()
    renames, real = [], os.replace

    def replace(source, target):
        renames.append(target)
        if len(renames) == 2:
            raise OSError(errno.ENOSPC, "No space left on device")
        return real(source, target)

    def node(output_dir):
        for name in ("a.csv", "b.csv"):
            with open(os.path.join(output_dir, name), "w") as target:
                target.write("u1\n")

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(strict.MediaDcrError) as caught:
        strict.staged_node(node)(output_dir=str(output))
    assert caught.value.safe_str() == "The computation failed: no space left on the device"
    assert len(renames) == 2 and os.listdir(output) == []


NODE_SCRIPT = """
import os, signal, sys
sys.path[:0] = sys.argv[1:3]
from kx_media_dcr import strict_input

def node(output_dir, db_path, end):
    with open(db_path, "w") as db:
        db.write("scratch")
    with open(os.path.join(output_dir, "users.csv"), "w") as users:
        users.write("u1\\n" * 1000)
        users.flush()
        if end == "kill":
            os.kill(os.getpid(), signal.SIGKILL)
        if end == "fail":
            raise RuntimeError("late failure")
    return "done"

out = sys.argv[3]
print(strict_input.staged_node(node)(output_dir=out, db_path=os.path.join(out, "scratch.db"), end=sys.argv[4]))
"""


@pytest.mark.parametrize("end", ["done", "fail", "kill"])
def test_a_staged_node_shows_its_outputs_only_once_complete(strict, tmp_path, end):
    """A node's outputs appear under their names when it returns; a failure leaves nothing, and
    a kill part-way leaves nothing under an output's name (its partial files stay in the hidden
    staging folder alone, until the node's next run removes them)."""
    import subprocess
    import sys

    from sandbox import STAND_INS

    output = tmp_path / "output"
    output.mkdir()
    done = subprocess.run([sys.executable, "-c", NODE_SCRIPT, str(STAND_INS), str(tmp_path / "pkg"), str(output), end],
                          capture_output=True, text=True)
    names = sorted(os.listdir(output))
    if end == "done":
        assert done.returncode == 0 and done.stdout.strip() == "done"
        assert names == ["scratch.db", "users.csv"]
        assert (output / "users.csv").read_text() == "u1\n" * 1000
    elif end == "fail":
        assert done.returncode == 1 and "late failure" in done.stderr
        assert names == []
    else:
        assert done.returncode == -9
        assert all(name.startswith(".") for name in names) and names
        # The next run of the node removes what the killed one left, and publishes its outputs.
        again = subprocess.run([sys.executable, "-c", NODE_SCRIPT, str(STAND_INS), str(tmp_path / "pkg"), str(output),
                                "done"], capture_output=True, text=True)
        assert again.returncode == 0, again.stderr[-2000:]
        assert sorted(os.listdir(output)) == ["scratch.db", "users.csv"]


TWO_STEPS = """
import os, sys
sys.path[:0] = sys.argv[1:3]
from kx_media_dcr import strict_input

def prepare(output_dir, db_path):
    with open(db_path, "w") as db:
        db.write("prepared")

def compute(output_dir, db_path):
    with open(db_path) as db:
        prepared = db.read()
    with open(os.path.join(output_dir, "result.txt"), "w") as result:
        result.write(prepared)

out = sys.argv[3]
strict_input.staged_node(prepare, prepares=True)(output_dir=out, db_path=os.path.join(out, "db.db"))
print(" ".join(sorted(os.listdir(out))))
if sys.argv[4] == "compute":
    strict_input.staged_node(compute)(output_dir=out, db_path=os.path.join(out, "db.db"))
"""


@pytest.mark.parametrize("end", ["compute", "stop"])
def test_a_node_of_two_steps_publishes_only_after_its_last_step(strict, tmp_path, end):
    """A preparing step publishes nothing (its scratch database waits in the staging folder for
    the next step); the last step publishes its outputs but not the database the steps passed
    on; a node that ends after its preparing step leaves nothing at all."""
    import subprocess
    import sys

    from sandbox import STAND_INS

    output = tmp_path / "output"
    output.mkdir()
    done = subprocess.run([sys.executable, "-c", TWO_STEPS, str(STAND_INS), str(tmp_path / "pkg"), str(output), end],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    between = done.stdout.split()
    assert between and all(name.startswith(".") for name in between)
    if end == "compute":
        assert sorted(os.listdir(output)) == ["result.txt"]
        assert (output / "result.txt").read_text() == "prepared"
    else:
        assert os.listdir(output) == []


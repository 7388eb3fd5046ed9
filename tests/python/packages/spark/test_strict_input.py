"""The strict readers every lineage reads participants' tables and requests with: a malformed
table or request is refused with a safe error naming it and the line, never stored half or
repaired, and the limits of work are refused before any work. The module is taken from each
lineage's shipped archive."""
import importlib

import pytest

from sandbox import ARCHIVES, imported_package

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


TABLES = [
    # (file bytes, the safe error or the rows read)
    (b"u1,m1\nu2,m2\n", [["u1", "m1"], ["u2", "m2"]]),
    (b'u1,m1\r\n\r\n"u,2","m\n2"\n', [["u1", "m1"], ["u,2", "m\n2"]]),
    (b"u1,m1\nu2,m2,x\n", "The table 'matching' has 3 values at line 2, expected 2"),
    (b"u1,m1\nu2\n", "The table 'matching' has 1 value at line 2, expected 2"),
    (b"u1,m1\nu\x002,m2\n", "The table 'matching' holds a NUL character at line 2"),
    (b'u1,m1\n"u2,m2\nu3,m3\n', "The table 'matching' has a malformed quoted value at line 2"),
    (b'u1,m1\n"u2"x,m2\n', "The table 'matching' has a malformed quoted value at line 2"),
    (b"u1,m1\nu\xff2,m2\n", "The table 'matching' is not UTF-8 text at line 2"),
    (b"User_ID , matching_id\nu1,m1\n", "The table 'matching' starts with a header line; it must hold data rows only"),
]


@pytest.mark.parametrize("content, expected", TABLES + [
    (b"\xef\xbb\xbf\n\nu1,m1\n", [["u1", "m1"]]),
    (b"\n\nu1,m1\nu2,m2,x\n", "The table 'matching' has 3 values at line 4, expected 2"),
    (b"\nuser_id,matching_id\nu1,m1\n", "The table 'matching' starts with a header line; it must hold data rows only"),
    (b"", []),
])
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


@pytest.mark.parametrize("piece", [1, 5, 64])
def test_the_bulk_check_of_a_plain_table_agrees_with_the_reader_across_its_pieces(strict, tmp_path, piece):
    """A table without quotes is counted in bulk, a piece of whole lines at a time; wherever a
    piece ends, a fault after it is found and named as the reader names it."""
    strict.PIECE_BYTES = piece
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
        if isinstance(expected, int):
            assert check() == expected
            continue
        with pytest.raises(Exception) as raised:
            check()
        assert raised.value.safe_str() == expected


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
]


@pytest.mark.parametrize("content, expected", REQUESTS)
def test_a_malformed_request_is_refused_safely(strict, tmp_path, content, expected):
    path = tmp_path / "request.json"
    path.write_bytes(content)
    with pytest.raises(Exception) as raised:
        strict.read_request(str(path), "The request")
    assert raised.value.safe_str() == expected
    assert strict.read_request(str(tmp_path / "absent.json"), "The request", empty={}) == {}
    path.write_bytes(b"[" * 32 + b"]" * 32)
    assert strict.read_request(str(path), "The request") is not None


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

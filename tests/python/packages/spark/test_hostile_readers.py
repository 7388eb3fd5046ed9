"""What a hostile participant may send the readers of every lineage, each read from the lineage's
shipped archive: a request whose shape check could take time or memory out of proportion to its
size, a first row of an embeddings table far wider than any embedding, and the smaller faults a
reader must refuse naming them (a value over the field size, a number out of range, a request
over the size limit, a name of megabytes, an id of padding alone). Each ends in a safe error
naming the fault, in time linear in its size and memory within a few times it."""
import importlib
import importlib.util
import os
import subprocess
import sys
import time
import tracemalloc

import pytest

from sandbox import ARCHIVES, STAND_INS, imported_package
# (the support modules are on the path once the sandbox is imported)
from bounded_child import SLACK, START, VALID_TEXT, BoundedChild, allowed  # noqa: E402
from hostile_parquet import DISAGREEING  # noqa: E402
from irregular_files import IRREGULAR, make_irregular, refusal, within_limit  # noqa: E402
from request_texts import (SHAPE_PIECE, expected_outcome, held_reading, parse_calls, piece_end_cases,  # noqa: E402
                           shape_cases, surrogate_cases)

ARCHIVE_OF = {
    "lookalike_compute_v3": ARCHIVES / "lookalike_media" / "kx_media_dcr-compute-v3.tar.gz",
    "media_insights_v3": ARCHIVES / "media_insights" / "kx_media_dcr_v3.tar.gz",
    "media_insights_v5": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz",
    "ab_v7": ARCHIVES / "ab_media" / "kx_media_dcr_v7.tar.gz",
    "data_lab_v13": ARCHIVES / "data_lab" / "kx_media_dcr_v13.tar.gz",
}
# The platform packages a lineage imports, unpacked beside it.
PLATFORM_OF = {"data_lab_v13": ARCHIVES / "data_lab" / "kx_media_dcr_api.tar.gz"}
SQLITE_LINEAGES = ("lookalike_compute_v3", "media_insights_v3")
MiB = 1024 * 1024


@pytest.fixture(scope="module", params=sorted(ARCHIVE_OF))
def lineage(request, tmp_path_factory):
    """(name, package folder, the lineage's strict_input module), imported once for the module."""
    target = tmp_path_factory.mktemp("pkg")
    if request.param in PLATFORM_OF:
        import tarfile

        with tarfile.open(PLATFORM_OF[request.param]) as platform:
            platform.extractall(target, filter="data")
    with imported_package(ARCHIVE_OF[request.param], target):
        yield request.param, target, importlib.import_module("kx_media_dcr.strict_input")


# ---------------------------------------------------------------- requests

# (request bytes, the safe error): each was read as an infinity (which a node could write out),
# or is an integer no float holds (401 digits failed the conversion of a reach to a float, 5,000
# are past the parser's integer digit limit and were "not valid JSON"), refused on its text.
OUT_OF_RANGE = "The request holds a number out of range"
HOSTILE_REQUESTS = [
    (b'{"activated_audiences": [], "extra": 1e400}', OUT_OF_RANGE),
    (b'[{"audience_type": "a", "reach": -1e400}]', OUT_OF_RANGE),
    (b'[{"audience_type": "a", "reach": ' + b"1" * 401 + b"}]", OUT_OF_RANGE),
    (b'[{"audience_type": "a", "reach": -' + b"9" * 401 + b"}]", OUT_OF_RANGE),
    (b'{"reach": ' + b"1" * 5000 + b"}", OUT_OF_RANGE),
    (b'{"reach": ' + b"1" * 5000 + b".5}", OUT_OF_RANGE),
    (b'{"x": [' + str(2 ** 1024).encode() + b"]}", OUT_OF_RANGE),
]


@pytest.mark.parametrize("text, value, kind", [
    ("20", 20, "int"), ("-0", 0, "int"), ("20.0", 20.0, "float"), ("2e1", 20.0, "float"),
    ("1" * 300, int("1" * 300), "int"), (str(int(sys.float_info.max)), int(sys.float_info.max), "int"),
    ("0." + "0" * 5000 + "1", 0.0, "RoundedWhole"), ("9.9999999999999999", 10.0, "RoundedWhole"),
    ("1e-400", 0.0, "RoundedWhole"), ("20.5", 20.5, "float"),
], ids=["whole", "minus nought", "fraction", "exponent", "300 digits", "largest float", "long fraction",
        "whole only as a float", "tiny", "half"])
def test_a_number_in_range_is_read_exactly_where_it_is_whole(lineage, text, value, kind):
    """A whole number stays exact (a field compares it as written), every number a float can hold
    is read, whatever its spelling; one written as no whole number that reads as a whole float
    is that float, marked (`RoundedWhole`) so that a field of whole numbers refuses it."""
    _, _, strict = lineage
    read = strict.parse_request(b'{"reach": ' + text.encode() + b"}", "The request")["reach"]
    assert read == value and type(read).__name__ == kind


# (request, whether it is past the limit of 1,000,000 values): an object member is a key and a
# value, at the limit and one past it.
MEMBERS = 499_999


@pytest.mark.parametrize("content, refused", [
    (b"{" + b",".join(b'"k":0' for _ in range(MEMBERS)) + b"}", False),
    (b"{" + b",".join(b'"k":0' for _ in range(MEMBERS + 1)) + b"}", True),
    (b"[" + b",".join(b'{"k":[0,"v"]}' for _ in range(199_999)) + b"]", False),
    (b"[" + b",".join(b'{"k":[0,"v"]}' for _ in range(200_000)) + b"]", True),
], ids=["members at", "members past", "nested at", "nested past"])
def test_the_values_of_a_request_are_counted_as_documented(lineage, content, refused):
    _, _, strict = lineage
    if not refused:
        assert strict.parse_request(content, "The request") is not None
        return
    with pytest.raises(Exception) as raised:
        strict.parse_request(content, "The request")
    assert raised.value.safe_str() == "The request holds more than 1000000 values"


@pytest.mark.parametrize("content, expected", HOSTILE_REQUESTS, ids=range(len(HOSTILE_REQUESTS)))
def test_a_hostile_request_is_refused_naming_its_fault(lineage, tmp_path, content, expected):
    _, _, strict = lineage
    path = tmp_path / "request.json"
    path.write_bytes(content)
    with pytest.raises(Exception) as raised:
        strict.read_request(str(path), "The request")
    assert raised.value.safe_str() == expected


@pytest.mark.parametrize("content, expected", [
    # A string left open after escaped quotes and backslashes: nothing of it is a bracket.
    (b'["' + b'\\"\\\\' * 1000 + b"[[[", "The request is not valid JSON"),
    # An escaped backslash before a quote: the quote closes the string, the brackets after it count.
    (b'["\\\\"' + b"," + b"[" * 40 + b"]" * 40 + b"]", "The request is nested deeper than 32 levels"),
    # An escaped quote after an escaped backslash: the brackets after it are in the string.
    (b'["\\\\\\"' + b"[" * 40 + b'"]', ['\\"' + "[" * 40]),
], ids=["left open", "escaped backslash", "escaped quote"])
def test_escapes_are_taken_out_as_the_parser_reads_them(lineage, content, expected):
    _, _, strict = lineage
    if isinstance(expected, list):
        assert strict.parse_request(content, "The request") == expected
        return
    with pytest.raises(Exception) as raised:
        strict.parse_request(content, "The request")
    assert raised.value.safe_str() == expected


def test_an_escape_across_the_end_of_a_shapes_piece_is_read_as_the_parser_reads_it(lineage):
    """The shape is judged a piece at a time: a backslash that ends a piece, and a run of three
    across its end, escape the quote after them, so the forty brackets that follow lie in the
    string (one level, read), as the parser reads them."""
    import json

    _, _, strict = lineage
    assert importlib.import_module("kx_media_dcr.request_shape").SHAPE_PIECE == SHAPE_PIECE
    read = {}
    for case, data in piece_end_cases().items():
        try:
            read[case] = strict.parse_request(data, "The request") == json.loads(data)
        except Exception as error:  # noqa: BLE001 (the reader's refusal is the fault shown)
            read[case] = getattr(error, "safe_str", error.__str__)()
    assert read == {case: True for case in piece_end_cases()}


def test_a_text_no_engine_can_take_is_refused_by_every_lineages_reader(lineage, tmp_path):
    """A lone surrogate (a text Python holds and UTF-8 cannot) under any key, or as a key, is
    refused by the reader of every lineage before any field reaches an engine; a surrogate pair
    and an escaped backslash before a surrogate's digits are read."""
    _, _, strict = lineage
    judged = {}
    for case, data in surrogate_cases().items():
        path = tmp_path / "request.json"
        path.write_bytes(data)
        try:
            strict.read_request(str(path), "The request")
            judged[case] = ("read", None)
        except Exception as error:  # noqa: BLE001 (the reader's refusal is the outcome judged)
            judged[case] = ("refused", getattr(error, "safe_str", error.__str__)())
    assert judged == {case: expected_outcome(case, "The request") for case in surrogate_cases()}


def test_a_requests_shape_is_judged_before_it_is_decoded_or_parsed(lineage, monkeypatch):
    """Every request the shared table refuses for its depth or its number of values is refused
    without the parser being called at all (a refusal after parsing reads the same, and only
    costs more); a request of the right shape reaches the parser once."""
    _, _, strict = lineage
    calls = parse_calls(strict.parse_request.__globals__, monkeypatch)
    assert strict.parse_request(b'{"a": [1]}', "The request") == {"a": [1]} and calls == [10]
    refused = {}
    for case, data in shape_cases().items():
        with pytest.raises(Exception) as raised:
            strict.parse_request(data, "The request")
        refused[case] = raised.value.safe_str()
    assert refused == {case: expected_outcome(case, "The request")[1] for case in shape_cases()}
    assert calls == [10]


def test_a_request_over_the_size_limit_is_refused_as_too_large_inside_a_node(lineage, tmp_path):
    """The package's own refusal keeps its message: it is no file size limit of the system."""
    _, _, strict = lineage
    path = tmp_path / "request.json"
    with open(path, "wb") as request:
        request.truncate(16 * MiB + 1)
    output = tmp_path / "out"
    with pytest.raises(Exception) as raised:
        with strict.fail_closed([str(output)]):
            output.write_text("partial")
            strict.read_request(str(path), "The activated audiences file")
    assert raised.value.safe_str() == "The activated audiences file is larger than 16777216 bytes"
    assert not output.exists()


def test_the_shape_of_a_request_at_the_size_limit_is_checked_before_it_is_parsed(lineage):
    """A request just under the size limit of about 5.6 million empty objects is refused on its
    text, within a few times its size in memory: parsing it first would build every object
    (about 25 times its size) before counting them."""
    _, _, strict = lineage
    data = b"[" + b"{}," * ((16 * MiB - 3) // 3) + b"{}]"
    assert len(data) <= 16 * MiB
    message, peak = _refusal_and_peak(strict, data)
    assert message == "The request holds more than 1000000 values"
    assert peak < 5 * len(data), peak / len(data)


def _refusal_and_peak(strict, data: bytes):
    """The safe error of the lineage's reader on `data` and the peak of the memory it took."""
    tracemalloc.start()
    try:
        with pytest.raises(Exception) as raised:
            strict.parse_request(data, "The request")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return raised.value.safe_str(), peak


def test_a_request_nested_too_deep_is_refused_before_it_is_parsed(lineage):
    """The same 5.6 million empty objects one level past the depth limit: refused for its depth
    on its text, within a few times its size in memory, before any of it is built (the parser
    alone would build every object before a depth seen after it refused the document)."""
    _, _, strict = lineage
    depth = strict.MAX_REQUEST_DEPTH
    data = b"[" * depth + b"{}," * ((16 * MiB - 2 * depth - 2) // 3) + b"{}" + b"]" * depth
    assert len(data) <= 16 * MiB
    message, peak = _refusal_and_peak(strict, data)
    assert message == f"The request is nested deeper than {depth} levels"
    assert peak < 5 * len(data), peak / len(data)


# Ordinary requests near the limits: strings of 16 characters, and strings of 2 with one character
# outside the Basic Multilingual Plane (which makes the request's text four bytes a character).
ORDINARY_REQUESTS = {
    "870,000 strings of 16": (870_000, lambda: ("[" + ",".join('"%016d"' % i for i in range(870_000))
                                                + "]").encode()),
    "999,000 strings of 2, one astral": (999_001, lambda: ("[" + ",".join('"%02d"' % (i % 100) for i in range(999_000))
                                                           + ',"\U0001F600"]').encode()),
}


@pytest.mark.parametrize("case", sorted(ORDINARY_REQUESTS))
def test_an_ordinary_request_is_read_within_its_document_and_its_text(lineage, case):
    """Beyond the document it returns and the request's text (which the parser reads), the reader
    holds at most 4 MiB, whatever the strings hold: its shape is judged on its bytes a piece at a
    time. Judged at once, the check held 6.6 times a request of 870,000 strings of 16 characters
    and 25 times one of strings of 2."""
    _, _, strict = lineage
    values, make = ORDINARY_REQUESTS[case]
    document, kept, peak, text = held_reading(strict.parse_request, make())
    assert len(document) == values
    assert peak - kept - text < 4 * MiB, f"{(peak - kept - text) / MiB:.1f} MiB beyond the document and its text"


# The check alone, in a process of its own: the package's readers without the package's engines.
# What parsing a well-formed text of the size costs is written out first, as soon as it is known.
CHECK_HOSTILE_STRING = VALID_TEXT + """
import json, sys, time, types
sys.path[:0] = sys.argv[1:3]
package = types.ModuleType("kx_media_dcr")
package.__path__ = [sys.argv[2] + "/kx_media_dcr"]
sys.modules["kx_media_dcr"] = package
from kx_media_dcr import strict_input
size = int(sys.argv[3])
data = b'"' + b'\\\\"' * (size // 2 - 1)
# The best of three runs: a busy machine only ever adds time to a run.
def best(call, data):
    timings, message = [], "no error"
    for _ in range(3):
        start = time.perf_counter()
        try:
            call(data)
        except Exception as error:
            message = error.safe_str()
        timings.append(time.perf_counter() - start)
    return message, min(timings)
print(best(json.loads, valid_text(size))[1], flush=True)
message, check = best(lambda text: strict_input.parse_request(text, "The request"), data)
print(message)
print(check, flush=True)
"""


def test_a_hostile_string_at_the_size_limit_is_checked_in_linear_time(lineage):
    """An unterminated string of escaped quotes: a pattern that backtracks scans on from every
    quote (200 KB took minutes, 16 MiB days); the check takes one pass. Run in a process of its
    own, given the time its bound allows beside parsing a text of the size (measured there
    first) and killed once that is past, so that a check that goes back over the text fails in
    seconds."""
    _, target, _ = lineage
    timings = {}
    for size in (4 * MiB, 16 * MiB):
        with BoundedChild([sys.executable, "-c", CHECK_HOSTILE_STRING, str(STAND_INS), str(target), str(size)]) as child:
            parse = child.line(START)
            assert parse is not None, child.failure()
            message, seconds = child.line(allowed(float(parse))), child.line(SLACK)
            if seconds is None:
                pytest.fail(f"the check of a hostile string of {size} bytes took more than "
                            f"{allowed(float(parse)):.2f} s ({float(parse):.3f} s to parse a text of the size)")
        assert message == "The request is not valid JSON"
        timings[size] = float(seconds)
    assert timings[16 * MiB] < 30
    # Linear: four times the size takes about four times as long (far from sixteen).
    assert timings[16 * MiB] < 10 * max(timings[4 * MiB], 0.05)


# ---------------------------------------------------------------- the cores of a process

# The core count of a lineage's strict input module in a process of its own, pinned to one core
# of those it may run on, then with no affinity call at all (as where the platform has none).
CHECK_CORES = """
import os, sys, types
sys.path[:0] = sys.argv[1:3]
package = types.ModuleType("kx_media_dcr")
package.__path__ = [sys.argv[2] + "/kx_media_dcr"]
sys.modules["kx_media_dcr"] = package
from kx_media_dcr import strict_input
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
pinned = strict_input.cpu_count()
del os.sched_getaffinity
print(pinned, strict_input.cpu_count(), os.cpu_count())
"""
# The modules of each lineage that size their work by the cores, which must take the count of
# the strict input module (one rule, no copy of their own).
CORE_USERS = {"media_insights_v5": ("utils", "score_users"), "ab_v7": ("utils", "score_users"),
              "data_lab_v13": ("utils", "score_users")}


def test_the_core_count_is_of_the_cores_the_process_may_run_on(lineage):
    """A process pinned to one core counts one core, however many the machine has: the
    container's share of the machine, not the machine (a count of the machine's cores started a
    thread or a model fit per core the process cannot use). Each lineage's users of the count
    take that one function."""
    if not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs a process that may run on two cores or more")
    name, target, strict = lineage
    result = subprocess.run([sys.executable, "-c", CHECK_CORES, str(STAND_INS), str(target)], capture_output=True,
                            text=True, timeout=60)
    pinned, unpinned, machine = map(int, result.stdout.split())
    assert (pinned, unpinned) == (1, machine), result.stderr[-2000:]
    for module in CORE_USERS.get(name, ()):
        assert importlib.import_module(f"kx_media_dcr.{module}").cpu_count is strict.cpu_count, module


# ---------------------------------------------------------------- Parquet tables

def test_the_row_bound_of_a_parquet_table_is_read_from_its_footer(lineage, tmp_path):
    """A file of 10^8 identical rows (a few hundred kilobytes) is refused from its footer alone,
    in well under a second, by every lineage's check."""
    from hostile_parquet import expected_error, write_hostile_parquet

    _, _, strict = lineage
    path = write_hostile_parquet("rows-past-the-bound", tmp_path / "dataset.parquet", ("matching_id", "audience_type"))
    timings = []
    for _ in range(3):
        start = time.perf_counter()
        with pytest.raises(Exception) as raised:
            strict.check_parquet(str(path), "audiences", ["matching_id", "audience_type"])
        timings.append(time.perf_counter() - start)
    assert raised.value.safe_str() == expected_error("rows-past-the-bound", "audiences", ("matching_id", "audience_type"))
    assert min(timings) < 0.25, timings


@pytest.mark.parametrize("dictionary", [False, True], ids=["footer", "values as read"])
def test_the_bytes_of_a_parquet_table_are_bounded_from_its_footer_then_as_read(lineage, tmp_path, monkeypatch,
                                                                                dictionary):
    """The footer's uncompressed size is checked first; a dictionary of one long value repeated
    takes a few bytes there, and its values are counted as they are read."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    _, _, strict = lineage
    monkeypatch.setattr(importlib.import_module("kx_media_dcr.parquet_check"), "MAX_PARQUET_BYTES", 20_000)
    path = tmp_path / "dataset.parquet"
    types = pa.array(["t" * 1_000] * 100)
    pq.write_table(pa.table({"matching_id": [f"m{i}" for i in range(100)],
                             "audience_type": types.dictionary_encode() if dictionary else types}), path,
                   use_dictionary=dictionary)
    footer = pq.read_metadata(path).row_group(0).total_byte_size
    assert (footer < 20_000) is dictionary, footer
    with pytest.raises(Exception) as raised:
        strict.check_parquet(str(path), "audiences", ["matching_id", "audience_type"])
    assert raised.value.safe_str() == "The audiences dataset holds more than 20000 bytes of values; at most 20000 are allowed"


def test_a_well_formed_parquet_table_is_accepted_as_written(lineage, tmp_path):
    """Integer ids (read as their digits), a dictionary of texts, texts written as Arrow string
    views and large strings, a column of nothing but missing values and columns the node does
    not read (a nested one among them), in a folder of part files as an engine writes them, of
    pages of both formats: accepted, its rows counted, every column read through too."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    _, _, strict = lineage
    folder = tmp_path / "audiences.parquet"
    folder.mkdir()
    for part in range(2):
        pq.write_table(pa.table({"matching_id": pa.array([1, 2, 3], pa.int64()),
                                 "audience_type": pa.array(["shoes", "hats", "shoes"]).dictionary_encode(),
                                 "viewed": pa.array(["a", "b", "c"], pa.string_view()),
                                 "large": pa.array(["a", "b", None], pa.large_string()),
                                 "note": pa.nulls(3), "extra": [[1], [2, 3], []]}), folder / f"part-{part}.parquet",
                       data_page_version="2.0" if part else "1.0")
    (folder / "_SUCCESS").write_bytes(b"")
    (folder / ".part-0.parquet.crc").write_bytes(b"\0\1")
    # A part file of no row (its columns' chunks a dictionary page alone).
    pq.write_table(pa.table({"matching_id": pa.array([], pa.int64()), "audience_type": pa.array([], pa.string()),
                             "viewed": pa.array([], pa.string_view()), "large": pa.array([], pa.large_string()),
                             "note": pa.nulls(0), "extra": pa.array([], pa.list_(pa.int64()))}),
                   folder / "part-2.parquet")
    for every_column in (False, True):
        assert strict.check_parquet(str(folder), "audiences", ["matching_id", "audience_type", "viewed", "large"],
                                    optional=["note"], every_column=every_column) == 6


# The cases of `hostile_parquet` whose fault is in the file's structure (its footer against its
# pages, its row groups, pages and dictionaries, its part files' schemas against each other): each
# lineage's check refuses them before reading a value, whatever columns it is asked for.
STRUCTURE_CASES = ("footer-understates-rows", "footer-overstates-rows", "one-row-groups", "dictionary-past-the-bound",
                   "pages-past-the-bound", "rows-past-the-bound-in-two-files", "column-name-not-utf8",
                   *sorted(DISAGREEING))


@pytest.mark.parametrize("case", STRUCTURE_CASES)
def test_the_structure_of_a_parquet_table_is_checked_from_its_pages(lineage, tmp_path, case):
    from hostile_parquet import expected_error, write_hostile_parquet

    _, _, strict = lineage
    path = write_hostile_parquet(case, tmp_path / "dataset.parquet", ("matching_id", "audience_type"))
    for columns in ([], ["matching_id"]):
        with pytest.raises(Exception) as raised:
            strict.check_parquet(str(path), "audiences", columns)
        assert raised.value.safe_str() == expected_error(case, "audiences", ("matching_id", "audience_type"))


def test_the_rows_of_a_nested_column_are_counted_as_read(lineage, tmp_path):
    """Pages of the first format state a nested column's values, not its rows: a file of such a
    column alone whose footer states 5 rows for the 3 it holds passes the pages' count, and is
    refused where every column is read through (the digest of a whole dataset)."""
    import pyarrow as pa
    import pyarrow.parquet as pq
    from hostile_parquet import footer_field, rewritten_footer

    _, _, strict = lineage
    path = tmp_path / "dataset.parquet"
    pq.write_table(pa.table({"x": [[1], [2, 3], []]}), path, data_page_version="1.0")

    def five_rows(footer):
        footer_field(footer, 3)[2] = 5
        footer_field(footer_field(footer, 4)[2][2][0], 3)[2] = 5
    path.write_bytes(rewritten_footer(path.read_bytes(), five_rows))
    assert strict.check_parquet(str(path), "users", []) == 5
    with pytest.raises(Exception) as raised:
        strict.check_parquet(str(path), "users", [], every_column=True)
    assert raised.value.safe_str() == "The users dataset holds 3 rows where its footer states 5"


def test_a_parquet_file_damaged_anywhere_is_refused_or_admitted_never_a_crash(lineage, tmp_path):
    """Seeded damage of one to four bytes anywhere in small files of both page formats, plain and
    dictionary pages, many small row groups and pages and a nested column: each ends in the
    check's safe error or is admitted, never in another exception or the end of the process
    (the engine's objects of a column chunk's footer abort it on some damage, and a column name
    that is not UTF-8 failed the engine's footer read with a UnicodeDecodeError)."""
    import random

    import pyarrow as pa
    import pyarrow.parquet as pq

    _, _, strict = lineage
    table = pa.table({"matching_id": [f"m{n}" for n in range(20)], "audience_type": ["a", None, "c", "d"] * 5,
                      "x": [[1, 2]] * 20})
    seeds = []
    for number, options in enumerate([{}, {"data_page_version": "2.0"}, {"use_dictionary": False, "compression": "none"},
                                      {"row_group_size": 3, "data_page_size": 10, "write_batch_size": 2}]):
        pq.write_table(table, tmp_path / f"seed{number}.parquet", **options)
        seeds.append((tmp_path / f"seed{number}.parquet").read_bytes())
    draw, path, outcomes = random.Random(109), tmp_path / "damaged.parquet", set()
    for _ in range(300):
        data = bytearray(draw.choice(seeds))
        for _ in range(draw.randint(1, 4)):
            data[draw.randrange(len(data))] = draw.randrange(256)
        path.write_bytes(bytes(data))
        try:
            strict.check_parquet(str(path), "audiences", ["matching_id", "audience_type"],
                                 every_column=draw.random() < 0.5)
            outcomes.add("admitted")
        except Exception as error:
            assert type(error).__name__ == "MediaDcrError", repr(error)
            outcomes.add(error.safe_str().split(" at row")[0])
    assert {"admitted", "The audiences dataset cannot be read as a Parquet file"} <= outcomes


def test_the_bytes_of_a_page_are_bounded_before_it_is_read(lineage, tmp_path, monkeypatch):
    """A page that would take more bytes once uncompressed than a page may is refused from its
    header: the bound set below the file's one page of 100 values of 1,000 characters."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    _, _, strict = lineage
    monkeypatch.setattr(importlib.import_module("kx_media_dcr.parquet_check"), "MAX_PARQUET_PAGE_BYTES", 50_000)
    path = tmp_path / "dataset.parquet"
    pq.write_table(pa.table({"matching_id": ["m"] * 100, "audience_type": ["t" * 1_000] * 100}), path,
                   use_dictionary=False, compression="zstd")
    with pytest.raises(Exception) as raised:
        strict.check_parquet(str(path), "audiences", [])
    assert raised.value.safe_str().startswith("The audiences dataset has a page of 10")
    assert raised.value.safe_str().endswith(" bytes; at most 50000 are allowed")


LINK_REFUSAL = "{where} holds a symbolic link; an upload is read from its own files only"


def test_the_part_files_and_the_footer_are_bounded_at_their_limits(lineage, tmp_path):
    """1,000 part files (999 of no row group) and a footer of 16 MiB are read; one part file or
    one byte of footer more is refused before any footer is read, and 20,000 part files in well
    under a second."""
    from hostile_parquet import MAX_FOOTER_BYTES, MAX_PART_FILES, write_footer_of, write_part_files

    _, _, strict = lineage
    assert (strict.MAX_PARQUET_FILES, strict.MAX_PARQUET_FOOTER_BYTES) == (MAX_PART_FILES, MAX_FOOTER_BYTES)
    columns = ["matching_id", "audience_type"]
    uploads = [(write_part_files(tmp_path / "at-files", columns, MAX_PART_FILES), 3),
               (write_part_files(tmp_path / "past-files", columns, MAX_PART_FILES + 1),
                "The audiences dataset holds 1001 part files; at most 1000 are allowed"),
               (write_footer_of(tmp_path / "at-footer.parquet", columns, MAX_FOOTER_BYTES), 3),
               (write_footer_of(tmp_path / "past-footer.parquet", columns, MAX_FOOTER_BYTES + 1),
                "The audiences dataset has a footer of 16777217 bytes; at most 16777216 are allowed")]
    for path, expected in uploads:
        try:
            outcome = strict.check_parquet(str(path), "audiences", columns)
        except strict.MediaDcrError as error:
            outcome = error.safe_str()
        assert outcome == expected, path.name
    many = write_part_files(tmp_path / "many", columns, 20_001)
    start = time.perf_counter()
    with pytest.raises(strict.MediaDcrError) as raised:
        strict.check_parquet(str(many), "audiences", columns)
    assert time.perf_counter() - start < 0.5
    assert raised.value.safe_str() == "The audiences dataset holds 20001 part files; at most 1000 are allowed"


def test_a_link_in_an_upload_is_refused_by_every_reader_of_every_format(lineage, tmp_path):
    """A CSV table, an embeddings table or a Parquet upload that is a symbolic link to a sound
    file outside the upload, or a folder of part files holding a link (as a part file, a hidden
    file or a folder), is refused by each reader of the lineage, which reads the same file given
    as itself."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    name, _, strict = lineage
    outside, upload = tmp_path / "outside", tmp_path / "upload"
    outside.mkdir()
    upload.mkdir()
    (outside / "audiences.csv").write_text("m1,shoes\nm2,hats\n")
    (outside / "embeddings.csv").write_text("u1,web,0.5,0.25\n")
    pq.write_table(pa.table({"matching_id": ["m1"], "audience_type": ["shoes"]}), outside / "part.parquet")
    readers = {
        "audiences.csv": (lambda path: strict.check_table(path, "audiences", 2), 2, "The table 'audiences'"),
        "embeddings.csv": (lambda path: _embedding_width(name, path), 2, "The table 'embeddings'"),
        "part.parquet": (lambda path: strict.check_parquet(path, "audiences", ["matching_id"]), 1,
                         "The audiences dataset"),
    }
    rows = lambda path: list(strict.table_rows(path, "audiences", 2))  # noqa: E731
    readers["rows"] = (rows, [["m1", "shoes"], ["m2", "hats"]], "The table 'audiences'")
    links = {"rows": "audiences.csv"}
    for reader, (read, expected, where) in readers.items():
        target = outside / links.get(reader, reader)
        assert read(str(target)) == expected, reader
        (upload / reader).symlink_to(target)
        with pytest.raises(strict.MediaDcrError) as raised:
            read(str(upload / reader))
        assert raised.value.safe_str() == LINK_REFUSAL.format(where=where), reader
    for entry, link_to in (("part-1.parquet", outside / "part.parquet"), (".part-1.parquet.crc", outside / "part.parquet"),
                           ("nested", outside)):
        folder = tmp_path / f"folder-{entry}"
        folder.mkdir()
        pq.write_table(pa.table({"matching_id": ["m2"], "audience_type": ["hats"]}), folder / "part-0.parquet")
        assert strict.check_parquet(str(folder), "audiences", ["matching_id"]) == 1
        (folder / entry).symlink_to(link_to)
        with pytest.raises(strict.MediaDcrError) as raised:
            strict.check_parquet(str(folder), "audiences", ["matching_id"])
        assert raised.value.safe_str() == LINK_REFUSAL.format(where="The audiences dataset"), entry


@pytest.mark.parametrize("case", sorted(IRREGULAR))
def test_an_upload_that_is_no_regular_file_is_refused_by_every_reader(lineage, tmp_path, case):
    """A named pipe, a socket or a folder where a file belongs (a CSV table, the embeddings
    table, a Parquet file, a part file of a Parquet folder, a request, an optional upload) is
    refused by each reader of the lineage in one safe line naming the upload and what it is,
    before a byte is read and without waiting on the pipe; an optional upload that is not there
    or empty stays one not published."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    name, _, strict = lineage
    readers = {
        "rows": (lambda path: list(strict.table_rows(path, "audiences", 2)), "The table 'audiences'"),
        "table": (lambda path: strict.check_table(path, "audiences", 2), "The table 'audiences'"),
        "embeddings": (lambda path: _embedding_width(name, path), "The table 'embeddings'"),
        "parquet": (lambda path: strict.check_parquet(path, "audiences", ["matching_id"]), "The audiences dataset"),
        "request": (lambda path: strict.read_request(path, "The request"), "The request"),
    }
    if case == "folder":
        # A folder is a Parquet upload's form (of part files; one of no Parquet is unreadable).
        del readers["parquet"]
    for reader, (read, where) in readers.items():
        path = make_irregular(case, tmp_path / reader)
        with within_limit(), pytest.raises(strict.MediaDcrError) as raised:
            read(str(path))
        assert raised.value.safe_str() == refusal(where, case), reader
    folder = tmp_path / "parts"
    folder.mkdir()
    pq.write_table(pa.table({"matching_id": ["m1"], "audience_type": ["shoes"]}), folder / "part-0.parquet")
    make_irregular(case, folder / "part-1.parquet")
    with within_limit(), pytest.raises(strict.MediaDcrError) as raised:
        strict.check_parquet(str(folder), "audiences", ["matching_id"])
    assert raised.value.safe_str() == refusal("A part file of the audiences dataset", case)
    (tmp_path / "empty").write_bytes(b"")
    assert [strict.published_file(str(tmp_path / path), "The table 'segments'") for path in ("absent", "empty")] == [
        False, False]
    with within_limit(), pytest.raises(strict.IrregularFile) as raised:
        strict.published_file(str(tmp_path / "request"), "The table 'segments'")
    assert str(raised.value) == refusal("The table 'segments'", case)
    assert strict.read_request(str(tmp_path / "absent"), "The request", empty="none") == "none"


# ---------------------------------------------------------------- the first row of the embeddings

def _embedding_width(name: str, path: str) -> int:
    """The width the lineage's ingestion takes from the table's first row, refused past the
    maximum as the ingestion refuses it."""
    strict = importlib.import_module("kx_media_dcr.strict_input")
    if name in SQLITE_LINEAGES:
        count = importlib.import_module("kx_media_dcr.helper").determine_num_embeddings(path)
    else:
        count = len(importlib.import_module("kx_media_dcr.ingest").first_row(path)) - 2
    strict.check_embedding_width(count)
    return count


COMMA_AT_THE_END = "The table 'embeddings' has a row ending in a comma at line {line}; its first row sets the number of values"
FIRST_ROWS = [
    # A blank line before the first row is skipped, as the table's strict read skips it.
    (b"\n\nu1,web,0.5,0.25\nu2,web,0.1,0.2\n", 2),
    (b"\r\nu1,web,0.5,0.25,1\n", 3),
    # Lone CR line ends are line ends, as the CSV reader splits them, however long the table.
    (b"\r\ru1,web,0.5,0.25\ru2,web,0.1,0.2\r", 2),
    (b"u1,web,0.5,0.25\r" * 5_000, 2),
    (b'u1,"web\rapp",0.5\r\nu2,web,0.1\r\n', 1),
    # A first value over the CSV reader's field size, plain or quoted, is refused naming it.
    (b"u1,web," + b"1" * 140_000 + b",0.5\n", "The table 'embeddings' has a value longer than 131072 characters at line 1"),
    (b'\nu1,web,"' + b"1" * 140_000 + b'"\n', "The table 'embeddings' has a value longer than 131072 characters at line 2"),
    # A first row that ends in a comma is the fault, not the rows of one value fewer after it.
    (b"u1,web,0.5,0.25,\nu2,web,0.1,0.2\n", COMMA_AT_THE_END.format(line=1)),
    (b"\r\nu1,web,0.5,\r\nu2,web,0.1\r\n", COMMA_AT_THE_END.format(line=2)),
    # A missing last value before a row as wide is read as missing, in every row as well; a quoted
    # empty value at the end is a value given.
    (b"u1,web,0.5,\nu2,web,0.1,0.2\n", 2),
    (b"u1,web,0.5,\nu2,web,0.1,\n", 2),
    (b'u1,web,0.5,""\nu2,web,0.1\n', 2),
]
@pytest.mark.parametrize("content, expected", FIRST_ROWS, ids=range(len(FIRST_ROWS)))
def test_the_first_row_of_the_embeddings_is_read_as_every_lineage_reads_it(lineage, tmp_path, content, expected):
    name, _, _ = lineage
    path = tmp_path / "embeddings.csv"
    path.write_bytes(content)
    if isinstance(expected, int):
        assert _embedding_width(name, str(path)) == expected
        return
    with pytest.raises(Exception) as raised:
        _embedding_width(name, str(path))
    assert raised.value.safe_str() == expected


@pytest.mark.parametrize("content, expected", [
    # Quoted commas and line breaks are no separators: the maximum is the maximum.
    (b'u1,"web,app",' + b'"0\n5",' * 4095 + b"0.5\n", 4096),
    (b'u1,"web,app",' + b"0.5," * 4096 + b"0.5\n",
     "The embeddings table holds 4097 embedding values a user; at most 4096 are supported"),
], ids=["quoted", "one too many"])
def test_the_first_row_is_counted_as_the_reader_splits_it(lineage, tmp_path, content, expected):
    test_the_first_row_of_the_embeddings_is_read_as_every_lineage_reads_it(lineage, tmp_path, content, expected)


# The first rows holding a value over the CSV reader's field size.
LONG_FIRST_ROWS = [(content, expected) for content, expected in FIRST_ROWS if "longer than" in str(expected)]


@pytest.mark.parametrize("lifted", ["and restored", "and left lifted"])
def test_a_check_of_the_platform_run_first_leaves_the_field_size_limit(lineage, tmp_path, lifted):
    """The platform's checks may run in the same process before a node, reading their own files
    with the CSV reader's field size lifted (the limit is the process's): whether they set it
    back or not, the node's reader still refuses a value over the field size."""
    import csv

    limit = csv.field_size_limit()
    try:
        if lifted == "and restored":
            spec = importlib.util.spec_from_file_location("stand_in_checks", STAND_INS / "stand_in_checks.py")
            checks = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(checks)
            assert len(checks.read_rows(b"u1," + b"1" * 140_000 + b"\n")[0][1]) == 140_000
        else:
            csv.field_size_limit(sys.maxsize)
        assert LONG_FIRST_ROWS
        for content, expected in LONG_FIRST_ROWS:
            test_the_first_row_of_the_embeddings_is_read_as_every_lineage_reads_it(lineage, tmp_path, content, expected)
    finally:
        csv.field_size_limit(limit)


def test_a_wide_first_row_is_counted_while_read_never_held_whole(lineage, tmp_path):
    """Two million values on the first line (4 MB): refused with their count, read in pieces of
    a bounded size (splitting the whole line first costs about 72 bytes a value, 144 MB)."""
    name, _, _ = lineage
    path = tmp_path / "embeddings.csv"
    path.write_bytes(b"u1,web" + b",0" * 2_000_000 + b"\nu2,web,0\n")
    tracemalloc.start()
    try:
        with pytest.raises(Exception) as raised:
            _embedding_width(name, str(path))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert raised.value.safe_str() == ("The embeddings table holds 2000000 embedding values a user; "
                                       "at most 4096 are supported")
    assert os.path.getsize(path) > 4_000_000
    assert peak < 2 * MiB, peak


# ---------------------------------------------------------------- names and ids

def test_a_name_of_megabytes_is_cut_in_an_error(lineage):
    name, _, strict = lineage
    if name not in SQLITE_LINEAGES:
        pytest.skip("the Spark lineages echo a type name only from a Spark plan (retargeting)")
    huge = "t" * (4 * MiB)
    if name == "lookalike_compute_v3":
        offered = importlib.import_module("kx_media_dcr.offer").offered
        calls = [lambda: offered({"audience_type": huge, "reach": 10}, {}),
                 lambda: offered({"audience_type": huge, "reach": 10, "activation_type": "retarget"}, {huge: {}})]
    else:
        allowed = importlib.import_module("kx_media_dcr.activation").allowed_audiences
        calls = [lambda: allowed([{"activation_type": huge}], False)]
    for call in calls:
        with pytest.raises(Exception) as raised:
            call()
        message = raised.value.safe_str()
        assert len(message) < 300, len(message)
        assert "t" * strict.MAX_SHOWN_NAME + f"... ({4 * MiB - strict.MAX_SHOWN_NAME} more characters)'" in message


@pytest.mark.parametrize("value, blank", [("", True), (" ", True), ("\t \r\n", True), (" u1 ", False), ("\u00a0", False)])
def test_an_id_of_padding_alone_is_empty(lineage, value, blank):
    _, _, strict = lineage
    assert strict.blank_id(value) is blank


IDS = ["", " ", "\t \r\n", " u1 ", "u2"]
PRESENT = [" u1 ", "u2"]


def test_rows_of_an_id_of_padding_alone_are_left_out(lineage, request):
    """Where each lineage leaves out the rows of an empty id, one of padding alone goes too (it
    would match a row of the other party with the same blank id), counted where the lineage
    counts them."""
    name, _, _ = lineage
    if name == "lookalike_compute_v3":
        import sqlite3
        cursor = sqlite3.connect(":memory:").cursor()
        cursor.execute("CREATE TABLE matching_ids (matching_id TEXT UNIQUE)")
        cursor.execute("CREATE TABLE publisher (user_id TEXT, matching_id INTEGER, UNIQUE (user_id, matching_id))")
        importlib.import_module("kx_media_dcr.matching_pairs").ingest_publisher_batch(
            cursor, [[value, "m"] for value in IDS] + [["u3", value] for value in IDS])
        kept = cursor.execute("SELECT user_id FROM publisher ORDER BY rowid").fetchall()
        assert [user for user, in kept] == PRESENT + ["u3", "u3"]
    elif name == "media_insights_v3":
        ingest = importlib.import_module("kx_media_dcr.ingest")
        counts = {ingest.EMPTY_ID_COUNT: 0}
        assert [row[0] for row in ingest._with_ids([[value, "t"] for value in IDS], (0,), counts)] == PRESENT
        assert counts == {ingest.EMPTY_ID_COUNT: 3}
    else:
        spark = request.getfixturevalue("spark")
        present_id = importlib.import_module("kx_media_dcr.utils").present_id
        frame = spark.createDataFrame([(value,) for value in IDS + [None]], "user_id string")
        assert sorted(row.user_id for row in frame.where(present_id("user_id")).collect()) == PRESENT

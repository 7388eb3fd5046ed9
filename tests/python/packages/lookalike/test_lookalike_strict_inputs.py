"""Hostile inputs of the lookalike packages: every table a room ingests and the advertiser's
activated-audiences file are read strictly, and every request field that multiplies work has a
limit, refused before any work.

A malformed table (a row of another number of values, a NUL, a quoted value not closed, a header
line, bytes that are not UTF-8) is refused with a safe error naming the table and the line, and
its ingestion leaves nothing behind: the embeddings went through the sqlite3 program's import,
which dropped extra values, cut an id at a NUL, swallowed the rest of the file into one id at an
unterminated quote (the report counting 2 rows) and stored a header line as a user; the other
tables dropped extra values silently. A malformed activated-audiences file crashed with a raw
traceback."""
import json
import sqlite3
import sys

import pytest

from lookalike_sandbox import (SCRIPTS, STAND_INS, VIEWS, Pipeline, archive_bytes, csv_bytes, import_revision, load_json,
                               purge_package, safe_error, scored_users)
from hostile_tables import EMPTY_SEGMENT, EMPTY_SEGMENTS, MARK_CASES, mark_refusal, marked
from hostile_tables import line_count_cases
from hostile_embeddings import FIRST_LINES, header_cases
from irregular_files import make_irregular, refusal, within_limit
from request_texts import REQUEST_TEXTS, expected_outcome, parse_calls, piece_end_cases, shape_cases
from script_assets import ASSETS, script_text

SECRET = "0a1b2c3d" + "0" * 56
NOT_A_PAIR = "Every row of the matching dataset must hold exactly two values: a user id and a matching id"
# Per table: its good rows (the line of each case's break is the second) and its columns.
TABLES = {
    "segments": ([("u1", "news"), ("u2", "sports"), ("u3", "news")], ("user_id", "segment")),
    "demographics": ([("u1", "18-24", "f"), ("u2", "25-34", "m"), ("u3", "", "f")], ("user_id", "age", "gender")),
    "matching": ([("u1", "m1"), ("u2", "m2"), ("u3", "m3")], ("user_id", "matching_id")),
    "audiences": ([("m1", "shoes"), ("m2", "shoes"), ("m3", "books")], ("matching_id", "audience_type")),
    "embeddings": ([("u1", "web", "0.5", "1"), ("u2", "web", "0.1", "2"), ("u3", "app", "0.3", "0")],
                   ("user_id", "scope", "e0", "e1")),
}


def _broken(rows, columns, case: str) -> bytes:
    """The table's rows as a file with the case's break in its second line (a header line: its first)."""
    lines = [",".join(row) for row in rows]
    if case == "extra value":
        lines[1] += ",x"
    elif case == "missing value":
        lines[1] = lines[1].rsplit(",", 1)[0]
    elif case == "NUL":
        lines[1] = lines[1][:1] + "\0" + lines[1][1:]
    elif case == "unterminated quote":
        lines[1] = '"' + lines[1]
    elif case == "header line":
        lines.insert(0, ",".join(columns))
    if case in MARK_CASES:
        return marked(lines, case)
    if case == "empty segment":
        return EMPTY_SEGMENTS["empty quoted segment"]
    data = "".join(line + "\n" for line in lines).encode()
    if case == "not UTF-8":
        data = data.replace(b"u2", b"u\xff2").replace(b"m2", b"m\xff2")
    return data


def _message(table: str, width: int, case: str) -> str:
    if case in ("extra value", "missing value"):
        found = width + 1 if case == "extra value" else width - 1
        values = "1 value" if found == 1 else f"{found} values"
        return NOT_A_PAIR if table == "matching" else f"The table '{table}' has {values} at line 2, expected {width}"
    if case in MARK_CASES:
        return mark_refusal(table, case)
    if case == "empty segment":
        return EMPTY_SEGMENT
    return {"NUL": f"The table '{table}' holds a NUL character at line 2",
            "unterminated quote": f"The table '{table}' has a malformed quoted value at line 2",
            "header line": f"The table '{table}' starts with a header line; it must hold data rows only",
            "not UTF-8": f"The table '{table}' is not UTF-8 text at line 2"}[case]


CASES = ["extra value", "missing value", "NUL", "unterminated quote", "header line", "not UTF-8", "two marks",
         "a mark on a later line"]


@pytest.fixture(scope="module")
def kx(tmp_path_factory):
    package = import_revision("compute-v3", tmp_path_factory.mktemp("package"))
    yield package
    purge_package()


def _ingest(kx, table: str, path: str, output, inputs) -> None:
    """The ingestion of the table at `path` into `output`, as the room's node calls it."""
    o = str(output)
    if table == "matching":
        (inputs / "audiences.csv").write_bytes(csv_bytes(TABLES["audiences"][0]))
        kx.ingest_audiences(output_dir=str(inputs), csv_path=str(inputs / "audiences.csv"))
        kx.ingest_matching(output_dir=o, audiences_db_path=str(inputs / "audiences.db"), matching_csv_path=path)
    else:
        getattr(kx, f"ingest_{table}")(output_dir=o, csv_path=path)


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("table", sorted(TABLES))
def test_a_malformed_table_is_refused_and_nothing_is_stored(kx, tmp_path, table, case):
    rows, columns = TABLES[table]
    inputs, output = tmp_path / "inputs", tmp_path / "output"
    inputs.mkdir()
    output.mkdir()
    (inputs / f"{table}.csv").write_bytes(_broken(rows, columns, case))
    with pytest.raises(kx.MediaDcrError) as refused:
        _ingest(kx, table, str(inputs / f"{table}.csv"), output, inputs)
    assert refused.value.safe_str() == _message(table, len(columns), case)
    assert list(output.iterdir()) == []


@pytest.fixture(scope="module", params=["0.3.0", "compute-v3"])
def revision(request, tmp_path_factory):
    """The package of the lookalike room 0.3.0 or of the compute v3, imported once for the module."""
    package = import_revision(request.param, tmp_path_factory.mktemp(request.param))
    yield package
    purge_package()


# (table, its bytes, the safe error): the shared tables of faults past a line end once miscounted
# and of the header lines of the embeddings (one was stored as a user of 0.0 values).
SHARED_TABLES = [*(("segments", data, message) for data, message in line_count_cases("segments").values()),
                 *(("embeddings", data, FIRST_LINES[line]) for line, data in header_cases().items())]


@pytest.mark.parametrize("table,data,message", SHARED_TABLES, ids=range(len(SHARED_TABLES)))
def test_the_shared_hostile_tables_are_refused_at_their_line_and_nothing_is_stored(revision, tmp_path, table, data,
                                                                                   message):
    inputs, output = tmp_path / "inputs", tmp_path / "output"
    inputs.mkdir()
    output.mkdir()
    (inputs / f"{table}.csv").write_bytes(data)
    with pytest.raises(revision.MediaDcrError) as refused:
        _ingest(revision, table, str(inputs / f"{table}.csv"), output, inputs)
    assert refused.value.safe_str() == message
    assert list(output.iterdir()) == []


def test_an_empty_segment_is_refused_and_nothing_is_stored(kx, tmp_path):
    """A segment of nothing, quoted as `""` (Spark read it as missing, this lineage as a segment
    named ""), is refused as every lineage refuses it."""
    test_a_malformed_table_is_refused_and_nothing_is_stored(kx, tmp_path, "segments", "empty segment")


@pytest.mark.parametrize("table", sorted(TABLES))
def test_a_well_formed_table_is_stored_whole(kx, tmp_path, table):
    """The fixture of the cases above, unbroken, is stored row by row."""
    rows, _ = TABLES[table]
    (tmp_path / "inputs").mkdir()
    (tmp_path / "inputs" / f"{table}.csv").write_bytes(csv_bytes(rows))
    _ingest(kx, table, str(tmp_path / "inputs" / f"{table}.csv"), tmp_path, tmp_path / "inputs")
    database = {"matching": "matching", "audiences": "audiences"}.get(table, table)
    stored = sqlite3.connect(tmp_path / f"{database}.db").execute(
        {"matching": "SELECT COUNT(*) FROM publisher", "audiences": "SELECT COUNT(*) FROM advertiser"}.get(
            table, f"SELECT COUNT(*) FROM {table}")).fetchone()[0]
    assert stored == len(rows)


def test_the_embeddings_node_refuses_an_unterminated_quote_and_leaves_nothing(tmp_path):
    """Through the room's own script: the sqlite3 program's import swallowed the rest of the file
    into one id and reported 2 rows."""
    rows, columns = TABLES["embeddings"]
    pipeline = Pipeline(tmp_path, "kx_media_dcr.tar.gz", archive_bytes("compute-v3"),
                        extra_mounts={"lm_dcr_config.json": "{}"})
    result = pipeline.run("ingest_embeddings", SCRIPTS / "configured" / "ingest_embeddings.py",
                          {"embeddings": _broken(rows, columns, "unterminated quote")}, script_as="ingest.py")
    assert result.returncode == 1 and safe_error(result) == _message("embeddings", 4, "unterminated quote")
    assert list(pipeline.outputs["ingest_embeddings"].iterdir()) == []


# (node, the file it reads below its input folder, as its safe errors name it): the advertiser's
# audiences and the publisher's tables (embeddings and demographics optional).
IRREGULAR_FILES = [("ingest_audiences", "audiences/dataset.csv", "The table 'audiences'"),
                   ("ingest_segments", "segments", "The table 'segments'"),
                   ("ingest_embeddings", "embeddings", "The table 'embeddings'"),
                   ("ingest_demographics", "demographics", "The table 'demographics'")]
# The compute and the room revision whose nodes read them: (archive, its mount, the scripts' folder).
IRREGULAR_REVISIONS = {"compute-v3": ("kx_media_dcr.tar.gz", "configured"),
                       "0.3.0": ("kx_media_dcr-0.3.0.tar.gz", "kx_0.3.0")}


@pytest.mark.parametrize("revision", sorted(IRREGULAR_REVISIONS))
@pytest.mark.parametrize("case", ["named pipe", "socket"])
def test_a_table_that_is_no_regular_file_is_refused_and_leaves_nothing(tmp_path, revision, case):
    """The audiences or a publisher's table published as a named pipe (which the audiences and
    the segments hung on for ever, a half-written database left behind) or a socket is refused
    in one safe line naming what it is, an optional table too (which was taken for one not
    published), before any row is stored; the node leaves nothing."""
    mount, folder = IRREGULAR_REVISIONS[revision]
    pipeline = Pipeline(tmp_path, mount, archive_bytes(revision), extra_mounts={"lm_dcr_config.json": "{}"})
    for node, leaf, where in IRREGULAR_FILES:
        root = pipeline.prepare(node, SCRIPTS / folder / f"{node}.py", {}, script_as="ingest.py")
        make_irregular(case, root / "input" / leaf)
        with within_limit():
            result = pipeline.rerun(node)
        assert (result.returncode, safe_error(result)) == (1, refusal(where, case)), (node, result.stderr[-2000:])
        assert "Traceback" not in result.stderr
        assert list(pipeline.outputs[node].iterdir()) == [], node


# Malformed activated-audiences files and their safe errors.
REQUEST = "The activated audiences file"
HOSTILE_REQUESTS = [
    (b"{not json", f"{REQUEST} is not valid JSON"),
    (b'[{"audience_type": "t", "reach": 3}]', f"{REQUEST} must be a JSON object"),
    (b"null", f"{REQUEST} must be a JSON object"),
    (b'{"advertiser_manifest_hash": null}', f"{REQUEST} must hold 'activated_audiences' as a list"),
    (b'{"activated_audiences": {"audience_type": "t"}}', f"{REQUEST} must hold 'activated_audiences' as a list"),
    (b'{"activated_audiences": [], "x": "\xff"}', f"{REQUEST} is not UTF-8 text"),
    (b'{"activated_audiences": ' + b"[" * 2000 + b"]" * 2000 + b"}", f"{REQUEST} is nested deeper than 32 levels"),
]


@pytest.fixture(scope="module")
def activation(tmp_path_factory):
    """compute v3's activation node over scored users of two types, "t" and "u" (whole reaches
    3 to 60 each hold 150 users or more)."""
    work = tmp_path_factory.mktemp("activation")
    scored = scored_users(work / "scored", types=("t", "u"))
    pipeline = Pipeline(work, "kx_media_dcr.tar.gz", archive_bytes("compute-v3"),
                        extra_mounts={"lm_dcr_config.json": "{}"})

    def run(request: bytes):
        result = pipeline.run("create_activated_audiences", SCRIPTS / "configured" / "create_activated_audiences.py",
                              {"activated_audiences.json": request, "score_users": scored})
        return result, pipeline.outputs["create_activated_audiences"]

    return run


@pytest.mark.parametrize("request_bytes, message", HOSTILE_REQUESTS, ids=[m for _, m in HOSTILE_REQUESTS])
def test_a_malformed_activation_request_is_refused(activation, request_bytes, message):
    result, output = activation(request_bytes)
    assert result.returncode == 1 and safe_error(result) == message
    assert list(output.iterdir()) == []


def _entries(*lists):
    """An activated-audiences file of the entries (type, reach)."""
    return json.dumps({"activated_audiences": [{"audience_type": audience, "reach": reach, "is_published": True}
                                               for audience, reach in lists]}).encode()


# (what, at the limit, past it, the error past it): 1,000 entries of one list, and 100 distinct lists.
LIMITS = [
    ("entries", [("t", 3)] * 1000, [("t", 3)] * 1001,
     f"{REQUEST} holds 1001 activated audiences; at most 1000 are allowed"),
    ("lists", [("t", r) for r in range(3, 61)] + [("u", r) for r in range(3, 45)],
     [("t", r) for r in range(3, 61)] + [("u", r) for r in range(3, 46)],
     f"{REQUEST} holds 101 distinct user lists; at most 100 are allowed"),
]


@pytest.mark.parametrize("what, at, past, message", LIMITS, ids=[limit[0] for limit in LIMITS])
def test_activation_limits(activation, what, at, past, message):
    """At the limit every list is written once; past it nothing is: one entry repeated 1,000
    times wrote its list once, and reaches between the whole ones wrote a list each (1,000 of
    them 1,001 lists)."""
    result, output = activation(_entries(*past))
    assert result.returncode == 1 and safe_error(result) == message
    assert list(output.iterdir()) == []
    result, output = activation(_entries(*at))
    assert result.returncode == 0, result.stderr[-2000:]
    lists = {entry["users_file"] for entry in load_json(output / "activated_audience_users.json")["activated_audiences"]}
    assert len(lists) == len(set(at)) and sorted(path.name for path in output.iterdir()) == sorted(
        lists | {"activated_audience_users.json"})


TYPES_LIMIT = 1000


def _types_upload(tmp_path, kx, types: int):
    """The publisher's 300 users with segments and matching ids, and an upload of `types` types,
    type k holding the ids of users k % 300 and (k + 1) % 300, ingested through the overlap."""
    o = str(tmp_path)
    users = [f"u{i:03d}" for i in range(300)]
    (tmp_path / "segments.csv").write_bytes(csv_bytes((u, ("a", "b")[i % 2]) for i, u in enumerate(users)))
    (tmp_path / "matching.csv").write_bytes(csv_bytes((u, f"m{u}") for u in users))
    (tmp_path / "audiences.csv").write_bytes(csv_bytes((f"m{users[(k + j) % 300]}", f"type{k:04d}")
                                                       for k in range(types) for j in range(2)))
    kx.ingest_segments(output_dir=o, csv_path=f"{o}/segments.csv")
    kx.ingest_audiences(output_dir=o, csv_path=f"{o}/audiences.csv")
    kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db", matching_csv_path=f"{o}/matching.csv")
    kx.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db")
    kx.compute_overlap(f"{o}/overlap.db", relevant_users_path=f"{o}/relevant_users.db",
                       audiences_path=f"{o}/audiences.db", matching_path=f"{o}/matching.db", output_dir=o)


def _prepare(kx, tmp_path):
    o, training = str(tmp_path), tmp_path / "training"
    training.mkdir(exist_ok=True)
    kx.prepare_training_data(db_path=f"{training}/db.db", output_dir=str(training),
                             relevant_users_path=f"{o}/relevant_users.db", segments_file=f"{o}/segments.db",
                             matching_db_path=f"{o}/matching.db", merged_db_path=f"{o}/overlap.db")
    return training


def test_an_upload_of_more_audience_types_than_the_limit_is_refused(kx, tmp_path):
    with pytest.raises(kx.MediaDcrError) as refused:
        _types_upload(tmp_path, kx, TYPES_LIMIT + 1)
    assert refused.value.safe_str() == "The audiences upload holds 1001 audience types; at most 1000 are allowed"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["audiences.csv", "matching.csv", "segments.csv",
                                                                 "segments.db"]


def test_training_data_of_audience_types_at_and_past_the_limit(kx, tmp_path):
    """At 1,000 types the training data flag every type's users (an OR chain of every type's
    flag failed with "Expression tree is too large", leaving the scratch database with the
    users' audience flags in the output); past it the preparation is refused before any work
    and leaves nothing."""
    _types_upload(tmp_path, kx, TYPES_LIMIT)
    training = _prepare(kx, tmp_path)
    scopes = load_json(training / "scopes.json")
    [scope] = scopes["scopes"].values()
    assert len(scope["audience_type_columns"]) == TYPES_LIMIT and scope["postmatch_count"] == 300
    for name in list(training.iterdir()):
        name.unlink()
    with sqlite3.connect(tmp_path / "overlap.db") as overlap:
        overlap.execute("INSERT INTO audience_type_map VALUES (?, ?)", (TYPES_LIMIT + 1, "one more"))
    with pytest.raises(kx.MediaDcrError) as refused:
        _prepare(kx, tmp_path)
    assert refused.value.safe_str() == "The audiences upload holds 1001 audience types; at most 1000 are allowed"
    assert list(training.iterdir()) == []


def _outcome(read, data):
    from korvantix_util.error import SafeError

    try:
        return "read", read(data)
    except SafeError as error:
        return "refused", error.safe_message


# The views that read a request without the package, every one through the same spliced text
# reader: a lookalike view and a media insights view of the activated audiences.
TEXT_READERS = [VIEWS / "view_activated_audiences.py", ASSETS / "media_insights" / "get_audiences_for_advertiser_v3.py"]


def test_the_views_read_a_request_text_as_the_package_does(kx):
    """Over one table of request texts (`request_texts`: members and values at and past the
    limit, numbers of 308, 309 and 310 digits among them), the package's reader and each view's
    take or refuse every text as the table says, with the same safe error."""
    what = "The activated audiences file"
    sys.path.insert(0, str(STAND_INS / "python"))
    try:
        package = {case: _outcome(lambda text: kx.strict_input.parse_request(text, what), data)
                   for case, (data, _) in REQUEST_TEXTS.items()}
        views = {}
        for path in TEXT_READERS:
            view = {"__name__": "view"}
            exec(compile(script_text(path), str(path), "exec"), view)
            views[path.name] = {case: _outcome(view["_parsed"], data) for case, (data, _) in REQUEST_TEXTS.items()}
    finally:
        sys.path.remove(str(STAND_INS / "python"))
    judged = {case: (outcome[0], outcome[1] if outcome[0] == "refused" else None) for case, outcome in package.items()}
    assert judged == {case: expected_outcome(case, what) for case in REQUEST_TEXTS}
    for name, outcomes in views.items():
        differ = {case: (outcome, package[case]) for case, outcome in outcomes.items() if outcome != package[case]}
        assert not differ, (name, {case: (str(a)[:120], str(b)[:120]) for case, (a, b) in differ.items()})
    # A whole number reaches a view as the package gives it: exact, an int.
    assert {type(outcomes["a whole number kept exact"][1][0]) for outcomes in views.values()} == {int}
    assert {type(outcomes["a number of 309 digits a float holds"][1][0]) for outcomes in views.values()} == {int}


@pytest.mark.parametrize("path", TEXT_READERS, ids=[path.name for path in TEXT_READERS])
def test_a_view_judges_a_requests_shape_before_it_decodes_or_parses_it(path, monkeypatch):
    """Every request the shared table refuses for its depth or its number of values is refused
    by the view's spliced reader without its parser being called; one of the right shape reaches
    the parser once."""
    from korvantix_util.error import SafeError

    what = "The activated audiences file"
    monkeypatch.syspath_prepend(str(STAND_INS / "python"))
    view = {"__name__": "view"}
    exec(compile(script_text(path), str(path), "exec"), view)
    calls = parse_calls(view, monkeypatch)
    assert view["_parsed"](b'{"a": [1]}') == {"a": [1]} and calls == [10]
    refused = {}
    for case, data in shape_cases().items():
        with pytest.raises(SafeError) as raised:
            view["_parsed"](data)
        refused[case] = raised.value.safe_message
    assert refused == {case: expected_outcome(case, what)[1] for case in shape_cases()}
    assert calls == [10]


# Every script that splices the text reader: the lookalike views and the media insights scripts.
SPLICED_READERS = sorted(path for path in ASSETS.rglob("*.py")
                         if b"#@splice request_text_reader.py" in path.read_bytes())


@pytest.mark.parametrize("path", SPLICED_READERS, ids=[path.name for path in SPLICED_READERS])
def test_a_spliced_reader_reads_an_escape_across_the_end_of_a_shapes_piece(path, monkeypatch):
    """A backslash that ends a piece of the shape's check, and a run of three across its end,
    escape the quote after them: the forty brackets that follow lie in the string (one level),
    and every script's spliced reader reads the request as the parser does."""
    assert len(SPLICED_READERS) >= 6
    monkeypatch.syspath_prepend(str(STAND_INS / "python"))
    from korvantix_util.error import SafeError

    view = {"__name__": "view"}
    exec(compile(script_text(path), str(path), "exec"), view)
    read = {}
    for case, data in piece_end_cases().items():
        try:
            read[case] = view["_parsed"](data) == json.loads(data)
        except SafeError as error:
            read[case] = error.safe_message
    assert read == {case: True for case in piece_end_cases()}

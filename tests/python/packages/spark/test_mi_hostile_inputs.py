"""What a hostile participant may send a media insights v5 room, through the room's own scripts
over the packed archive: malformed publisher tables, malformed activated-audiences files, and
requests past the limits of work. Each is refused with a safe error, before any work, and
leaves nothing in the node's output; each limit is taken at its value and one past it. v4
ships the same modules (`test_v4_and_v5_publish_their_figures_with_the_same_modules`)."""
import csv
import io
import json
import shutil

import pandas as pd
import pytest

from media_rooms import PUBLISHER_DATA, MediaRoom

from hostile_tables import EMPTY_SEGMENT, EMPTY_SEGMENTS, mark_refusal, marked  # noqa: E402
from hostile_tables import line_count_cases  # noqa: E402
from hostile_embeddings import FIRST_LINES, header_cases  # noqa: E402
from irregular_files import make_irregular, refusal, within_limit  # noqa: E402

NOT_PAIR = "Every row of the matching dataset must hold exactly two values: a user id and a matching id"

# (node, leaf, content, safe error)
TABLES = [
    ("ingest_matching", "matching", b"p1,m1\np2,m2,x\n", NOT_PAIR),
    ("ingest_matching", "matching", b"p1,m1\np2\n", NOT_PAIR),
    ("ingest_matching", "matching", b"User_Id, matching_id\np1,m1\n",
     "The table 'matching' starts with a header line; it must hold data rows only"),
    ("ingest_matching", "matching", b"\xef\xbb\xbfuser_id,matching_id\r\np1,m1\r\n",
     "The table 'matching' starts with a header line; it must hold data rows only"),
    ("ingest_matching", "matching", b"p1,m1\np\x002,m2\n", "The table 'matching' holds a NUL character at line 2"),
    ("ingest_matching", "matching", b'p1,m1\np2,"m2\np3,m3\n',
     "The table 'matching' has a malformed quoted value at line 2"),
    ("ingest_matching", "matching", b'p1,m1\n\np2,"m\n2"\n',
     "The table 'matching' has a value holding a line break at line 3"),
    ("ingest_segments", "segments", b"p1,sport\np2,news,music\n", "The table 'segments' has 3 values at line 2, expected 2"),
    ("ingest_segments", "segments", b"p1,sport\np2,caf\xe9\n", "The table 'segments' is not UTF-8 text at line 2"),
    ("ingest_demographics", "demographics", b"p1,18-24,f\np2,m\n",
     "The table 'demographics' has 2 values at line 2, expected 3"),
    ("ingest_embeddings", "embeddings", b"user_id,scope,d1\np1,web,0.5\n",
     "The table 'embeddings' starts with a header line; it must hold data rows only"),
    ("ingest_embeddings", "embeddings", b"p1,web,0.5,0.25\np2,web,0.5\n",
     "The table 'embeddings' has 3 values at line 2, expected 4"),
    # Byte-order marks past the file's own and an empty segment, refused in every lineage.
    ("ingest_segments", "segments", marked(["p1,sport", "p2,news"], "two marks"), mark_refusal("segments", "two marks")),
    ("ingest_matching", "matching", marked(["p1,m1", "p2,m2"], "a mark on a later line"),
     mark_refusal("matching", "a mark on a later line")),
    ("ingest_segments", "segments", EMPTY_SEGMENTS["empty quoted segment"], EMPTY_SEGMENT),
    # The shared tables of faults past a line end once miscounted, and of header lines of the
    # embeddings, each refused as every lineage refuses it.
    *(("ingest_segments", "segments", data, message) for data, message in line_count_cases("segments").values()),
    *(("ingest_embeddings", "embeddings", data, FIRST_LINES[line]) for line, data in header_cases().items()),
]


@pytest.mark.parametrize("node,leaf,content,error", TABLES,
                         ids=[f"{node}-{number}" for number, (node, *_) in enumerate(TABLES)])
def test_a_malformed_table_is_refused_and_nothing_is_stored(spark, tmp_path, node, leaf, content, error):
    room = MediaRoom("v5", tmp_path)
    room.files[leaf] = content
    result = room.run(node, expect_ok=False)
    assert (result.code, result.safe_error) == (1, error), result.stderr[-2000:]
    assert not list(result.output.iterdir())


@pytest.mark.parametrize("node,leaf", [("ingest_matching", "matching"), ("ingest_embeddings", "embeddings")])
def test_a_table_that_is_a_link_is_refused_and_nothing_is_stored(spark, tmp_path, node, leaf):
    """A table published as a symbolic link to a sound table outside the upload is refused
    before it is read (the rows outside were stored)."""
    outside, link = tmp_path / "outside.csv", tmp_path / f"{leaf}.csv"
    outside.write_bytes(b"p1,m1\np2,m2\n" if leaf == "matching" else b"p1,web,0.5\n")
    link.symlink_to(outside)
    room = MediaRoom("v5", tmp_path / "room")
    room.files[leaf] = link
    result = room.run(node, expect_ok=False)
    expected = f"The table '{leaf}' holds a symbolic link; an upload is read from its own files only"
    assert (result.code, result.safe_error) == (1, expected), result.stderr[-2000:]
    assert not list(result.output.iterdir())


# (node, the file it reads below its input folder, as its safe errors name it): the publisher's
# tables (segments, embeddings and demographics optional), the advertiser's Parquet upload and
# the activated-audiences request.
IRREGULAR_FILES = [("ingest_matching", "matching", "The table 'matching'"),
                   ("ingest_segments", "segments", "The table 'segments'"),
                   ("ingest_embeddings", "embeddings", "The table 'embeddings'"),
                   ("ingest_demographics", "demographics", "The table 'demographics'"),
                   ("ingest_audiences", "audiences/dataset.parquet", "The audiences dataset"),
                   *((node, "activated_audiences.json", "The activated audiences file") for node in
                     ("get_audiences_for_advertiser", "get_audiences_for_publisher"))]


@pytest.mark.parametrize("case", ["named pipe", "socket"])
def test_a_file_that_is_no_regular_file_is_refused_and_nothing_is_stored(spark, tmp_path, case):
    """A table, the Parquet upload or the request published as a named pipe or a socket is
    refused in one safe line naming what it is, before the engine or any reader opens it (the
    pipe never waited on), an optional table too (which was taken for one not published), and
    nothing is stored."""
    room = _activation_room(tmp_path, "v5")
    room.files["activated_audiences.json"] = b'{"activated_audiences": []}'
    for node, mount, where in IRREGULAR_FILES:
        run = room.prepared(node, node)
        target = tmp_path / node / "input" / mount
        if target.is_dir():
            shutil.rmtree(target)
        target.unlink(missing_ok=True)
        make_irregular(case, target)
        with within_limit():
            result = run()
        assert (result.code, result.safe_error) == (1, refusal(where, case)), (node, result.stderr[-2000:])
        assert "Traceback" not in result.stderr
        assert not list(result.output.iterdir()), node


def test_spark_stores_the_rows_the_check_read(spark, tmp_path):
    """A table the check accepts is stored as the check read it: a byte-order mark, CRLF line
    ends, blank lines, quoted commas and doubled quotes; an empty value is stored as missing."""
    content = b'\xef\xbb\xbfp1,m1\r\n\r\n"p,2","m""2"\r\np3,\r\n" p4 ",m4\r\n'
    room = MediaRoom("v5", tmp_path)
    room.files["matching"] = content
    room.run("ingest_matching")
    stored = spark.read.parquet(str(room.outputs["ingest_matching"] / "matching.parquet")).toPandas()
    read = [row for row in csv.reader(io.StringIO(content.decode("utf-8-sig"), newline="")) if row]
    assert sorted(map(tuple, stored.fillna("").to_numpy().tolist())) == sorted(map(tuple, read))
    assert stored["matching_id"].isna().sum() == 1


# ---------------------------------------------------------------- activated audiences

DEEP = "[" * 5000 + "]" * 5000
# (the uploaded file, the safe error); each is refused by every node that reads it.
ACTIVATED = [
    (b"not json", None),
    (b'{"activated_audiences": [{"audience_type": "t0", "activation_type": "lookalike", "reach": 5}]}\xff', None),
    (b"[]", "The activated audiences file must hold a list of audience objects"),
    (b'{"activated_audiences": null}', "The activated audiences file must hold a list of audience objects"),
    (b'{"activated_audiences": [{"audience_type": ["t0"], "activation_type": "lookalike", "reach": 5}]}', None),
    (b'{"activated_audiences": [{"audience_type": {"t": 0}, "activation_type": "retarget"}]}', None),
    (DEEP.encode(), None),
    (json.dumps({"activated_audiences": [{"audience_type": "t0", "activation_type": "lookalike", "reach": 5,
                                          "note": json.loads("[" * 40 + "]" * 40)}]}).encode(), None),
]
READERS = ["persist_lookalike_audience_users", "get_audiences_for_advertiser", "get_audiences_for_publisher",
           "get_audience_user_list"]
POPULATION, SEED = 15_000, 400


def scored(folder, types):
    """A scoring's output of `types` types on offer, every user of a population of 15,000
    addressable: every whole reach from 1 to 100 is on offer, each list of at least 150 users."""
    folder.mkdir(parents=True)
    entries = []
    for number in range(types):
        (folder / f"seed_{number}.csv").write_text("".join(f"s{number}_{i}\n" for i in range(SEED)))
        pd.DataFrame([(f"u{i}", 1 - i / POPULATION, 0) for i in range(POPULATION)]).to_csv(
            folder / f"scored_{number}.csv", header=False, index=False)
        entries.append({"audience_type": f"t{number}", "model_name": "XGB", "path": f"scored_{number}.csv",
                        "seed_users_path": f"seed_{number}.csv", "test_set_path": None, "model_quality": None,
                        "num_users": POPULATION, "num_audience_users_in_overlap": 0,
                        "num_scored_users": 2 * POPULATION, "num_top_users": POPULATION,
                        "publisher_population_size": POPULATION, "upload": {"total": str(number), "members": SEED}})
    (folder / "scored_users.json").write_text(json.dumps({"scored_users": entries, "publisher_data": PUBLISHER_DATA}))
    return folder


@pytest.fixture
def activation_room(spark, tmp_path):
    return _activation_room(tmp_path, "v5")


def _activation_room(tmp_path, version):
    """A room whose scoring and offer the nodes that read the activated audiences mount."""
    room = MediaRoom(version, tmp_path)
    room.outputs["score_users"] = scored(tmp_path / "scored", 2)
    available = tmp_path / "available"
    available.mkdir()
    (available / "available_audiences.json").write_text(json.dumps({"available_audiences": {
        "retarget": [], "exclusion_targeting": [], "lookalike": [
            {"audience_type": "t0", "filtered_audiences": [{"reach": r} for r in range(1, 101)]}]}}))
    room.outputs["compute_available_audiences"] = available
    room.files["requested_audience.json"] = json.dumps({"audience_type": "t0", "activation_type": "lookalike",
                                                         "reach": 5})
    return room


@pytest.mark.parametrize("content,error", ACTIVATED, ids=[f"upload{n}" for n in range(len(ACTIVATED))])
@pytest.mark.parametrize("node", READERS)
def test_a_malformed_activated_audiences_file_is_refused_safely(activation_room, node, content, error):
    """Non-JSON, bytes that are not UTF-8, a list or null in place of the entries, a list or an
    object as a type, and nesting deeper than 32 levels: a safe error from every node that reads
    the file (the package's nodes and the two views, which hold no package), nothing written."""
    activation_room.files["activated_audiences.json"] = content
    result = activation_room.run(node, expect_ok=False)
    assert result.code == 1 and result.safe_error, (node, result.stderr[-2000:])
    assert error is None or result.safe_error == error
    assert "Traceback" not in result.stderr
    assert not list(result.output.iterdir())


def lookalike_entries(lists):
    """Activated lookalike entries for (type number, reach) pairs."""
    return {"activated_audiences": [{"audience_type": f"t{number}", "activation_type": "lookalike", "reach": reach,
                                     "exclude_seed_audience": False, "is_published": True} for number, reach in lists]}


# Ten entries naming nine lists: reaches 7 and 7.0 of one type are one list.
NINE_LISTS = [(0, 7), (0, 7.0)] + [(1, reach) for reach in range(1, 9)]
ONE_TYPE = [(0, reach) for reach in range(1, 101)]
# (the lists asked for, the refusal: None at a limit)
LIMITS = {
    "entries-at": (NINE_LISTS * 100, None),
    "entries-past": (NINE_LISTS * 100 + [(0, 7)],
                     "The activated audiences file holds 1001 activated audiences; at most 1000 are allowed"),
    "lists-and-reaches-at": (ONE_TYPE, None),
    "lists-past": (ONE_TYPE + [(1, 1)],
                   "The activated audiences file holds 101 distinct lookalike lists; at most 100 are allowed"),
    "reaches-past": (ONE_TYPE + [(0, 50.5)], "The activated audiences file holds 101 distinct reaches of one "
                                             "audience type; at most 100 are allowed"),
}


@pytest.mark.parametrize("lists,refusal", LIMITS.values(), ids=LIMITS.keys())
def test_activated_lists_are_bounded_and_written_once(activation_room, lists, refusal):
    """At most 1,000 entries, 100 distinct lists and 100 distinct reaches of one type per request,
    refused past the limit before any list is read; below it, one list file per distinct list
    however often (and however spelt) the request names it."""
    activation_room.files["activated_audiences.json"] = json.dumps(lookalike_entries(lists))
    result = activation_room.run("persist_lookalike_audience_users", expect_ok=refusal is None)
    if refusal is not None:
        assert (result.code, result.safe_error) == (1, refusal)
        assert not list(result.output.iterdir())
        return
    index = json.loads((result.output / "activated_audience_users.json").read_text())["activated_audiences"]
    distinct = {(f"t{number}", float(reach)) for number, reach in lists}
    assert sorted((entry["audience_type"], float(entry["reach"])) for entry in index) == sorted(distinct)
    assert len(list(result.output.glob("users_*.csv"))) == len(distinct)
    for entry in index:
        users = (result.output / entry["users_file"]).read_text().split()
        assert len(users) == entry["num_users"] == POPULATION * entry["reach"] // 100


@pytest.mark.parametrize("types,refusal", [(1000, None), (1001, "The audiences dataset holds 1001 audience types; "
                                                                "at most 1000 are allowed")])
def test_audience_types_per_upload_are_bounded(spark, tmp_path, types, refusal):
    room = MediaRoom("v5", tmp_path)
    buffer = io.BytesIO()
    pd.DataFrame({"matching_id": [f"m{t:03d}" for t in range(types)],
                  "audience_type": [f"type{t}" for t in range(types)]}).to_parquet(buffer, index=False)
    room.files["audiences"] = {"dataset.parquet": buffer.getvalue()}
    result = room.run("ingest_audiences", expect_ok=refusal is None)
    if refusal is not None:
        assert (result.code, result.safe_error) == (1, refusal)
        assert not list(result.output.iterdir())
        return
    assert json.loads((result.output / "report.json").read_text())["audiences"]["num_ingested_rows"] == types


# A reach no float holds: 401 digits failed the conversion of the reach to a float before its
# range was checked, 5,000 are past the parser's integer digit limit ("not valid JSON").
DIGITS = {"401": "1" * 401, "5000": "1" * 5000, "minus-5000": "-" + "9" * 5000}


@pytest.mark.parametrize("digits", sorted(DIGITS))
@pytest.mark.parametrize("version", ["v4", "v5"])
def test_a_reach_of_hundreds_of_digits_is_out_of_range_in_every_request(spark, tmp_path, version, digits):
    """Both requests a Spark room reads a reach from: the activated audiences that the lists are
    built from, and the requested audience of a list's hand-out."""
    room = _activation_room(tmp_path, version)
    room.files["activated_audiences.json"] = (
        '{"activated_audiences": [{"audience_type": "t0", "activation_type": "lookalike", "reach": %s}]}'
        % DIGITS[digits])
    result = room.run("persist_lookalike_audience_users", expect_ok=False)
    assert (result.code, result.safe_error) == (1, "The activated audiences file holds a number out of range"), \
        result.stderr[-2000:]
    assert not list(result.output.iterdir())
    room.files["activated_audiences.json"] = json.dumps(lookalike_entries([(0, 5)]))
    room.files["requested_audience.json"] = (
        '{"audience_type": "t0", "activation_type": "lookalike", "reach": %s}' % DIGITS[digits])
    for node in ("get_audience_user_list", "get_audience_user_list_for_advertiser"):
        result = room.run(node, expect_ok=False)
        assert (result.code, result.safe_error) == (1, "The requested audience holds a number out of range"), \
            (node, result.stderr[-2000:])
        assert not list(result.output.iterdir())


@pytest.mark.parametrize("digits", sorted(DIGITS))
@pytest.mark.parametrize("node", ["get_audiences_for_advertiser", "get_audiences_for_publisher"])
def test_the_views_read_a_reach_of_hundreds_of_digits_safely(activation_room, node, digits):
    """The views of the activated audiences hold no package: a reach no float holds is never
    converted to one (it is no reach on offer), and the view ends in a safe error or shows the
    entry, never in a traceback."""
    activation_room.files["activated_audiences.json"] = (
        '{"activated_audiences": [{"audience_type": "t0", "activation_type": "lookalike", "reach": %s, '
        '"is_published": true}]}' % DIGITS[digits])
    result = activation_room.run(node, expect_ok=False)
    assert "Traceback" not in result.stderr, result.stderr[-2000:]
    assert result.code == 0 or (result.code == 1 and result.safe_error and not list(result.output.iterdir()))

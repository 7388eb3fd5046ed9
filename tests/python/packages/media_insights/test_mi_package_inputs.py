"""Hostile participants' tables and requests, through the SQLite media insights rooms' own
scripts: each is refused with a safe error that names the table (or request) and the line, and
leaves nothing in the node's output; and the limits of the work one request may ask for, each
at the limit and past it.

A table used to be read leniently in part: a header line was stored as a user, and a refused
table left its half-built database in the output. Requests were read with `json.load` by the
audience views and the user lists: a list, a type given as a list or object, a missing field
or deep nesting ended in a bare traceback. An upload of 10,000 audience types wrote half a
gigabyte of insights."""
import contextlib
import json

import pytest

import mi_package_rooms
import types_bound_upload
from hostile_tables import EMPTY_SEGMENT, EMPTY_SEGMENTS, mark_refusal, marked
from hostile_tables import line_count_cases
from hostile_embeddings import FIRST_LINES, header_cases
from irregular_files import IRREGULAR, Irregular, refusal, within_limit

VERSIONS = ["v0", "v3"]
ACTIVATED = "The activated audiences file"
REQUESTED = "The requested audience"


def nested(depth: int) -> str:
    return "[" * depth + "]" * depth


TABLES = [
    ("matching", "ingest_matching", "u1,m1\nu2,m\x002\n", "The table 'matching' holds a NUL character at line 2"),
    ("segments", "ingest_segments", 'u1,news\nu2,"spo\nu3,news\n',
     "The table 'segments' has a malformed quoted value at line 2"),
    ("segments", "ingest_segments", "User_Id, segment\nu1,news\n",
     "The table 'segments' starts with a header line; it must hold data rows only"),
    ("demographics", "ingest_demographics", b"u1,18-24,f\nu2,\xff,m\n",
     "The table 'demographics' is not UTF-8 text at line 2"),
    ("demographics", "ingest_demographics", "u1,18-24,f\n\nu2,18-24\n", "Data import failed: row 3 has 2 fields, expected 3"),
    ("embeddings", "ingest_embeddings", "u1,web,0.1,0.2\nu2,web,0.3\n", "Data import failed: row 2 has 3 fields, expected 4"),
    ("embeddings", "ingest_embeddings", "user_id,scope,e0\nu1,web,0.1\n",
     "The table 'embeddings' starts with a header line; it must hold data rows only"),
    ("audiences.csv", "ingest_audiences", "matching_id,audience_type\nm1,shoes\n",
     "The table 'audiences' starts with a header line; it must hold data rows only"),
    ("audiences.csv", "ingest_audiences", 'm1,"sh"oes\n', "The table 'audiences' has a malformed quoted value at line 1"),
    # Byte-order marks past the file's own and an empty segment, refused in every lineage.
    ("segments", "ingest_segments", marked(["u1,news", "u2,news"], "two marks"), mark_refusal("segments", "two marks")),
    ("matching", "ingest_matching", marked(["u1,m1", "u2,m2"], "a mark on a later line"),
     mark_refusal("matching", "a mark on a later line")),
    ("segments", "ingest_segments", EMPTY_SEGMENTS["empty quoted segment"], EMPTY_SEGMENT),
    ("segments", "ingest_segments", EMPTY_SEGMENTS["empty segment"], EMPTY_SEGMENT),
    # The shared tables of faults past a line end once miscounted, and of header lines of the
    # embeddings (one was stored as a user of unreadable values).
    *(("segments", "ingest_segments", data, message) for data, message in line_count_cases("segments").values()),
    *(("embeddings", "ingest_embeddings", data, FIRST_LINES[line]) for line, data in header_cases().items()),
]


def refused(room, node, message):
    """Runs `node`, which must fail with the safe error `message` and leave its output empty."""
    result = room.run(node, expect_ok=False)
    assert (result.returncode, result.safe_error) == (1, message), result.stderr
    assert "Traceback" not in result.stderr
    assert sorted(p.name for p in result.output.iterdir()) == []


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("table,node,content,message", TABLES, ids=[f"{c[0]}-{i}" for i, c in enumerate(TABLES)])
def test_a_malformed_table_is_refused_and_stores_nothing(rooms, version, table, node, content, message):
    room = rooms.derive(version)
    room.publish(table, content)
    refused(room, node, message)


@pytest.mark.parametrize("version", VERSIONS)
def test_a_table_that_is_a_link_is_refused_and_stores_nothing(rooms, tmp_path, version):
    """A matching table published as a symbolic link to a sound table outside the upload is
    refused before it is read (the rows outside were stored)."""
    outside, link = tmp_path / "outside.csv", tmp_path / "matching.csv"
    outside.write_text("u1,m1\nu2,m2\n")
    link.symlink_to(outside)
    room = rooms.derive(version)
    room.publish("matching", link)
    refused(room, "ingest_matching", "The table 'matching' holds a symbolic link; an upload is read from its own files only")


# (the file as published, its node, as its safe errors name it): every table and request a node
# of these rooms reads, the optional ones among them (segments, embeddings, demographics).
IRREGULAR_FILES = [("audiences.csv", "ingest_audiences", "The table 'audiences'"),
                   ("matching", "ingest_matching", "The table 'matching'"),
                   ("segments", "ingest_segments", "The table 'segments'"),
                   ("embeddings", "ingest_embeddings", "The table 'embeddings'"),
                   ("demographics", "ingest_demographics", "The table 'demographics'"),
                   ("activated_audiences.json", "persist_lookalike_audience_users", ACTIVATED),
                   ("activated_audiences.json", "get_audiences_for_advertiser", ACTIVATED),
                   ("activated_audiences.json", "get_audiences_for_publisher", ACTIVATED)]


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("case", sorted(IRREGULAR))
def test_a_file_that_is_no_regular_file_is_refused_and_stores_nothing(rooms, version, case):
    """Every table and request these rooms read, published as a named pipe (which the audiences
    table hung on for ever), a socket or a folder, is refused in one safe line naming what it is
    before any row is read, an optional table too (which was taken for one not published), and
    the node leaves nothing."""
    for published, node, where in IRREGULAR_FILES:
        room = rooms.derive(version)
        if node != "ingest_audiences":
            room.publish("activated_audiences.json", '{"activated_audiences": []}')
        room.publish(published, Irregular(case))
        with within_limit():
            refused(room, node, refusal(where, case))


@pytest.mark.parametrize("version", VERSIONS)
def test_a_node_on_a_read_only_file_system_says_so(rooms, version):
    """A node whose output cannot be put in place as the file system is read-only says that, as
    the views do (one table of causes), and leaves nothing."""
    import errno
    import os
    from unittest import mock

    def read_only(*args, **kwargs):
        raise OSError(errno.EROFS, os.strerror(errno.EROFS))

    room = rooms.derive(version)
    with mock.patch.object(os, "replace", read_only):
        refused(room, "ingest_matching", "The computation failed: the file system is read-only")


REQUESTS = [
    ("[]", f"{ACTIVATED} must hold a list of audience objects"),
    ('{"activated_audiences": {}}', f"{ACTIVATED} must hold a list of audience objects"),
    ('{"activated_audiences": [{"audience_type": ["books"], "activation_type": "retarget"}]}',
     "Every activated audience must give 'audience_type' as a text"),
    ('{"activated_audiences": [{"audience_type": "books", "activation_type": {"kind": 1}}]}',
     "Every activated audience must give 'activation_type' as a text"),
    ('{"activated_audiences": [], "client": ' + nested(40) + "}", f"{ACTIVATED} is nested deeper than 32 levels"),
    ('{"activated_audiences": ' + nested(5000) + "}", f"{ACTIVATED} is nested deeper than 32 levels"),
    (b'{"activated_audiences": [], "x": "\xff"}', f"{ACTIVATED} is not UTF-8 text"),
    ('{"activated_audiences": [', f"{ACTIVATED} is not valid JSON"),
]
# Every node that reads the uploaded activated-audiences file (the two views run without the
# package and read it as the package does).
ACTIVATED_NODES = ["persist_lookalike_audience_users", "get_audiences_for_advertiser", "get_audiences_for_publisher",
                   "get_audience_user_list"]


def with_request(room, activated, requested=None):
    room.publish("activated_audiences.json", activated)
    room.publish("requested_audience.json", json.dumps(
        requested or {"audience_type": "books", "activation_type": "retarget", "reach": None}))


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("content,message", REQUESTS, ids=[str(i) for i in range(len(REQUESTS))])
def test_a_malformed_activation_request_is_refused_by_every_node(rooms, version, content, message):
    room = rooms.derive(version, model_evaluation=None, exclusion=version == "v3")
    with_request(room, content)
    for node in ACTIVATED_NODES:
        refused(room, node, message)


def test_an_empty_activation_request_activates_nothing(rooms):
    """`{}` names no audience: the views list the defaults, no list is persisted, and the
    publisher's list of a type the request does not name is refused, with nothing written."""
    room = rooms.derive("v3", model_evaluation=None, exclusion=True)
    with_request(room, "{}")
    advertiser = room.run("get_audiences_for_advertiser").json("activated_audiences.json")
    assert {e["is_published"] for e in advertiser["activated_audiences"]} == {False}
    assert room.run("get_audiences_for_publisher").json("activated_audiences.json") == {
        "advertiser_manifest_hash": None, "activated_audiences": []}
    assert sorted(p.name for p in room.run("persist_lookalike_audience_users").output.iterdir()) == [
        "timer_report.csv"]
    refused(room, "get_audience_user_list", "The requested audience 'books' is not available")


REQUESTED_AUDIENCES = [
    ("[]", f"{REQUESTED} must be a JSON object"),
    ("{}", f"{REQUESTED} must give 'audience_type' as a text"),
    ('{"audience_type": {"a": 1}, "activation_type": "retarget"}', f"{REQUESTED} must give 'audience_type' as a text"),
    ('{"audience_type": "books", "activation_type": "retarget", "reach": "10"}',
     f"{REQUESTED} must give 'reach' as a number"),
    ('{"audience_type": "books", "activation_type": "retarget", "x": ' + nested(3000) + "}",
     f"{REQUESTED} is nested deeper than 32 levels"),
]


@pytest.mark.parametrize("version", VERSIONS)
def test_a_malformed_requested_audience_is_refused(rooms, version):
    room = rooms.derive(version, model_evaluation=None, exclusion=version == "v3")
    activated = {"activated_audiences": [{"audience_type": "books", "activation_type": "retarget",
                                          "is_published": True}]}
    for content, message in REQUESTED_AUDIENCES:
        with_request(room, json.dumps(activated))
        room.publish("requested_audience.json", content)
        refused(room, "get_audience_user_list", message)


# ---------------------------------------------------------------- limits

def types_upload(count: int) -> str:
    return "".join(f"m{i:04d},type{i:04d}\n" for i in range(count))


@pytest.mark.parametrize("version", VERSIONS)
def test_an_upload_holds_at_most_a_thousand_audience_types(rooms, version):
    room = rooms.fresh(version)
    room.publish("audiences.csv", types_upload(1000))
    report = room.run("ingest_audiences").json("report.json")
    assert report["audiences"]["num_ingested_rows"] == 1000
    room.publish("audiences.csv", types_upload(1001))
    refused(room, "ingest_audiences", "The audiences table holds 1001 audience types; at most 1000 are allowed")


def lookalike(audience_type, reach):
    return {"audience_type": audience_type, "activation_type": "lookalike", "reach": reach,
            "exclude_seed_audience": True, "is_published": True}


TOO_FEW = "The lookalike audience at the requested reach holds too few users to be handed out"
LIMITS = [
    # 1,000 entries of one list persist that list once; one entry more is refused.
    ([lookalike("shoes", 10)] * 1000, None),
    ([lookalike("shoes", 10)] * 1001, f"{ACTIVATED} holds 1001 activated audiences; at most 1000 are allowed"),
    # 100 distinct reaches of one type and 100 distinct lists pass the limits (and ask for lists
    # too small to hand out); one more of either is refused.
    ([lookalike("shoes", r) for r in range(100)], TOO_FEW),
    ([lookalike("shoes", r) for r in range(101)],
     f"{ACTIVATED} holds 101 distinct reaches of one audience type; at most 100 are allowed"),
    ([lookalike("shoes", r) for r in range(50)] + [lookalike("books", r) for r in range(50)], TOO_FEW),
    ([lookalike("shoes", r) for r in range(51)] + [lookalike("books", r) for r in range(50)],
     f"{ACTIVATED} holds 101 distinct lookalike lists; at most 100 are allowed"),
]


@pytest.mark.parametrize("entries,message", LIMITS, ids=[str(i) for i in range(len(LIMITS))])
def test_an_activation_request_stays_within_its_limits(rooms, entries, message):
    room = rooms.derive("v3", model_evaluation=None, exclusion=True)
    room.publish("activated_audiences.json", json.dumps({"activated_audiences": entries}))
    if message is not None:
        refused(room, "persist_lookalike_audience_users", message)
        return
    listed = room.run("persist_lookalike_audience_users").json("activated_audience_users.json")
    assert [(e["audience_type"], e["reach"]) for e in listed["activated_audiences"]] == [("shoes", 10)]


@pytest.mark.parametrize("version", VERSIONS)
def test_the_report_tells_the_memberships_the_types_bound_drops(rooms, version):
    """An upload of three overlapping types: the report gives, per type, the memberships the
    bound of types an id counts in dropped, exact against what the ingestion stored."""
    import sqlite3

    room = rooms.fresh(version)
    room.publish("audiences.csv", types_bound_upload.csv_text())
    result = room.run("ingest_audiences")
    report = result.json("report.json")["audiences"]
    with contextlib.closing(sqlite3.connect(result.output / "audiences.db")) as connection:
        stored = connection.execute(
            "SELECT m.matching_id, t.audience_type FROM advertiser a JOIN matching_ids m ON m.rowid = a.matching_id "
            "JOIN audience_type_map t ON t.rowid = a.audience_type").fetchall()
    dropped = types_bound_upload.check_dropped(report, stored)
    assert (report["num_ingested_rows"], report["num_deduplicated_rows"]) == (1800, 0)
    # The rooms' secret is the one the reference's example of this upload names.
    types_bound_upload.check_documented(dropped, room.env.get("RESULT_HASH_HASH", mi_package_rooms.SECRET))

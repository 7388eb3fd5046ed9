"""The statistics scripts of compute v0 to v2, run on small comma-separated fixtures with
the korvantix_util stand-in (which has no table reader, so the scripts read the files
as plain text), checked against hand counts."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tests" / "python" / "support"))

from hostile_tables import (EMPTY_SEGMENT, EMPTY_SEGMENTS, LONG_LINES, MARK_CASES, OTHER_TABLES, TABLES,  # noqa: E402
                            mark_refusal, marked)
from hostile_tables import line_count_cases  # noqa: E402
from hostile_embeddings import FIRST_LINES, header_cases  # noqa: E402
from script_assets import copy_script  # noqa: E402
SCRIPTS = {"v0": ROOT / "assets" / "data_lab" / "publisher_data_statistics_v0.py",
           "v2": ROOT / "assets" / "data_lab" / "publisher_data_statistics_v2.py"}
THIRD = 0.3333

USERS = "u1,m1\nu1,m2\nu2,m3\nu5,m5\n"
SEGMENTS = "".join("u1,s%d\n" % i for i in range(5)) + "u2,s5\n" + "".join("u3,s%d\n" % i for i in range(6, 10))
DEMOGRAPHICS = "u1,30,f\nu3,,m\nu9,40,m\n"


def start(tmp_path, script, tables):
    """Runs the script over `tables` ({config key: text or bytes, or a Path the table's file
    links to}); returns the finished process."""
    config = {}
    for key, content in tables.items():
        folder = tmp_path / key
        folder.mkdir(parents=True)
        if isinstance(content, Path):
            (folder / "dataset.csv").symlink_to(content)
        else:
            (folder / "dataset.csv").write_bytes(content if isinstance(content, bytes) else content.encode())
        config[key] = {"path": str(folder)}
    (tmp_path / "config.json").write_text(json.dumps(config))
    env = dict(os.environ, PDS_CONFIG_PATH=str(tmp_path / "config.json"),
               PDS_RESULT_PATH=str(tmp_path / "statistics.json"),
               PYTHONPATH=str(ROOT / "tests" / "stand_ins" / "python"))
    # The script as the rooms embed it, its fragments spliced in.
    placed = copy_script(SCRIPTS[script], tmp_path / "script" / SCRIPTS[script].name)
    return subprocess.run([sys.executable, str(placed)], env=env, capture_output=True, text=True)


def run(tmp_path, script, tables):
    done = start(tmp_path, script, tables)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads((tmp_path / "statistics.json").read_text())


@pytest.mark.parametrize("script", ["v0", "v2"])
def test_counts_and_distributions(tmp_path, script):
    result = run(tmp_path, script, {"dataset_users": USERS, "dataset_segments": SEGMENTS,
                                    "dataset_demographics": DEMOGRAPHICS})
    assert result["errors"] == []
    assert result["original_number_of_unique_users"] == {"segments": 3, "matching": 3, "demographics": 3, "all": 5}
    assert result["filtered_number_of_unique_users"] == {"segments": 3, "matching": 2, "demographics": 2, "all": 3}
    # u1 has five segments, u2 one, u3 four; u1 and u2 are matchable (u1 twice in the users table).
    assert result["segments_per_user_distributions"] == {
        "1": [THIRD, 0.5], "2": [0.0, 0.0], "3": [0.0, 0.0], "4": [THIRD, 0.0], "5": [THIRD, 0.5]}
    assert result["share_of_users_per_segment_distribution"] == {"s%d" % i: THIRD for i in range(10)}
    assert result["demographics_distributions"] == {
        "30||f": [THIRD, 0.5], "n/a||m": [THIRD, 0.0], "n/a||n/a": [THIRD, 0.5]}


@pytest.mark.parametrize("script", ["v0", "v2"])
def test_too_few_segments_is_a_finding(tmp_path, script):
    result = run(tmp_path, script, {"dataset_users": USERS, "dataset_segments": "u1,s1\nu2,s2\n"})
    assert result["errors"] == ["ERROR: At least 10 distinct segments are required, found 2."]
    assert result["segments_per_user_distributions"] is None
    assert result["demographics_distributions"] is None


def test_segments_are_required_before_v2(tmp_path):
    result = run(tmp_path, "v0", {"dataset_users": USERS, "dataset_demographics": DEMOGRAPHICS})
    assert result["errors"] == ["ERROR: Require Segment data."]


def test_segments_are_optional_from_v2(tmp_path):
    result = run(tmp_path, "v2", {"dataset_users": USERS, "dataset_demographics": DEMOGRAPHICS})
    assert result["errors"] == []
    assert result["segments_per_user_distributions"] is None
    assert result["share_of_users_per_segment_distribution"] is None
    # Without embeddings and segments the considered users are those of the users table.
    assert result["filtered_number_of_unique_users"] == {"matching": 3, "demographics": 1, "all": 3}
    assert result["demographics_distributions"] == {"30||f": [THIRD, THIRD], "n/a||n/a": [0.6667, 0.6667]}


def test_embeddings_limits_and_considered_users(tmp_path):
    embeddings = "u1,a,0.1,0.2\nu2,a,0.3,0.4\n"
    result = run(tmp_path, "v2", {"dataset_users": USERS, "dataset_segments": SEGMENTS,
                                  "dataset_embeddings": embeddings})
    assert result["errors"] == ["ERROR: At least 10 distinct embeddings are required, found 2."]
    assert result["filtered_number_of_unique_users"] == {"segments": 2, "matching": 2, "embeddings": 2, "all": 2}


def test_missing_configuration(tmp_path):
    env = dict(os.environ, PDS_CONFIG_PATH=str(tmp_path / "absent.json"),
               PYTHONPATH=str(ROOT / "tests" / "stand_ins" / "python"))
    done = subprocess.run([sys.executable, str(SCRIPTS["v2"])], env=env, capture_output=True, text=True)
    assert done.returncode != 0 and "No data lab config provided" in done.stderr


# The config key of each table the fallback reader reads.
_KEYS = {"matching": "dataset_users", "segments": "dataset_segments", "demographics": "dataset_demographics"}
# Every hostile table (a users table, or another one), as (table, bytes, the safe error or the rows read).
_HOSTILE = [("matching", content, expected) for content, expected in TABLES + LONG_LINES] + \
    [OTHER_TABLES[case] for case in sorted(OTHER_TABLES)]
# Both scripts splice one reader: every case runs through v0, those of each kind of fault through v2 too.
_CASES = [("v0", n) for n in range(len(_HOSTILE))] + [("v2", n) for n in (1, 2, 4, 5, 7, 9, 10, 16, 18)]


@pytest.mark.parametrize("script, case", _CASES)
def test_the_fallback_reader_reads_a_table_whole_or_refuses_it_with_one_safe_line(tmp_path, script, case):
    """Without the platform's reader the tables are read by the strict rule every reader shares
    (the package's reader gives the same texts): a malformed row, a header line, a broken quote,
    bytes that are not UTF-8, a NUL, an overlong value or a row too short end the node with one
    safe line, rc 1 and no statistics; a table read whole counts its users."""
    table, content, expected = _HOSTILE[case]
    tables = {"dataset_users": USERS, "dataset_segments": SEGMENTS, "dataset_demographics": DEMOGRAPHICS}
    tables[_KEYS[table]] = content
    done = start(tmp_path, script, tables)
    if isinstance(expected, list):
        assert done.returncode == 0, done.stderr[-3000:]
        result = json.loads((tmp_path / "statistics.json").read_text())
        assert result["original_number_of_unique_users"]["matching"] == len({row[0] for row in expected})
        return
    assert (done.returncode, done.stderr) == (1, "Safe error: " + expected + "\n")
    assert not (tmp_path / "statistics.json").exists()


@pytest.mark.parametrize("script", ["v0", "v2"])
def test_an_empty_table_has_no_rows_and_an_embeddings_table_its_first_rows_width(tmp_path, script):
    """An empty users file is a table of no user, not a fault of the reader; the embeddings
    table's first row sets its number of values, and a header line of it is refused."""
    result = run(tmp_path / "empty", script, {"dataset_users": b"", "dataset_segments": SEGMENTS})
    assert result["original_number_of_unique_users"]["matching"] == 0
    assert result["filtered_number_of_unique_users"]["matching"] == 0
    embeddings = "".join("u%d,all,%s\n" % (n, ",".join(["0.5"] * 12)) for n in (1, 2, 3))
    result = run(tmp_path / "embeddings", script, {"dataset_users": USERS, "dataset_segments": SEGMENTS,
                                                   "dataset_embeddings": embeddings})
    assert result["errors"] == []
    assert result["original_number_of_unique_users"]["embeddings"] == 3
    done = start(tmp_path / "header", script, {"dataset_users": USERS, "dataset_segments": SEGMENTS,
                                               "dataset_embeddings": "user_id,scope,e0\nu1,all,0.5\n"})
    assert (done.returncode, done.stderr) == (
        1, "Safe error: The table 'embeddings' starts with a header line; it must hold data rows only\n")
    done = start(tmp_path / "narrow", script, {"dataset_users": USERS, "dataset_segments": SEGMENTS,
                                               "dataset_embeddings": "u1\nu2\n"})
    assert (done.returncode, done.stderr) == (
        1, "Safe error: The table 'embeddings' has 1 value at line 1, expected at least 2\n")


# (config key, its table's bytes, the safe error): the shared tables of faults past a line end once
# miscounted, and of the header lines of the embeddings.
_SHARED = [*(("dataset_segments", data, message) for data, message in line_count_cases("segments").values()),
           *(("dataset_embeddings", data, FIRST_LINES[line]) for line, data in header_cases().items())]


@pytest.mark.parametrize("key, content, expected", _SHARED, ids=range(len(_SHARED)))
def test_the_fallback_reader_names_the_line_and_the_header_as_every_reader(tmp_path, key, content, expected):
    """The fallback reader, spliced into both scripts, counts the lines of the shared tables as
    every reader counts them and tells a header line of the embeddings by the one rule."""
    tables = {"dataset_users": USERS, "dataset_segments": SEGMENTS, key: content}
    done = start(tmp_path, "v2", tables)
    assert (done.returncode, done.stderr) == (1, "Safe error: " + expected + "\n")
    assert not (tmp_path / "statistics.json").exists()


@pytest.mark.parametrize("script", ["v0", "v2"])
def test_the_fallback_reader_refuses_a_table_that_is_a_link(tmp_path, script):
    """A users table that links to a file outside the upload is refused with the one text every
    reader gives, before any of the file it leads to is read."""
    outside = tmp_path / "outside.csv"
    outside.write_text("".join("x%d,m%d\n" % (n, n) for n in range(300)))
    done = start(tmp_path / "run", script, {"dataset_users": outside, "dataset_segments": SEGMENTS})
    assert (done.returncode, done.stderr) == (
        1, "Safe error: The table 'matching' holds a symbolic link; an upload is read from its own files only\n")
    assert not (tmp_path / "run" / "statistics.json").exists()


_SEGMENT_LINES = ["u%d,s%d" % (n % 3 + 1, n) for n in range(10)]


@pytest.mark.parametrize("script", ["v0", "v2"])
@pytest.mark.parametrize("case", sorted(MARK_CASES) + sorted(EMPTY_SEGMENTS))
def test_the_fallback_reader_reads_marks_and_empty_segments_as_every_reader(tmp_path, script, case):
    """One byte-order mark before the table is its encoding mark; a row that starts with another,
    and a segment left empty (bare or quoted), are refused as every other reader refuses them."""
    if case in MARK_CASES:
        content, expected = marked(_SEGMENT_LINES, case), mark_refusal("segments", case)
    else:
        content, expected = EMPTY_SEGMENTS[case], EMPTY_SEGMENT
    done = start(tmp_path, script, {"dataset_users": USERS, "dataset_segments": content})
    if expected is None:
        assert done.returncode == 0, done.stderr[-3000:]
        result = json.loads((tmp_path / "statistics.json").read_text())
        assert result["original_number_of_unique_users"]["segments"] == 3
        return
    assert (done.returncode, done.stderr) == (1, "Safe error: " + expected + "\n")
    assert not (tmp_path / "statistics.json").exists()

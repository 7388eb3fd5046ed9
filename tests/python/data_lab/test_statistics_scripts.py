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

from script_assets import copy_script  # noqa: E402
SCRIPTS = {"v0": ROOT / "assets" / "data_lab" / "publisher_data_statistics_v0.py",
           "v2": ROOT / "assets" / "data_lab" / "publisher_data_statistics_v2.py"}
THIRD = 0.3333

USERS = "u1,m1\nu1,m2\nu2,m3\nu5,m5\n"
SEGMENTS = "".join("u1,s%d\n" % i for i in range(5)) + "u2,s5\n" + "".join("u3,s%d\n" % i for i in range(6, 10))
DEMOGRAPHICS = "u1,30,f\nu3,,m\nu9,40,m\n"


def run(tmp_path, script, tables):
    config = {}
    for key, content in tables.items():
        folder = tmp_path / key
        folder.mkdir()
        (folder / "dataset.csv").write_text(content)
        config[key] = {"path": str(folder)}
    (tmp_path / "config.json").write_text(json.dumps(config))
    env = dict(os.environ, PDS_CONFIG_PATH=str(tmp_path / "config.json"),
               PDS_RESULT_PATH=str(tmp_path / "statistics.json"),
               PYTHONPATH=str(ROOT / "tests" / "stand_ins" / "python"))
    # The script as the rooms embed it, its fragments spliced in.
    placed = copy_script(SCRIPTS[script], tmp_path / "script" / SCRIPTS[script].name)
    done = subprocess.run([sys.executable, str(placed)], env=env, capture_output=True, text=True)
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

"""The data-lab statistics script run against the Spark package archives: statistics.json
of small fixtures against hand counts, the findings that null the distributions, the Spark
settings handed to the session, and the configuration errors."""
import json
from pathlib import Path

import pytest

from sandbox import ARCHIVES, REPO, run_script
from statistics_fixture import (approx as _approx, demographics_frame, embeddings_frame, expected, segments_frame,
                                users_frame)

# The statistics script and package archive of each data-lab compute version: v3 and v4
# carry the media insights v3 archive, v5 the v4 archive, v6 to v10 the v5 archive.
SCRIPT = {"v3": REPO / "assets" / "data_lab" / "publisher_data_statistics_v3.py",
          "v5": REPO / "assets" / "data_lab" / "publisher_data_statistics_v5.py",
          "v6": REPO / "assets" / "data_lab" / "publisher_data_statistics_v5.py"}
ARCHIVE = {"v3": ARCHIVES / "media_insights" / "kx_media_dcr_v3.tar.gz",
           "v5": ARCHIVES / "media_insights" / "kx_media_dcr_v4.tar.gz",
           "v6": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"}
KEYS = ["errors", "original_number_of_unique_users", "filtered_number_of_unique_users",
        "segments_per_user_distributions", "share_of_users_per_segment_distribution", "demographics_distributions"]
CONFIG_KEYS = {"matching": "dataset_users", "segments": "dataset_segments", "demographics": "dataset_demographics",
               "embeddings": "dataset_embeddings"}


def run_statistics(tmp_path: Path, version: str, frames, config=None, env=None):
    root = tmp_path / "node"
    mounts = {}
    staging = tmp_path / "datasets"
    for kind, frame in frames.items():
        (staging / kind).mkdir(parents=True, exist_ok=True)
        frame.to_parquet(staging / kind / "dataset.parquet", index=False)
        mounts[kind] = staging / kind
    if config is None:
        config = {key: None for key in CONFIG_KEYS.values()}
        for kind in frames:
            config[CONFIG_KEYS[kind]] = {"path": f"{root}/input/{kind}/dataset.parquet"}
    mounts["datalab_config.json"] = json.dumps(config)
    return run_script(root, SCRIPT[version], "publisher_data_statistics.py", ARCHIVE[version], mounts,
                      {"STAND_IN_SPARK_LOG": str(tmp_path / "spark.log"), **(env or {})})


CASES = {
    "users_segments_demographics": lambda: {"matching": users_frame(), "segments": segments_frame(),
                                            "demographics": demographics_frame()},
    "with_embeddings": lambda: {"matching": users_frame(), "segments": segments_frame(),
                                "demographics": demographics_frame(), "embeddings": embeddings_frame()},
    "users_only": lambda: {"matching": users_frame()},
    "users_demographics": lambda: {"matching": users_frame(), "demographics": demographics_frame()},
}


@pytest.mark.parametrize("case,version", [(case, "v6") for case in sorted(CASES)]
                         + [("users_segments_demographics", "v5")])
def test_statistics_match_hand_counts(spark, tmp_path, case, version):
    frames = CASES[case]()
    result = run_statistics(tmp_path, version, frames)
    assert result.code == 0, result.stderr
    text = (result.output / "statistics.json").read_text()
    statistics = json.loads(text)
    assert list(statistics) == KEYS
    want = expected(frames)
    for key in KEYS:
        assert _approx(statistics[key]) == _approx(want[key]), key
    # The standard encoder's default form, on one line.
    assert text == json.dumps(statistics)
    report = (result.output / "timer_report.csv").read_text().splitlines()
    assert report[0] == "scope,start_ts,end_ts,total_seconds,nr,error,tags"
    assert any(line.startswith("compute_statistics,") for line in report[1:])
    sessions = [json.loads(line) for line in (tmp_path / "spark.log").read_text().splitlines()]
    assert [s["name"] for s in sessions] == ["DataLab"]
    settings = dict(sessions[0]["config"])
    assert set(settings) == {"spark.sql.shuffle.partitions", "spark.default.parallelism", "spark.sql.files.minPartitionNum",
                             "spark.driver.cores", "spark.driver.memory", "spark.executor.cores", "spark.executor.memory",
                             "spark.local.dir"}
    assert int(settings["spark.sql.shuffle.partitions"]) >= 1 and int(settings["spark.driver.cores"]) >= 1


def test_hand_counts_of_the_fixture():
    """The oracle itself, against counts done on paper for the main fixture."""
    want = expected(CASES["users_segments_demographics"]())
    # Segment users: 40..279 divisible by 2, 3 or 5 -> 176 of 240.
    assert want["original_number_of_unique_users"] == {"matching": 260, "segments": 176, "demographics": 300,
                                                       "all": 320}
    # Of them, u040..u239 are matchable: 146.
    assert want["filtered_number_of_unique_users"] == {"matching": 146, "segments": 176, "demographics": 176,
                                                       "all": 176}
    assert want["share_of_users_per_segment_distribution"]["seg_a"] == 120 / 176
    # Three segments: multiples of 30, eight from u060 to u270, six of them matchable.
    assert want["segments_per_user_distributions"]["3"] == [8 / 176, 6 / 146]
    assert "n/a||n/a" in want["demographics_distributions"]


@pytest.mark.parametrize("version,frames,errors", [
    ("v5", {"matching": users_frame(), "segments": segments_frame().iloc[:0]}, ["The segments dataset is empty"]),
    ("v6", {"matching": users_frame(), "segments": segments_frame().iloc[:0]}, ["The segments dataset is empty"]),
    # One distinct segment is too few for a distribution from v6 on; v5 still reports it.
    ("v5", {"matching": users_frame(), "segments": segments_frame(distinct=1)}, []),
    ("v6", {"matching": users_frame(), "segments": segments_frame(distinct=1)},
     ["The segments dataset holds 1 distinct segments; at least 2 are needed"]),
    ("v6", {"matching": users_frame(), "embeddings": embeddings_frame()[["user_id", "scope"]]},
     ["The embeddings dataset holds no embedding columns"]),
])
def test_findings_null_the_distributions(spark, tmp_path, version, frames, errors):
    result = run_statistics(tmp_path, version, frames)
    assert result.code == 0, result.stderr
    statistics = result.json("statistics.json")
    assert statistics["errors"] == errors
    assert _approx(statistics) == _approx(expected(frames, errors))


@pytest.mark.parametrize("config,message", [
    ({"dataset_users": {"path": "/x"}, "dataset_extra": None}, "Unknown key 'dataset_extra' in the data-lab configuration"),
    ({"dataset_segments": None}, "The data-lab configuration names no users dataset"),
    ({"dataset_users": {"name": "x"}}, "The entry 'dataset_users' of the data-lab configuration needs a path"),
    ([], "The data-lab configuration must hold a JSON object"),
])
def test_bad_configurations_fail_safely(spark, tmp_path, config, message):
    result = run_statistics(tmp_path, "v6", {"matching": users_frame()}, config=config)
    assert (result.code, result.safe_error) == (1, message)
    assert not (result.output / "statistics.json").exists()


def test_missing_dataset_and_result_path(spark, tmp_path):
    config = {"dataset_users": {"path": str(tmp_path / "nowhere.parquet")}}
    result = run_statistics(tmp_path, "v6", {}, config=config)
    assert (result.code, result.safe_error) == (1, "Cannot read the matching dataset")
    target = tmp_path / "elsewhere.json"
    result = run_statistics(tmp_path, "v6", {"matching": users_frame()}, env={"PDS_RESULT_PATH": str(target)})
    assert result.code == 0 and json.loads(target.read_text())["errors"] == []
    assert not (result.output / "statistics.json").exists() and (result.output / "timer_report.csv").exists()


def test_v3_archive_counts_the_same_users(spark, tmp_path):
    """The SQLite-era archive of computes v3 and v4 runs its own script over the same datasets:
    the user counts agree with the hand counts."""
    frames = CASES["with_embeddings"]()
    result = run_statistics(tmp_path, "v3", frames)
    assert result.code == 0, result.stderr
    statistics = result.json("statistics.json")
    want = expected(frames)
    assert list(statistics) == KEYS and statistics["errors"] == []
    for key in ("original_number_of_unique_users", "filtered_number_of_unique_users"):
        assert statistics[key] == want[key], key
    sessions = [json.loads(line) for line in (tmp_path / "spark.log").read_text().splitlines()]
    assert [len(s["input_files"]) for s in sessions] == [4] and sessions[0]["config"] is None

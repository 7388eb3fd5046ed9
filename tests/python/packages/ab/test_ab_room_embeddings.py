"""Embeddings in the rooms of AB media v7: the ingestion node, the relevant users and the
training data run as room scripts against the committed archive, so the name under which the
embeddings are stored is the one the later scripts read; and the Spark session that each of
these scripts opens with the package's defaults."""
import json
import os
import sys
from pathlib import Path

import pandas as pd
import pytest

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "packages" / "spark"))
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))

from ab_modules import ab_archive, stored_name, user  # noqa: E402
from parquet_chunks import chunk_forms  # noqa: E402
from sandbox import run_script  # noqa: E402
from spark_cluster import task_heap  # noqa: E402
from hostile_embeddings import FIRST_LINES, header_cases  # noqa: E402

SCRIPTS = REPO / "assets" / "ab_media" / "family_v7"
CONFIG = json.dumps({"enableRemarketing": False, "enableHideAbsoluteAudienceSizes": False,
                     "enableRuleBasedAudiences": True})
# Users 0 to 29 of the fixture room carry three embedding values (user 6 one missing), and
# one user the matching data does not know; users 1, 7, 11, 13, 17, 19, 23 and 29 have no segment.
EMBEDDED = range(30)


def embedding(i):
    return [i / 10, 1.0, 0.0 if i == 6 else float(-i)]


def embeddings_upload():
    rows = [f"{user(i)},all,{','.join('' if (i == 6 and k == 2) else repr(v) for k, v in enumerate(embedding(i)))}"
            for i in EMBEDDED]
    return "\n".join(rows + ["u900,all,1.0,2.0,3.0"]) + "\n"


@pytest.fixture(scope="module")
def v7_nodes(room, spark, tmp_path_factory):
    base = tmp_path_factory.mktemp("ab_v7_embeddings")
    archive = ab_archive("v7")
    folders = {}
    for dataset in ("matching", "segments", "demographics"):
        folder = base / "uploads" / f"ingest_{dataset}"
        folder.mkdir(parents=True)
        (folder / stored_name("v7", dataset)).write_bytes(Path(room[dataset]).read_bytes())
        folders[f"ingest_{dataset}"] = folder
    folders["compute_overlap"] = Path(room["overlap_dir"])
    results = {}

    def run(name, script, *upstream, **files):
        mounts = {"config.json": CONFIG, **{n: folders[n] for n in upstream}, **files}
        results[name] = run_script(base / name, SCRIPTS / script, "run.py", archive, mounts,
                                   {"STAND_IN_SPARK_LOG": str(base / name / "spark.log")})
        results[name].spark_log = [json.loads(line) for line in (base / name / "spark.log").read_text().splitlines()]
        results[name].root = base / name
        assert results[name].code == 0, results[name].stderr[-600:]
        folders[name] = results[name].output

    run("ingest_embeddings", "ingest_embeddings.py", embeddings=embeddings_upload())
    run("compute_relevant_users", "relevant_users.py", "ingest_matching", "ingest_segments", "ingest_embeddings")
    run("prepare_user_data", "training_data.py", "compute_relevant_users", "ingest_segments", "ingest_demographics",
        "ingest_matching", "ingest_embeddings", "compute_overlap")
    return results


@pytest.mark.parametrize("line", sorted(header_cases()))
def test_a_header_line_of_the_embeddings_is_refused_as_every_lineage_refuses_it(spark, tmp_path, line):
    """The shared header lines of the embeddings (`hostile_embeddings.FIRST_LINES`), through the
    room's ingestion node: refused with the text of every lineage, nothing stored."""
    result = run_script(tmp_path / "node", SCRIPTS / "ingest_embeddings.py", "run.py", ab_archive("v7"),
                        {"config.json": CONFIG, "embeddings": header_cases()[line]})
    assert (result.code, result.safe_error) == (1, FIRST_LINES[line]), result.stderr[-2000:]
    assert not any(result.output.iterdir())


def test_relevant_users_are_the_matchable_users_with_embeddings(v7_nodes):
    users = pd.read_parquet(v7_nodes["compute_relevant_users"].output / "relevant_users.parquet")
    # Without the embeddings the relevant users would be the 220 users with a segment, without scope.
    assert sorted(users.itertuples(index=False, name=None)) == [(user(i), "all") for i in EMBEDDED]


def test_training_data_carries_the_embeddings(v7_nodes):
    output = v7_nodes["prepare_user_data"].output
    features = json.loads((output / "training_data.json").read_text())["feature_columns"]
    assert features[:3] == ["e0", "e1", "e2"]
    table = pd.read_parquet(output / "training_data.parquet").set_index("user_id")
    assert list(table.index) == [user(i) for i in EMBEDDED]
    # A table this small is one part, whatever the session's eight partitions ask for.
    assert len(list((output / "training_data.parquet").glob("*.parquet"))) == 1
    # A table of embeddings is written as the media insights training table is: no column
    # dictionary-encoded, and its lists (the values and the one-hot positions), which hold no
    # missing element, each written as a repeated value.
    assert chunk_forms(output / "training_data.parquet") == {
        name: {("SNAPPY", False)} for name in ("user_id", "embedding.array", "one_hot.array")}
    # The embedding values as one list a user, read as the package reads them.
    assert [list(values) for values in table["embedding"]] == [embedding(i) for i in EMBEDDED]
    # The one-hot features follow the embedding columns; each user lists the positions of the
    # ones it holds. A user with embeddings but no segment holds no segment feature.
    segment_columns = [c for c in features if c.startswith("s_")]
    assert len(segment_columns) == 3
    segment_positions = {features.index(c) - 3 for c in segment_columns}
    for i in (1, 7, 11, 13, 17, 19, 23, 29):
        assert not segment_positions & set(table.loc[user(i), "one_hot"])
    assert segment_positions <= set(table.loc[user(0), "one_hot"])  # user 0 is in sports, music and travel


def test_scripts_open_the_default_spark_session(v7_nodes):
    """Named "Spark", temporary files in a folder of the run's own under the node's "/scratch"
    (gone once the node is over), eight tasks in parallel, and memory and cores of the task for
    the driver and every executor; the v7 scripts name no inputs."""
    for name, result in v7_nodes.items():
        [session] = result.spark_log
        settings = dict(session["config"])
        own = Path(session["working_dir"])
        assert (session["name"], own.parent, session["input_files"]) == ("Spark", result.root / "scratch", []), name
        assert own.name.startswith(".scratch.partial-") and not own.exists(), name
        assert (settings["spark.default.parallelism"], settings["spark.sql.shuffle.partitions"],
                settings["spark.sql.files.minPartitionNum"]) == ("8", "8", "8"), name
        # Driver and executors sized for the task's container, as the media insights packages
        # size them, with the node's scratch folder for their files.
        assert settings["spark.executor.memory"] == settings["spark.driver.memory"] == task_heap(), name
        assert settings["spark.executor.cores"] == settings["spark.driver.cores"] == str(len(os.sched_getaffinity(0)))
        assert settings["spark.local.dir"] == str(own), name


"""The chunked validation pipeline, its merge step and the Spark tuning helpers.

The pipeline's run script takes the chunk size as an argument; the tests pass
a few bytes so that small fixtures take the chunked, parallel path.
"""
import importlib.util
import json

import pytest

from conftest import GIB, MIB, VALIDATION_ASSETS, validation_config
from script_assets import copy_script

DRIVERS = ["driver_v2.py", "driver_v4.py", "driver_v5.py", "driver_v6.py"]
ONE_COLUMN = [{"formatType": "INTEGER", "allowNull": False}]


def driver_copy(sandbox, name):
    """The driver as the room carries it (its fragments spliced), written into the sandbox."""
    return copy_script(VALIDATION_ASSETS / name, sandbox.path(f"/input/{name}"))


def load_driver(sandbox, name, monkeypatch):
    monkeypatch.setenv("PVL_SANDBOX_ROOT", str(sandbox.root))
    spec = importlib.util.spec_from_file_location(f"driver_{name}_{id(sandbox)}", driver_copy(sandbox, name))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_pipeline(sandbox, module, name, data, chunk_size, env=None, numbered=True):
    folders = module.RunFolders(str(sandbox.path("/scratch")), str(sandbox.path("/tmp")))
    module.write_pipeline_scripts(folders)
    config = sandbox.mount_file("validation_config", validation_config(ONE_COLUMN))
    lines = data.splitlines(keepends=True)
    text = "".join(f"{i},{line}" for i, line in enumerate(lines)) if numbered else data
    source = sandbox.mount_file("numbered.csv", text)
    command = ["bash", folders.run_script, str(sandbox.path("/bin/validate")), str(config), str(source),
               str(sandbox.path("/output/report.json")), str(sandbox.path("/output/types")), str(chunk_size),
               str(driver_copy(sandbox, name))] + ([] if numbered else ["plain"])
    return sandbox.run(command, env, timeout=120), source


@pytest.mark.parametrize("name", DRIVERS)
def test_chunks_are_validated_and_merged_in_order(sandbox, monkeypatch, name):
    module = load_driver(sandbox, name, monkeypatch)
    sandbox.set_memory_limit(GIB)
    # 40 rows of 3 bytes ("12\n"); every 7th value is not an integer.
    data = "".join(("x\n" if i % 7 == 3 else f"{i:02d}\n") for i in range(40))
    result, source = run_pipeline(sandbox, module, name, data, 20, {"STAND_IN_NPROC": "4"},
                                  numbered=name != "driver_v2.py")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Parallelism is 3" in result.stdout
    report = json.loads(sandbox.path("/output/report.json").read_text())["report"]
    bad_rows = [i for i in range(40) if i % 7 == 3]
    assert [e["location"]["row"] for e in report["columns"][0]["recordedErrors"]] == bad_rows
    assert report["columns"][0]["numErrorsTotal"] == len(bad_rows)
    assert report["outcome"] == "FAILED" and report["numInvalidRowsTotal"] == len(bad_rows)
    assert len(sandbox.validate_calls()) > 3
    # Every chunk the program saw holds whole data lines, without numbers.
    assert "".join(call["data"] for call in sorted(
        sandbox.validate_calls(), key=lambda c: int(c["csv"].rsplit("_", 1)[1].split(".")[0]))) == data
    assert json.loads(sandbox.path("/output/types").read_text()) == ["INTEGER"]
    leftovers = sorted(p.name for p in sandbox.path("/tmp").iterdir()
                       if p.name.startswith(("input_", "output_", "row_count_", "types_")))
    assert leftovers == []


@pytest.mark.parametrize("extra, chunked", [(0, True), (1, False)])
def test_file_of_exactly_the_chunk_size_is_chunked(sandbox, monkeypatch, extra, chunked):
    module = load_driver(sandbox, "driver_v6.py", monkeypatch)
    sandbox.set_memory_limit(GIB)
    data = "1\n" * 10
    size = len("".join(f"{i},{line}" for i, line in enumerate(data.splitlines(keepends=True))))
    result, _ = run_pipeline(sandbox, module, "driver_v6.py", data, size + extra)
    assert result.returncode == 0, result.stderr
    assert ("Parallelism is" in result.stdout) == chunked


@pytest.mark.parametrize(
    "processors, limit, expected",
    [
        ("4", str(GIB), "Parallelism is 3"),
        ("64", str(100 * GIB), "Parallelism is 12"),
        # One processor or little memory still gives one worker.
        ("1", str(GIB), "Parallelism is 1"),
        ("8", str(200 * MIB), "Parallelism is 1"),
        # No cgroup limit: only the processors bound the parallelism.
        ("8", "max", "Parallelism is 7"),
        ("32", "max", "Parallelism is 12"),
    ],
)
def test_parallelism(sandbox, monkeypatch, processors, limit, expected):
    module = load_driver(sandbox, "driver_v5.py", monkeypatch)
    sandbox.set_memory_limit(limit)
    result, _ = run_pipeline(sandbox, module, "driver_v5.py", "1\n2\n3\n", 4, {"STAND_IN_NPROC": processors})
    assert result.returncode == 0, result.stderr
    assert expected in result.stdout.splitlines()
    assert json.loads(sandbox.path("/output/report.json").read_text())["report"]["outcome"] == "PASSED"


def test_older_cgroup_file_and_missing_limit(sandbox, monkeypatch):
    module = load_driver(sandbox, "driver_v5.py", monkeypatch)
    result, _ = run_pipeline(sandbox, module, "driver_v5.py", "1\n2\n", 4)
    assert result.returncode == 1
    assert "Cannot determine available memory" in result.stdout
    legacy = sandbox.path("/sys/fs/cgroup/memory/memory.limit_in_bytes")
    legacy.parent.mkdir(parents=True)
    legacy.write_text(str(GIB))
    result, _ = run_pipeline(sandbox, module, "driver_v5.py", "1\n2\n", 4, {"STAND_IN_NPROC": "4"})
    assert result.returncode == 0 and "Parallelism is 3" in result.stdout


@pytest.mark.parametrize("name", ["driver_v2.py", "driver_v6.py"])
def test_failing_chunk_fails_the_pipeline(sandbox, monkeypatch, name):
    module = load_driver(sandbox, name, monkeypatch)
    sandbox.set_memory_limit(GIB)
    data = "".join(f"{i}\n" for i in range(30))
    result, _ = run_pipeline(sandbox, module, name, data, 12, {"STAND_IN_VALIDATE_FAIL_ON": "17",
                                                                 "STAND_IN_NPROC": "3"},
                             numbered=name != "driver_v2.py")
    assert result.returncode != 0
    assert "Error during validation" in result.stdout
    assert not sandbox.path("/output/report.json").exists()


def chunk_report(errors, total, outcome="PASSED", schema_rows=(), invalid=0):
    return {
        "version": "v0",
        "report": {
            "columns": [{"column": 0, "recordedErrors": [{"location": {"row": r}} for r in errors],
                         "numErrorsTotal": total}],
            "schema": {"recordedErrors": [{"row": r} for r in schema_rows], "numErrorsTotal": len(schema_rows)},
            "table": {"recordedErrors": [{"code": "T"}], "numErrorsTotal": 1},
            "outcome": outcome,
            "numInvalidRowsTotal": invalid,
        },
    }


def test_merge_single_caps_and_shifts(sandbox, monkeypatch):
    module = load_driver(sandbox, "driver_v6.py", monkeypatch)
    merged = module.empty_report()
    module.merge_single(merged, chunk_report(range(300), 300, schema_rows=[1, 2], invalid=3), 0)
    module.merge_single(merged, chunk_report(range(300), 350, "FAILED", schema_rows=[0], invalid=4), 1000)
    report = merged["report"]
    rows = [e["location"]["row"] for e in report["columns"][0]["recordedErrors"]]
    assert len(rows) == 499 and rows[299] == 299 and rows[300] == 1000 and rows[-1] == 1198
    assert report["columns"][0]["numErrorsTotal"] == 650
    assert report["schema"] == {"recordedErrors": [{"row": 1}, {"row": 2}, {"row": 1000}], "numErrorsTotal": 3}
    assert report["table"]["numErrorsTotal"] == 2 and len(report["table"]["recordedErrors"]) == 2
    assert report["outcome"] == "FAILED" and report["numInvalidRowsTotal"] == 7


def test_merge_result_stops_at_the_first_unfinished_chunk(sandbox, monkeypatch):
    module = load_driver(sandbox, "driver_v6.py", monkeypatch)
    tmp = sandbox.path("/tmp")
    for index in (1, 3):
        (tmp / f"output_{index}.json").write_text(json.dumps(chunk_report([0], 1)))
        (tmp / f"row_count_{index}").write_text("5\n")
        (tmp / f"types_{index}").write_text(f"types {index}")
    module.merge_result(3)
    merged = json.loads((tmp / "merge_current").read_text())
    assert [e["location"]["row"] for e in merged["report"]["columns"][0]["recordedErrors"]] == [0]
    assert (tmp / "merge_low_watermark").read_text() == "1" and (tmp / "merge_row_offset").read_text() == "5"
    (tmp / "output_2.json").write_text(json.dumps(chunk_report([1], 1)))
    (tmp / "row_count_2").write_text("5\n")
    module.merge_result(3)
    merged = json.loads((tmp / "merge_current").read_text())
    assert [e["location"]["row"] for e in merged["report"]["columns"][0]["recordedErrors"]] == [0, 6, 10]
    assert (tmp / "merge_types").read_text() == "types 3"
    assert not (tmp / "output_3.json").exists()


@pytest.mark.parametrize(
    "file_size, memory, processors, expected",
    [(GIB, 16 * GIB, 8, 25), (0, 16 * GIB, 8, 200), (10 * MIB, 16 * GIB, 8, 1), (100 * GIB, 4 * GIB, 2, 301)],
)
def test_partition_count(sandbox, monkeypatch, file_size, memory, processors, expected):
    module = load_driver(sandbox, "driver_v6.py", monkeypatch)
    monkeypatch.setattr(module, "path_size", lambda path: file_size)
    assert module.partition_count(["x"], memory, processors) == expected


@pytest.mark.parametrize("limit, expected", [(str(8 * GIB), 7 * GIB), ("max", None), (None, 3 * GIB)])
def test_spark_memory_from_cgroup(sandbox, monkeypatch, capsys, limit, expected):
    module = load_driver(sandbox, "driver_v6.py", monkeypatch)
    if limit is not None:
        sandbox.set_memory_limit(limit)
    import psutil

    monkeypatch.setattr(psutil, "virtual_memory", lambda: type("M", (), {"available": 5 * GIB + 123})())
    settings = dict(module.get_spark_config([], str(sandbox.path("/scratch"))))
    assert int(settings["spark.driver.memory"]) == (expected if expected is not None else 4 * GIB // 4096 * 4096)
    assert settings["spark.sql.shuffle.partitions"] == "200"
    if limit is None:
        assert "Unable to determine available memory from cgroup, assuming 4G" in capsys.readouterr().out


def test_path_size(sandbox, monkeypatch, tmp_path):
    import pyarrow as pa
    import pyarrow.parquet as pq

    module = load_driver(sandbox, "driver_v6.py", monkeypatch)
    (tmp_path / "f.csv").write_bytes(b"x" * 10)
    folder = tmp_path / "d"
    folder.mkdir()
    (folder / "a").write_bytes(b"x" * 3)
    (folder / "b").write_bytes(b"x" * 4)
    pq.write_table(pa.table({"a": list(range(100))}), tmp_path / "t.parquet")
    assert module.path_size(str(tmp_path / "f.csv")) == 10
    assert module.path_size(str(folder)) == 7
    assert module.path_size(str(tmp_path / "t.parquet")) == pq.ParquetFile(
        tmp_path / "t.parquet").metadata.row_group(0).column(0).total_uncompressed_size
    with pytest.raises(ValueError, match="is neither a file nor a directory."):
        module.path_size(str(tmp_path / "missing"))

    # A part file whose name is no UTF-8 text (a raw UnicodeEncodeError of the Parquet library's)
    # is refused in one line, its name escaped.
    import os

    for name in (b"part-\xff\xfe.parquet", b"caf\xe9.parquet"):
        parts = tmp_path / f"parts{len(name)}.parquet"
        parts.mkdir()
        with open(os.path.join(os.fsencode(parts), name), "wb") as part:
            pq.write_table(pa.table({"a": [1]}), part)
        with pytest.raises(ValueError) as caught:
            module.path_size(str(parts))
        shown = name.decode("utf-8", "surrogateescape").encode("unicode_escape").decode()
        assert str(caught.value) == f"The Parquet dataset has a part file whose name is not UTF-8 text: '{shown}'"


def test_spark_write_is_checked_before_the_copy(sandbox, monkeypatch, tmp_path):
    """The driver copies the dataset only once every row Spark reported for the write is in the
    files it sees: part files left on an executor's disk fail the run instead of leaving an
    empty or partial dataset."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    module = load_driver(sandbox, "driver_v6.py", monkeypatch)
    settings = dict(module.get_spark_config([], str(sandbox.path("/scratch/own"))))
    assert settings["spark.executor.cores"] == settings["spark.driver.cores"]
    assert settings["spark.executor.memory"] == "%dk" % (int(settings["spark.driver.memory"]) // 1024)
    assert settings["spark.local.dir"] == str(sandbox.path("/scratch/own"))
    folder = tmp_path / "written.parquet"
    folder.mkdir()
    (folder / "_SUCCESS").write_bytes(b"")
    with pytest.raises(RuntimeError, match="^" + module.WRITE_NOT_SHARED + "$"):
        module.check_written(str(folder), 0)  # the marker alone: no data file arrived
    for part, rows in (("part-0.parquet", 3), ("part-1.parquet", 2)):
        pq.write_table(pa.table({"a": list(range(rows))}), folder / part)
    module.check_written(str(folder), 5)
    for reported in (4, 6, 500):
        with pytest.raises(RuntimeError, match="^" + module.WRITE_NOT_SHARED + "$"):
            module.check_written(str(folder), reported)

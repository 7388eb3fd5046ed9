"""Spark paths of the validation drivers, run for real with a local Spark.

The drivers run in the test process through its Spark session, which the
stand-in of the maker's helper hands them; the run that reads everything the
program and its Spark print starts the driver as a process of its own.
"""
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from conftest import FIXTURES, GIB, VALIDATION_ASSETS, validation_config, unique_on
from drivers import driver_command, left_behind, run_driver
from script_assets import script_bytes

pytest.importorskip("pyspark")

COLUMNS = [
    {"name": "key", "formatType": "STRING", "allowNull": True},
    {"name": "amount", "formatType": "INTEGER", "allowNull": False},
    {"formatType": "FLOAT", "allowNull": True},
]
DATA = "a,1,0.5\nb,2,\na,3,1.5\nc,4,2\na,5,3\n"
EXPECTED_COLUMNS = {"key": ["a", "b", "a", "c", "a"], "amount": [1, 2, 3, 4, 5], "c2": [0.5, None, 1.5, 2.0, 3.0]}


def ok(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def read_dataset(path):
    table = pq.read_table(path)
    rows = sorted(zip(*table.to_pydict().values()), key=lambda row: row[1])
    return table.schema, {name: [row[i] for row in rows] for i, name in enumerate(table.column_names)}


@pytest.mark.parametrize("driver", ["driver_v4.py", "driver_v5.py", "driver_v6.py"])
def test_spark_duplicates_and_parquet(sandbox, spark, driver):
    sandbox.set_memory_limit(2 * GIB)
    config = validation_config(COLUMNS, unique_on([0], [1]))
    result = ok(run_driver(sandbox, driver, config, DATA, "/output/dataset.parquet", force_spark=driver != "driver_v4.py",
                           spark=spark))
    uniqueness = sandbox.output_report()["report"]["uniqueness"]
    assert uniqueness == {
        "recordedErrors": [{"code": "DUPLICATE_KEY", "location": {"row": r, "columns": [0]}} for r in (0, 2, 4)],
        "numErrorsTotal": 3,
    }
    assert sandbox.output_report()["report"]["outcome"] == "FAILED"
    # Spark writes a folder of part files.
    assert sandbox.path("/output/dataset.parquet").is_dir()
    schema, columns = read_dataset(sandbox.path("/output/dataset.parquet"))
    assert schema.types == [pa.string(), pa.int32(), pa.float32()]
    assert columns == EXPECTED_COLUMNS
    call, = sandbox.spark_calls()
    # The engine works in the run's own scratch folder (a hidden one inside the root's), which
    # goes with all it holds, the engine's output before its copy included, when the run ends.
    own = call["working_dir"]
    assert own.startswith(str(sandbox.path("/scratch")) + "/.scratch.partial-") and call["name"] == "Validation"
    if driver == "driver_v6.py":
        assert call["input_files"] is None
        assert dict(call["config"])["spark.driver.memory"] == str(GIB)
        assert dict(call["config"])["spark.local.dir"] == own
        assert "Finding duplicates took" in result.stdout and "Persisting DF took" not in result.stdout
    else:
        assert call["input_files"] == [own + "/dataset.csv"] and call["config"] is None
        assert "Persisting DF took" in result.stdout
    assert left_behind(sandbox) == []


def test_v4_spark_csv_with_blank_lines_and_empty_parquet(sandbox, spark, tmp_path):
    from conftest import Sandbox

    config = validation_config([{"name": "value", "formatType": "STRING", "allowNull": True}], unique_on([0]))
    ok(run_driver(sandbox, "driver_v4.py", config, FIXTURES / "blank_lines.csv", spark=spark))
    assert sandbox.path("/output/dataset.csv").read_bytes() == (FIXTURES / "blank_lines.csv").read_bytes()
    uniqueness = sandbox.output_report()["report"]["uniqueness"]
    assert uniqueness["numErrorsTotal"] == 5
    assert [e["location"]["row"] for e in uniqueness["recordedErrors"]] == [0, 1, 3, 4, 6]

    empty = Sandbox(tmp_path / "empty")
    ok(run_driver(empty, "driver_v4.py", validation_config(COLUMNS), FIXTURES / "empty.csv", "/output/dataset.parquet",
                  spark=spark))
    schema, columns = read_dataset(empty.path("/output/dataset.parquet"))
    assert schema.names == ["key", "amount", "c2"] and schema.types == [pa.string(), pa.int32(), pa.float32()]
    assert columns == {"key": [], "amount": [], "c2": []}


# Malformed datasets through Spark, one run per case. The stand-in program
# parses CSV records (quoted values may hold line breaks; a blank line is a
# record of one empty value, or with STAND_IN_VALIDATE_SKIP_BLANK_LINES none).
KEY_AND_NUMBER = [
    {"name": "key", "formatType": "STRING", "allowNull": False},
    {"name": "n", "formatType": "INTEGER", "allowNull": True},
]
SKIP_BLANK_LINES = {"STAND_IN_VALIDATE_SKIP_BLANK_LINES": "1"}


def test_v4_writes_failed_parquet_from_the_rows_it_can_type(sandbox, spark):
    # Lines: 0 a; 1 extra value; 2 blank; 3 missing value; 4-5 quoted line
    # break; 6 not UTF-8; 7 not an integer; 8 a again.
    data = b'a,1\nb,2,9\n\nc\n"d\ne",4\n\xff\xfe,5\nf,x\na,7\n'
    config = validation_config(KEY_AND_NUMBER, unique_on([0]))
    ok(run_driver(sandbox, "driver_v4.py", config, data, "/output/dataset.parquet", spark=spark))
    report = sandbox.output_report()["report"]
    assert report["outcome"] == "FAILED" and report["numInvalidRowsTotal"] == 5
    assert report["schema"]["numErrorsTotal"] == 4
    assert report["uniqueness"] == {
        "recordedErrors": [{"code": "DUPLICATE_KEY", "location": {"row": r, "columns": [0]}} for r in (0, 8)],
        "numErrorsTotal": 2,
    }
    _, columns = read_dataset(sandbox.path("/output/dataset.parquet"))
    # The rows of the wrong shape and the value that is no integer stay out.
    assert columns["n"] == [1, 4, 5, 7]
    assert [columns["key"][i] for i in (0, 1, 3)] == ["a", "d\ne", "a"]
    assert left_behind(sandbox) == []


def test_v4_csv_with_quoted_line_breaks_and_trailing_blank_line(sandbox, spark):
    data = b'a,1\n"b\nc",2\n\nd,3\na,4\n\n'
    config = validation_config(KEY_AND_NUMBER, unique_on([0], [1]))
    ok(run_driver(sandbox, "driver_v4.py", config, data, env=SKIP_BLANK_LINES, spark=spark))
    report = sandbox.output_report()["report"]
    assert report["uniqueness"] == {
        "recordedErrors": [{"code": "DUPLICATE_KEY", "location": {"row": r, "columns": [0]}} for r in (0, 5)],
        "numErrorsTotal": 2,
    }
    assert report["outcome"] == "FAILED" and report["numInvalidRowsTotal"] == 0
    assert sandbox.path("/output/dataset.csv").read_bytes() == data


def test_v4_parquet_of_a_passed_dataset_refuses_a_value_it_cannot_type(sandbox):
    # The value passes the program's INTEGER check but does not fit 32 bits. Neither the
    # program nor its Spark's log may print it: the driver runs as a process of its own, whose
    # whole output is read.
    data = b"a,1\nb,3000000000\n"
    result = run_driver(sandbox, "driver_v4.py", validation_config(KEY_AND_NUMBER), data, "/output/dataset.parquet")
    assert result.returncode != 0
    assert "3000000000" not in result.stdout + result.stderr
    # Raised by the engine's task on the driver's behalf, the refusal is the driver's one line.
    assert result.stderr.splitlines()[-1] == "Column 1 holds a value that is not a valid int32", result.stderr[-2000:]
    assert "Traceback" not in result.stderr, result.stderr[-2000:]


@pytest.mark.parametrize("driver", ["driver_v5.py", "driver_v6.py"])
def test_spark_parquet_with_quoted_line_breaks_and_skipped_blank_lines(sandbox, spark, driver):
    sandbox.set_memory_limit(2 * GIB)
    data = b'a,1\n"b\nc",2\n\n"d,""e""",\na,4\n\n'
    config = validation_config(KEY_AND_NUMBER, unique_on([0]))
    ok(run_driver(sandbox, driver, config, data, "/output/dataset.parquet", force_spark=True, env=SKIP_BLANK_LINES,
                  spark=spark))
    report = sandbox.output_report()["report"]
    assert report["uniqueness"] == {
        "recordedErrors": [{"code": "DUPLICATE_KEY", "location": {"row": r, "columns": [0]}} for r in (0, 5)],
        "numErrorsTotal": 2,
    }
    table = pq.read_table(sandbox.path("/output/dataset.parquet"))
    rows = sorted(zip(*table.to_pydict().values()), key=lambda row: (row[1] is None, row[1]))
    assert rows == [("a", 1), ("b\nc", 2), ("a", 4), ('d,"e"', None)]


@pytest.mark.parametrize("driver", ["driver_v4.py", "driver_v5.py", "driver_v6.py"])
def test_spark_dataset_is_published_over_one_a_run_before_left(sandbox, spark, driver):
    """The engine writes the dataset into the run's own staging folder, which is renamed into
    place when the run succeeds: a run over the output a run before published (or a run beside
    publishes) replaces it whole, where the engine's write, or the copy of its folder, failed on
    the folder already there; nothing is left beside it."""
    sandbox.set_memory_limit(2 * GIB)
    config = validation_config(COLUMNS, unique_on([0], [1]))
    for _ in range(2):
        ok(run_driver(sandbox, driver, config, DATA, "/output/dataset.parquet", force_spark=driver != "driver_v4.py",
                      spark=spark))
        _, columns = read_dataset(sandbox.path("/output/dataset.parquet"))
        assert columns == EXPECTED_COLUMNS
        assert sorted(path.name for path in sandbox.path("/output").iterdir()) == [
            "dataset.parquet", "types", "validation-report.json"]
        assert left_behind(sandbox) == []


@pytest.mark.parametrize("driver", ["driver_v4.py", "driver_v5.py", "driver_v6.py"])
def test_spark_runs_in_one_root_never_meet(sandbox, spark, driver):
    """Runs of a driver through the engine started together in one root (`runs_in_one_root`),
    over one dataset into one output: each succeeds with a lone run's result, its engine in a
    folder of its own (with the fixed scratch names, the runs' numbered copies, the engine's
    writes into the one output and the copy of the one staging folder met)."""
    import os

    from runs_in_one_root import assert_runs_in_one_root_agree

    sandbox.set_memory_limit(2 * GIB)
    config = validation_config(COLUMNS, unique_on([0], [1]))
    sandbox.mount_file("run_validation.py", script_bytes(VALIDATION_ASSETS / driver))
    sandbox.mount_file("validation_config", config)
    sandbox.mount_file("input_data", DATA)
    command = driver_command("/output/dataset.parquet", force_spark=driver != "driver_v4.py")

    def run():
        return sandbox.run_here(command, spark, {"STAND_IN_SPARK_LOG": os.environ["STAND_IN_SPARK_LOG"]})

    # The engine's checksum files beside its part files are part of the dataset it publishes.
    assert_runs_in_one_root_agree(run, sandbox.root, published_hidden=lambda name: name.endswith(".crc"))

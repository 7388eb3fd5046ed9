"""Spark paths of the validation drivers, run for real with a local Spark.

Each run starts its own Spark session through the stand-in of the maker's
helper, so this module keeps to a few runs.
"""
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from conftest import FIXTURES, GIB, validation_config, unique_on
from drivers import run_driver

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
def test_spark_duplicates_and_parquet(sandbox, driver):
    sandbox.set_memory_limit(2 * GIB)
    config = validation_config(COLUMNS, unique_on([0], [1]))
    result = ok(run_driver(sandbox, driver, config, DATA, "/output/dataset.parquet", force_spark=driver != "driver_v4.py"))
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
    assert call["working_dir"] == str(sandbox.path("/scratch")) and call["name"] == "Validation"
    if driver == "driver_v6.py":
        assert call["input_files"] is None
        assert dict(call["config"])["spark.driver.memory"] == str(GIB)
        assert "Finding duplicates took" in result.stdout and "Persisting DF took" not in result.stdout
        assert sandbox.path("/scratch/temp-dataset-out.parquet").is_dir()
    else:
        assert call["input_files"] == [str(sandbox.path("/scratch/dataset.csv"))] and call["config"] is None
        assert "Persisting DF took" in result.stdout
    assert not sandbox.path("/scratch/dataset.csv").exists()


def test_v4_spark_csv_with_blank_lines_and_empty_parquet(sandbox, tmp_path):
    from conftest import Sandbox

    config = validation_config([{"name": "value", "formatType": "STRING", "allowNull": True}], unique_on([0]))
    ok(run_driver(sandbox, "driver_v4.py", config, FIXTURES / "blank_lines.csv"))
    assert sandbox.path("/output/dataset.csv").read_bytes() == (FIXTURES / "blank_lines.csv").read_bytes()
    uniqueness = sandbox.output_report()["report"]["uniqueness"]
    assert uniqueness["numErrorsTotal"] == 5
    assert [e["location"]["row"] for e in uniqueness["recordedErrors"]] == [0, 1, 3, 4, 6]

    empty = Sandbox(tmp_path / "empty")
    ok(run_driver(empty, "driver_v4.py", validation_config(COLUMNS), FIXTURES / "empty.csv", "/output/dataset.parquet"))
    schema, columns = read_dataset(empty.path("/output/dataset.parquet"))
    assert schema.names == ["key", "amount", "c2"] and schema.types == [pa.string(), pa.int32(), pa.float32()]
    assert columns == {"key": [], "amount": [], "c2": []}

"""The package run script hands the room's choices to the validation package."""
import json
import logging

import pytest

from conftest import FIXTURES, VALIDATION_ASSETS, validation_config

RUN_DIRECT = ["python", "/input/run_validation.py"]
CONFIG = validation_config(
    [{"name": "email", "formatType": "EMAIL", "allowNull": False}, {"formatType": "INTEGER", "allowNull": False}]
)


def prepare(sandbox, args, data=FIXTURES / "valid.csv"):
    sandbox.mount_file("run_validation.py", VALIDATION_ASSETS / "run_validation.py")
    sandbox.mount_file("validation_config", CONFIG)
    sandbox.mount_file("input_data", data)
    sandbox.mount_file("args.json", json.dumps(args, separators=(",", ":")))


@pytest.mark.parametrize(
    "args, output_name",
    [
        ({"should_write_parquet": False, "force_spark_validation": True, "should_drop_invalid_rows": False}, "dataset.csv"),
        ({"should_write_parquet": True, "force_spark_validation": False, "should_drop_invalid_rows": True}, "dataset.parquet"),
    ],
)
def test_package_receives_paths_and_flags(sandbox, args, output_name):
    prepare(sandbox, args)
    result = sandbox.run(RUN_DIRECT)
    assert result.returncode == 0, result.stderr
    given = sandbox.output_report()["standIn"]
    assert given == {
        "input_path": str(sandbox.path("/input/input_data")),
        "config_path": str(sandbox.path("/input/validation_config")),
        "types_path": str(sandbox.path("/output/types")),
        "output_path": str(sandbox.path("/output/" + output_name)),
        "report_path": str(sandbox.path("/output/validation-report.json")),
        "force_spark": args["force_spark_validation"],
        "drop_invalid_rows": args["should_drop_invalid_rows"],
        "temp_dir_is_folder": True,
        "temp_dir_parent": str(sandbox.path("/scratch")),
        "n_concurrent_threads": "30",
        "data_channel_size": "60",
        "logger_level": logging.INFO,
    }
    assert sandbox.path("/output/" + output_name).exists()
    assert "validated 3 rows" in result.stderr
    # The temporary folder is gone once the package returns.
    assert list(sandbox.path("/scratch").iterdir()) == []


def test_failed_validation_still_exits_zero(sandbox):
    prepare(
        sandbox,
        {"should_write_parquet": False, "force_spark_validation": False, "should_drop_invalid_rows": True},
        FIXTURES / "invalid.csv",
    )
    result = sandbox.run(RUN_DIRECT)
    assert result.returncode == 0, result.stderr
    assert sandbox.output_report()["report"]["outcome"] == "FAILED"
    assert sandbox.path("/output/dataset.csv").read_text() == "alice@example.com,31\n"


@pytest.mark.parametrize(
    "args, message",
    [
        ({"should_write_parquet": False, "force_spark_validation": False}, "has no member 'should_drop_invalid_rows'"),
        ({"force_spark_validation": False, "should_drop_invalid_rows": False}, "has no member 'should_write_parquet'"),
        (
            {"should_write_parquet": "false", "force_spark_validation": False, "should_drop_invalid_rows": False},
            "'should_write_parquet' of the validation arguments file must be true or false",
        ),
        ([], "must hold a JSON object"),
    ],
)
def test_bad_arguments_file_fails(sandbox, args, message):
    prepare(sandbox, args)
    result = sandbox.run(RUN_DIRECT)
    assert result.returncode != 0
    assert message in result.stderr
    assert not sandbox.path("/output/validation-report.json").exists()


def test_package_error_fails_the_node(sandbox):
    prepare(sandbox, {"should_write_parquet": False, "force_spark_validation": False, "should_drop_invalid_rows": False})
    result = sandbox.run(RUN_DIRECT, {"STAND_IN_KX_RAISE": "1"})
    assert result.returncode != 0
    assert "validation package failure" in result.stderr
    assert list(sandbox.path("/scratch").iterdir()) == []

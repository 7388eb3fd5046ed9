"""Validation drivers run for real on small CSV fixtures (pandas paths)."""
import json
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from conftest import FIXTURES, GIB, MIB, STAND_INS, VALIDATION_ASSETS, validation_config, unique_on
from drivers import driver_command, left_behind, run_driver
from script_assets import script_bytes

EMAIL_AGE = [
    {"name": "email", "formatType": "EMAIL", "allowNull": False},
    {"name": "age", "formatType": "INTEGER", "allowNull": False},
]
ONE_TEXT_COLUMN = [{"name": "value", "formatType": "STRING", "allowNull": True}]
NUMBERED_DRIVERS = ["driver_v5.py", "driver_v6.py"]
ALL_DRIVERS = ["driver_v2.py", "driver_v4.py", "driver_v5.py", "driver_v6.py"]


def ok(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return result


@pytest.mark.parametrize("driver", ALL_DRIVERS)
def test_valid_csv_passes_on_unchanged_with_one_program_run(sandbox, driver):
    ok(run_driver(sandbox, driver, validation_config(EMAIL_AGE), FIXTURES / "valid.csv"))
    assert sandbox.path("/output/dataset.csv").read_bytes() == (FIXTURES / "valid.csv").read_bytes()
    report = sandbox.output_report()
    assert report["report"]["outcome"] == "PASSED" and "uniqueness" not in report["report"]
    calls = sandbox.validate_calls()
    # The program validates the data lines, never the line numbers.
    assert [call["data"] for call in calls] == [(FIXTURES / "valid.csv").read_text()]
    assert json.loads(sandbox.path("/output/types").read_text()) == ["EMAIL", "INTEGER"]
    assert left_behind(sandbox) == []


@pytest.mark.parametrize("driver", ALL_DRIVERS)
def test_blank_lines_survive(sandbox, driver):
    ok(run_driver(sandbox, driver, validation_config(ONE_TEXT_COLUMN), FIXTURES / "blank_lines.csv"))
    assert sandbox.path("/output/dataset.csv").read_bytes() == (FIXTURES / "blank_lines.csv").read_bytes()
    assert [call["data"] for call in sandbox.validate_calls()] == [(FIXTURES / "blank_lines.csv").read_text()]


@pytest.mark.parametrize(
    "driver, total, rows",
    [
        # The script-family v2/v3 driver marks repeats after the first occurrence.
        ("driver_v2.py", 3, [3, 4, 6]),
        # Later drivers mark every occurrence of a repeated key.
        ("driver_v5.py", 5, [0, 1, 3, 4, 6]),
        ("driver_v6.py", 5, [0, 1, 3, 4, 6]),
    ],
)
def test_duplicate_rows_are_counted_by_line_with_blank_lines(sandbox, driver, total, rows):
    config = validation_config(ONE_TEXT_COLUMN, unique_on([0]))
    ok(run_driver(sandbox, driver, config, FIXTURES / "blank_lines.csv"))
    uniqueness = sandbox.output_report()["report"]["uniqueness"]
    assert uniqueness == {
        "recordedErrors": [{"code": "DUPLICATE_KEY", "location": {"row": r, "columns": [0]}} for r in rows],
        "numErrorsTotal": total,
    }
    assert sandbox.output_report()["report"]["outcome"] == "FAILED"
    # A dataset with duplicates is still written.
    assert sandbox.path("/output/dataset.csv").read_bytes() == (FIXTURES / "blank_lines.csv").read_bytes()


@pytest.mark.parametrize("driver, total", [("driver_v2.py", 11), ("driver_v5.py", 12), ("driver_v6.py", 12)])
def test_at_most_ten_duplicates_recorded_per_key(sandbox, driver, total):
    data = "".join(f"same,{i}\n" for i in range(12)) + "other,99\n"
    config = validation_config([{"formatType": "STRING", "allowNull": False}] * 2, unique_on([0], [1]))
    ok(run_driver(sandbox, driver, config, data))
    uniqueness = sandbox.output_report()["report"]["uniqueness"]
    assert uniqueness["numErrorsTotal"] == total
    assert len(uniqueness["recordedErrors"]) == 10
    assert all(e["location"]["columns"] == [0] for e in uniqueness["recordedErrors"])


@pytest.mark.parametrize("driver", ["driver_v2.py", "driver_v5.py", "driver_v6.py"])
def test_duplicates_compare_values_as_text(sandbox, driver):
    # "007" and "7", "1" and "1.0", "" and "NA" are different texts.
    data = "007\n7\n1\n1.0\n\nNA\n"
    config = validation_config(ONE_TEXT_COLUMN, unique_on([0]))
    ok(run_driver(sandbox, driver, config, data))
    report = sandbox.output_report()["report"]
    assert report["uniqueness"] == {"recordedErrors": [], "numErrorsTotal": 0}
    assert report["outcome"] == "PASSED"


@pytest.mark.parametrize("driver", ["driver_v2.py", "driver_v5.py", "driver_v6.py"])
def test_empty_uniqueness_list_adds_no_member(sandbox, driver):
    config = validation_config(ONE_TEXT_COLUMN, {"uniqueness": {"uniqueKeys": []}})
    ok(run_driver(sandbox, driver, config, FIXTURES / "duplicates.csv"))
    assert "uniqueness" not in sandbox.output_report()["report"]


@pytest.mark.parametrize("driver", ALL_DRIVERS)
def test_empty_input_with_csv_output(sandbox, driver):
    config = validation_config(EMAIL_AGE, unique_on([0]))
    ok(run_driver(sandbox, driver, config, FIXTURES / "empty.csv"))
    assert sandbox.path("/output/dataset.csv").read_bytes() == b""
    assert "uniqueness" not in sandbox.output_report()["report"]


@pytest.mark.parametrize("driver", NUMBERED_DRIVERS)
def test_empty_input_with_parquet_output_has_the_configured_schema(sandbox, driver):
    columns = EMAIL_AGE + [{"formatType": "FLOAT"}, {"name": "", "formatType": "STRING", "allowNull": True}]
    ok(run_driver(sandbox, driver, validation_config(columns), FIXTURES / "empty.csv", "/output/dataset.parquet"))
    table = pq.read_table(sandbox.path("/output/dataset.parquet"))
    assert table.num_rows == 0
    assert table.schema == pa.schema(
        [
            pa.field("email", pa.string(), nullable=False),
            pa.field("age", pa.int32(), nullable=False),
            pa.field("c2", pa.float32()),
            pa.field("c3", pa.string()),
        ]
    )


@pytest.mark.parametrize("driver", NUMBERED_DRIVERS)
@pytest.mark.parametrize("output", ["/output/dataset.csv", "/output/dataset.parquet"])
def test_failed_validation_writes_no_dataset(sandbox, driver, output):
    ok(run_driver(sandbox, driver, validation_config(EMAIL_AGE, unique_on([0])), FIXTURES / "invalid.csv", output))
    report = sandbox.output_report()["report"]
    assert report["outcome"] == "FAILED" and report["numInvalidRowsTotal"] == 2
    assert "uniqueness" not in report
    assert not sandbox.path("/output/dataset.csv").exists()
    assert not sandbox.path("/output/dataset.parquet").exists()


@pytest.mark.parametrize("driver", ["driver_v2.py", "driver_v4.py"])
def test_older_drivers_write_the_dataset_whatever_the_outcome(sandbox, driver):
    ok(run_driver(sandbox, driver, validation_config(EMAIL_AGE), FIXTURES / "invalid.csv"))
    assert sandbox.output_report()["report"]["outcome"] == "FAILED"
    assert sandbox.path("/output/dataset.csv").read_bytes() == (FIXTURES / "invalid.csv").read_bytes()


@pytest.mark.parametrize("driver", NUMBERED_DRIVERS)
def test_parquet_output_uses_configured_names_and_types(sandbox, driver):
    columns = EMAIL_AGE + [{"formatType": "FLOAT", "allowNull": True}]
    data = "alice@example.com,31,1.5\nbob@example.com,45,\n"
    ok(run_driver(sandbox, driver, validation_config(columns, unique_on([0])), data, "/output/dataset.parquet"))
    table = pq.read_table(sandbox.path("/output/dataset.parquet"))
    assert table.schema.types == [pa.string(), pa.int32(), pa.float32()]
    assert table.to_pydict() == {"email": ["alice@example.com", "bob@example.com"], "age": [31, 45], "c2": [1.5, None]}


@pytest.mark.parametrize("driver", NUMBERED_DRIVERS)
def test_failed_parquet_conversion_fails_the_node(sandbox, driver):
    # The value passes the program's INTEGER format check but does not fit
    # the 32-bit column; it must not silently become a null.
    data = "alice@example.com,3000000000\n"
    result = run_driver(sandbox, driver, validation_config(EMAIL_AGE), data, "/output/dataset.parquet")
    assert result.returncode != 0
    assert "Column 1 holds a value that is not a valid int32" in result.stderr
    assert "3000000000" not in result.stderr
    assert not sandbox.path("/output/dataset.parquet").exists()
    assert left_behind(sandbox) == []


@pytest.mark.parametrize("driver", NUMBERED_DRIVERS)
def test_hashed_columns(sandbox, driver):
    columns = [{"name": "email", "formatType": "HASH_SHA256_HEX", "allowNull": False},
               {"formatType": "INTEGER", "allowNull": False}]
    ok(run_driver(sandbox, driver, validation_config(columns, unique_on([0])), FIXTURES / "hashed.csv"))
    assert sandbox.output_report()["report"]["outcome"] == "PASSED"
    assert sandbox.path("/output/dataset.csv").read_bytes() == (FIXTURES / "hashed.csv").read_bytes()

    unhashed = "alice@example.com,0\n"
    ok(run_driver(sandbox, driver, validation_config(columns), unhashed))
    assert sandbox.output_report()["report"]["outcome"] == "FAILED"


def one_safe_line(result, message):
    """The driver failed with status 1 and ended its error stream with `message` alone, no
    traceback of its code before it."""
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Traceback" not in result.stderr, result.stderr[-2000:]
    assert result.stderr.splitlines()[-1] == message, result.stderr[-2000:]


# The numbered drivers refuse a missing input in words of their own; the others find it missing
# where their pipeline first reads it.
MISSING_INPUT = {"driver_v2.py": "Validation command error", "driver_v4.py": "Failed to add line numbers",
                 "driver_v5.py": "Input file does not exist", "driver_v6.py": "Input file does not exist"}


@pytest.mark.parametrize("driver", ALL_DRIVERS)
def test_missing_input_fails_in_one_line(sandbox, driver):
    sandbox.mount_file("run_validation.py", script_bytes(VALIDATION_ASSETS / driver))
    sandbox.mount_file("validation_config", validation_config(EMAIL_AGE))
    result = sandbox.run(driver_command())
    message = MISSING_INPUT[driver]
    one_safe_line(result, message)


@pytest.mark.parametrize("driver", ALL_DRIVERS)
def test_program_failure_is_a_validation_command_error(sandbox, driver):
    result = run_driver(sandbox, driver, validation_config(EMAIL_AGE), FIXTURES / "valid.csv",
                        env={"STAND_IN_VALIDATE_FAIL_ON": "bob"})
    one_safe_line(result, "Validation command error")
    assert not sandbox.path("/output/dataset.csv").exists()


@pytest.mark.parametrize("driver", ["driver_v2.py", "driver_v5.py", "driver_v6.py"])
def test_key_outside_the_dataset_fails_clearly(sandbox, driver):
    result = run_driver(sandbox, driver, validation_config(EMAIL_AGE, unique_on([5])), FIXTURES / "valid.csv")
    assert result.returncode != 0
    assert "names column 5, but the dataset has 2 columns" in result.stderr


def test_v6_prints_its_spark_settings_without_using_spark(sandbox):
    sandbox.set_memory_limit(4 * 1024**3)
    result = ok(run_driver(sandbox, "driver_v6.py", validation_config(EMAIL_AGE), FIXTURES / "valid.csv"))
    lines = result.stdout.splitlines()
    assert "Get optimal spark settings" in lines
    settings = lines[lines.index("Spark settings:") + 1: lines.index("Spark settings:") + 5]
    assert [s.split("=")[0] for s in settings] == [
        "spark.sql.shuffle.partitions", "spark.default.parallelism", "spark.driver.cores", "spark.driver.memory"]
    assert settings[3] == f"spark.driver.memory={3 * 1024**3}"
    assert sandbox.spark_calls() == []


def test_v5_and_v6_agree(tmp_path):
    from conftest import Sandbox

    config = validation_config(EMAIL_AGE + [{"formatType": "STRING"}], unique_on([1]))
    data = "a@x.io,1,p\nb@x.io,2,q\nc@x.io,1,r\n"
    outputs = []
    for driver in NUMBERED_DRIVERS:
        box = Sandbox(tmp_path / driver)
        ok(run_driver(box, driver, config, data, "/output/dataset.parquet"))
        outputs.append((box.output_report(), pq.read_table(box.path("/output/dataset.parquet")).to_pydict()))
    assert outputs[0] == outputs[1]
    assert outputs[0][0]["report"]["uniqueness"]["numErrorsTotal"] == 2


# --- malformed datasets ------------------------------------------------------
# Each shape: the CSV bytes, the program's outcome (the stand-in parses CSV
# records: quoted values may hold commas, quotes and line breaks; a blank line
# is a record of one empty value), and the duplicate rows on the first column
# counted both ways: "first" (repeats after the first occurrence, rows numbered
# by record, the v2/v3 driver) and "all" (every occurrence, rows numbered by
# line, the numbered drivers). Records of the wrong shape take no part.
KEY_AND_NUMBER = [
    {"name": "key", "formatType": "STRING", "allowNull": False},
    {"name": "n", "formatType": "INTEGER", "allowNull": True},
]
MALFORMED = {
    "ragged": (b"a,1\nb,2,9\nc\na,3\n", "FAILED", [3], [0, 3]),
    "blank_lines": (b"a,1\n\nb,2\na,3\n\n", "FAILED", [3], [0, 3]),
    "quoted_line_breaks": (b'a,1\n"b\nc",2\n"d,""e""",3\na,4\n', "PASSED", [3], [0, 4]),
    "crlf_quoted_line_break": (b'a,1\r\n"b\r\nc",2\r\na,3\r\n', "PASSED", [2], [0, 3]),
    "invalid_utf8": (b"a,1\n\xff\xfe,2\na,3\n\xff\xfe,4\n", "FAILED", [2, 3], [0, 1, 2, 3]),
    "header_only": (b"key,n\n", "FAILED", [], []),
    "no_final_line_break": (b"a,1\nb,2\na,3", "PASSED", [2], [0, 2]),
    "unterminated_quote": (b'a,1\n"b,2\na,3\n', "FAILED", [], []),
}


def duplicate_rows(report):
    return [error["location"]["row"] for error in report["uniqueness"]["recordedErrors"]]


@pytest.mark.parametrize("shape", MALFORMED)
@pytest.mark.parametrize("driver", ["driver_v2.py", "driver_v5.py", "driver_v6.py"])
def test_malformed_csv_completes_with_the_programs_outcome(sandbox, driver, shape):
    data, program_outcome, first, every = MALFORMED[shape]
    config = validation_config(KEY_AND_NUMBER, unique_on([0]))
    ok(run_driver(sandbox, driver, config, data))
    report = sandbox.output_report()["report"]
    dataset = sandbox.path("/output/dataset.csv")
    if program_outcome == "FAILED":
        assert report["outcome"] == "FAILED" and report["numInvalidRowsTotal"] > 0
    if driver == "driver_v2.py":
        # The copy is written whatever the outcome.
        assert dataset.read_bytes() == data
        assert duplicate_rows(report) == first and report["uniqueness"]["numErrorsTotal"] == len(first)
    elif program_outcome == "FAILED":
        assert not dataset.exists() and "uniqueness" not in report
    else:
        assert dataset.read_bytes() == data
        assert duplicate_rows(report) == every and report["uniqueness"]["numErrorsTotal"] == len(every)
    assert report["outcome"] == ("FAILED" if program_outcome == "FAILED" or first else "PASSED")


@pytest.mark.parametrize("driver", NUMBERED_DRIVERS)
def test_blank_lines_a_program_skips_are_no_rows(sandbox, driver):
    # A program that reads blank lines as no record passes this file; the
    # blank lines then neither count as duplicates nor reach the dataset.
    data = b"a,1\n\nb,\n\nc,3\n\n"
    config = validation_config(KEY_AND_NUMBER, unique_on([0], [1]))
    env = {"STAND_IN_VALIDATE_SKIP_BLANK_LINES": "1"}
    ok(run_driver(sandbox, driver, config, data, env=env))
    report = sandbox.output_report()["report"]
    assert report["outcome"] == "PASSED" and report["uniqueness"]["numErrorsTotal"] == 0
    assert sandbox.path("/output/dataset.csv").read_bytes() == data

    ok(run_driver(sandbox, driver, config, data, "/output/dataset.parquet", env=env))
    table = pq.read_table(sandbox.path("/output/dataset.parquet"))
    assert table.to_pydict() == {"key": ["a", "b", "c"], "n": [1, None, 3]}


@pytest.mark.parametrize("driver", NUMBERED_DRIVERS)
def test_quoted_values_reach_parquet_unchanged(sandbox, driver):
    data = b'a,1\n"b\nc",2\n"d,""e""",3\n"f\r\n\r\ng",4\n"7",5'
    ok(run_driver(sandbox, driver, validation_config(KEY_AND_NUMBER, unique_on([0])), data, "/output/dataset.parquet"))
    report = sandbox.output_report()["report"]
    assert report["outcome"] == "PASSED" and report["uniqueness"]["numErrorsTotal"] == 0
    table = pq.read_table(sandbox.path("/output/dataset.parquet"))
    assert table.to_pydict() == {"key": ["a", "b\nc", 'd,"e"', "f\r\n\r\ng", "7"], "n": [1, 2, 3, 4, 5]}


PASSING_PROGRAM = "#!/bin/sh\nprintf '%s' '{\"version\":\"v0\",\"report\":{\"outcome\":\"PASSED\"}}' > \"$3\"\n: > \"$4\"\n"


@pytest.mark.parametrize("driver", NUMBERED_DRIVERS)
def test_lines_begun_by_a_carriage_return_alone_are_no_rows(sandbox, driver):
    # Such a line carries no line number; even a program that passes it does
    # not make it a row of the duplicate search.
    sandbox.path("/bin/validate").write_text(PASSING_PROGRAM)
    data = b"a,1\rx,y,z\ra,1\nb,2\n"
    ok(run_driver(sandbox, driver, validation_config(KEY_AND_NUMBER, unique_on([0])), data))
    assert sandbox.output_report()["report"]["uniqueness"]["numErrorsTotal"] == 0
    assert sandbox.path("/output/dataset.csv").read_bytes() == data


@pytest.mark.parametrize("driver", NUMBERED_DRIVERS)
def test_text_that_is_not_utf8_fails_clearly_when_passed(sandbox, driver):
    # A program that passed such bytes leaves the driver no text to write.
    sandbox.path("/bin/validate").write_text(PASSING_PROGRAM)
    data = b"a,1\n\xff,2\n"
    result = run_driver(sandbox, driver, validation_config(KEY_AND_NUMBER), data, "/output/dataset.parquet")
    assert result.returncode != 0
    assert "Column 0 holds text that is not valid UTF-8" in result.stderr
    assert "\\xff" not in result.stderr


# The v6 driver with Spark chosen, in a container whose memory limit leaves Spark less than
# its minimum heap (512 MiB) beside the 1 GiB it keeps free: (limit, output, uniqueness rule,
# the message, or None where the dataset passes because Spark never starts).
SPARK_MEMORY_CASES = [
    (1536 * MIB - 1, "/output/dataset.parquet", False,
     "The container has 1535 MiB of memory, but validating with Spark needs at least 1536 MiB: "
     "512 MiB for Spark and 1024 MiB beside it"),
    (512 * MIB, "/output/dataset.csv", True,
     "The container has 512 MiB of memory, but validating with Spark needs at least 1536 MiB: "
     "512 MiB for Spark and 1024 MiB beside it"),
    # CSV out and no duplicate search: Spark is chosen but never started.
    (256 * MIB, "/output/dataset.csv", False, None),
]


@pytest.mark.parametrize("limit,output,unique,message", SPARK_MEMORY_CASES)
def test_v6_fails_clearly_where_spark_has_too_little_memory(sandbox, limit, output, unique, message):
    sandbox.set_memory_limit(limit)
    config = validation_config(ONE_TEXT_COLUMN, unique_on([0]) if unique else None)
    result = run_driver(sandbox, "driver_v6.py", config, "a\nb\n", output, force_spark=True)
    if message is None:
        ok(result)
        assert sandbox.path(output).read_bytes() == b"a\nb\n" and sandbox.spark_calls() == []
        return
    assert result.returncode != 0 and message in result.stderr, result.stdout + result.stderr
    # Failed before anything ran or was written: no Spark, no program run, no report, no data.
    assert sandbox.spark_calls() == [] and sandbox.validate_calls() == []
    assert not sandbox.path(output).exists() and not sandbox.path("/output/validation-report.json").exists()
    assert left_behind(sandbox) == []
    assert not sandbox.path("/tmp/run.sh").exists(), "the pipeline's scripts were written"
    assert left_behind(sandbox) == []


@pytest.mark.parametrize("limit,fails", [(1536 * MIB - 1, True), (1536 * MIB, False), (8 * GIB, False)])
def test_v6_spark_memory_boundary(sandbox, monkeypatch, limit, fails):
    from test_pipeline import load_driver

    sandbox.set_memory_limit(limit)
    driver = load_driver(sandbox, "driver_v6.py", monkeypatch)
    if fails:
        with pytest.raises(RuntimeError, match="needs at least 1536 MiB"):
            driver.check_spark_memory()
    else:
        driver.check_spark_memory()


# --- runs in one root, inputs that are no regular file -------------------------
# Runs of one driver started together in one container root (its scratch and temporary folders
# shared, as when a worker starts several validations in one root), each over a dataset of its
# own: each must give what it gives alone, and leave nothing in the shared folders.
ROOT_RUNS = 3


def _runs_in_one_root_case(driver):
    """(output, configuration) of the driver's runs: Parquet with a duplicate search where the
    driver takes the data-frame path, else CSV (the older drivers' CSV with no search starts no
    engine)."""
    if driver in NUMBERED_DRIVERS:
        return "/output/dataset.parquet", validation_config(KEY_AND_NUMBER, unique_on([0]))
    if driver == "driver_v2.py":
        return "/output/dataset.csv", validation_config(KEY_AND_NUMBER, unique_on([0]))
    return "/output/dataset.csv", validation_config(KEY_AND_NUMBER)


def _published_in(folder, output):
    """What a run published in `folder`: its report, types and dataset (a Parquet dataset as its
    rows), and the names of everything there, hidden ones included."""
    dataset = folder / output.rsplit("/", 1)[1]
    return {"report": json.loads((folder / "validation-report.json").read_text()),
            "types": (folder / "types").read_bytes(),
            "dataset": pq.read_table(dataset).to_pydict() if output.endswith(".parquet") else dataset.read_bytes(),
            "names": sorted(path.name for path in folder.iterdir())}


def _started(sandbox, driver, output, run, shared_output):
    """A run of the driver's node started in `sandbox`'s root over the dataset "input_<run>",
    publishing into the root's output folder (`shared_output`) or a folder of its own."""
    import subprocess

    folder = "/output/" if shared_output else f"/output/{run}/"
    sandbox.path(folder).mkdir(parents=True, exist_ok=True)
    command = [sandbox.map_argument(argument.replace("/output/", folder).replace("/input/input_data",
                                                                                 f"/input/input_{run}"))
               for argument in driver_command(output)]
    return subprocess.Popen(command, env=sandbox.env, cwd=sandbox.root, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("shared_output", [False, True], ids=["own outputs", "one output"])
@pytest.mark.parametrize("driver", ALL_DRIVERS)
def test_runs_in_one_root_never_meet(tmp_path, driver, shared_output):
    """Each run's numbered copy, pipeline scripts and chunk files are in folders of its own, and
    its outputs in a staging folder of its own until it succeeds: runs started together in one
    root, over datasets of their own into outputs of their own, or over one dataset into one
    output, each publish what a lone run publishes (with one numbered copy shared, a run's rows
    became another's, or its copy was removed under it), and leave nothing beside."""
    from conftest import Sandbox

    output, config = _runs_in_one_root_case(driver)
    datasets = ["".join(f"k{run}_{row % (run + 2)},{row}\n" for row in range(4000 + 1000 * run)).encode()
                for run in range(ROOT_RUNS)]
    if shared_output:
        datasets = datasets[:1] * ROOT_RUNS
    lone = []
    for run, data in enumerate(datasets):
        box = Sandbox(tmp_path / f"lone{run}")
        ok(run_driver(box, driver, config, data, output))
        lone.append(_published_in(box.path("/output"), output))
    shared = Sandbox(tmp_path / "root")
    shared.mount_file("run_validation.py", script_bytes(VALIDATION_ASSETS / driver))
    shared.mount_file("validation_config", config)
    for run, data in enumerate(datasets):
        shared.mount_file(f"input_{run}", data)
    runs = [_started(shared, driver, output, run, shared_output) for run in range(ROOT_RUNS)]
    for run, process in enumerate(runs):
        _, err = process.communicate(timeout=300)
        assert process.returncode == 0, err[-2000:]
    for run in range(1 if shared_output else ROOT_RUNS):
        folder = shared.path("/output/" if shared_output else f"/output/{run}/")
        assert _published_in(folder, output) == lone[run], f"run {run} of {ROOT_RUNS} in one root differs from a lone run"
    assert left_behind(shared) == []


@pytest.mark.parametrize("case", ["named pipe", "socket", "folder"])
@pytest.mark.parametrize("driver", ALL_DRIVERS)
def test_an_input_that_is_no_regular_file_is_refused_without_waiting(sandbox, driver, case):
    """A named pipe as the dataset hung the driver for ever (its numbering waited for a writer);
    it, a socket and a folder are refused in one line naming what it is, before any program
    runs, and nothing is left."""
    from irregular_files import LIMIT_SECONDS, make_irregular, refusal

    sandbox.mount_file("run_validation.py", script_bytes(VALIDATION_ASSETS / driver))
    sandbox.mount_file("validation_config", validation_config(EMAIL_AGE))
    make_irregular(case, sandbox.path("/input/input_data"))
    result = sandbox.run(driver_command(), timeout=LIMIT_SECONDS * 6)
    assert result.returncode != 0
    assert result.stderr.splitlines()[-1].endswith(refusal("The dataset to validate", case)), result.stderr[-2000:]
    assert sandbox.validate_calls() == [] and left_behind(sandbox) == []
    assert not sandbox.path("/output/dataset.csv").exists()


# What a driver's error stream ends with for each kind of error that stops it: its own errors as
# their one escaped line, a failed disk write by its cause, anything else as what it is.
DRIVER_ENDS = [
    ("raise RuntimeError('Validation command error')", 1, "Validation command error"),
    ("raise ValueError('Column 0 holds\\nline two')", 1, "Column 0 holds\\nline two"),
    ("raise OSError(errno.ENOSPC, 'No space left on device')", 1,
     "The validation failed: no space left on the device"),
    ("raise KeyError('member')", 1, "KeyError: 'member'"),
    # The engine's error of a refusal a task raised for the driver, as the engine gives it.
    ("raise type('Engine', (Exception,), {'getCondition': lambda self: 'USER_RAISED_EXCEPTION', "
     "'getMessageParameters': lambda self: {'errorMessage': 'Column 2 holds\\tx'}})()", 1, "Column 2 holds\\tx"),
    ("pass", 0, None),
]


@pytest.mark.parametrize("body,status,last", DRIVER_ENDS)
def test_driver_ends_each_error_as_told(tmp_path, body, status, last):
    script = tmp_path / "driver.py"
    script.write_bytes(script_bytes(VALIDATION_ASSETS / "driver_v6.py").split(b"\ndef main(")[0]
                       + f"\nimport errno\ndef main():\n    {body}\n\nend_driver(main)\n".encode())
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert result.returncode == status, result.stderr[-2000:]
    lines = result.stderr.splitlines()
    if last is None:
        assert lines == []
        return
    assert lines[-1] == last
    assert ("Traceback" in result.stderr) == last.startswith("KeyError")


# --- one run's files or none under the output's names ----------------------------------------
# A driver rerun over what an earlier run published, with another upload or another outcome:
# killed at any of its writes into the output folder (`node_kills`), what stands is one run's
# files (a part of the earlier set or of the new one), never the new report beside the earlier
# dataset; run through, it leaves its own set alone (a failed validation's report without the
# earlier run's dataset). The second upload fails its validation, so that its report differs from
# the first's (two passed uploads' reports are alike, and a kill between them cannot be seen).
RERUNS = [
    ("driver_v5.py", "/output/dataset.parquet", FIXTURES / "valid.csv", FIXTURES / "invalid.csv"),
    ("driver_v6.py", "/output/dataset.csv", FIXTURES / "valid.csv", FIXTURES / "invalid.csv"),
    ("driver_v2.py", "/output/dataset.csv", FIXTURES / "valid.csv", FIXTURES / "invalid.csv"),
]


def _in_process(sandbox, driver, output, data):
    """A call that runs the driver's node over the upload `data` as the main program of this
    process (so that its writes can be counted and killed at)."""
    from conftest import _spark_sandbox

    script = sandbox.mount_file("run_validation.py", script_bytes(VALIDATION_ASSETS / driver))
    arguments = [sandbox.map_argument(argument) for argument in driver_command(output)[2:]]

    def run():
        sandbox.mount_file("input_data", data)
        return _spark_sandbox().run_main(script, sandbox.root, sandbox.env, STAND_INS / "python", arguments)
    return run


@pytest.mark.parametrize("driver,output,first,second", RERUNS, ids=[case[0] for case in RERUNS])
def test_a_rerun_killed_at_any_write_leaves_one_runs_files(sandbox, driver, output, first, second):
    from node_kills import assert_every_kill_leaves_one_run

    sandbox.mount_file("validation_config", validation_config(EMAIL_AGE, unique_on([0])))
    runs = [_in_process(sandbox, driver, output, data) for data in (first, second)]
    assert assert_every_kill_leaves_one_run(*runs, sandbox.path("/output"),
                                            kinds=("replace", "rename", "remove", "rmdir")) >= 3


@pytest.mark.parametrize("driver", NUMBERED_DRIVERS)
def test_a_failed_run_leaves_no_report_and_no_types(sandbox, driver):
    """A run that fails after its pipeline wrote a PASSED report and the types (the dataset does
    not convert) publishes neither, and leaves none of an earlier run's outputs beside its
    failure for a reader to take for its outcome."""
    config = validation_config(EMAIL_AGE)
    ok(run_driver(sandbox, driver, config, FIXTURES / "valid.csv", "/output/dataset.parquet"))
    assert sorted(path.name for path in sandbox.path("/output").iterdir()) == [
        "dataset.parquet", "types", "validation-report.json"]
    result = run_driver(sandbox, driver, config, "alice@example.com,3000000000\n", "/output/dataset.parquet")
    one_safe_line(result, "Column 1 holds a value that is not a valid int32")
    assert sorted(path.name for path in sandbox.path("/output").iterdir()) == []
    assert left_behind(sandbox) == []


# --- the shell steps on a full disk, a line past the limit ------------------------------------
# A shell step of a driver (the numbering, the cutting of the numbers, the pipeline's tools)
# that meets a full disk ends the driver in the one cause line, as a failed write of its own
# does, never the tool's lines and a second of the driver's: each tool below stands in for the
# real one and fails as it does on a full disk, or the real tools run under a file size limit.
FAILING_TOOL = '#!/bin/sh\necho "$(basename "$0"): write error: No space left on device" >&2\nexit 1\n'
FULL_DISK_STEPS = [(driver, tool, output) for driver in ["driver_v4.py", "driver_v5.py", "driver_v6.py"]
                   for tool in ("nl", "cut") for output in ("/output/dataset.csv",)]


@pytest.mark.parametrize("driver,tool,output", FULL_DISK_STEPS)
def test_a_shell_step_on_a_full_disk_ends_in_its_cause(sandbox, tmp_path, driver, tool, output):
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / tool).write_text(FAILING_TOOL)
    (tools / tool).chmod(0o755)
    env = {"PATH": f"{tools}:{sandbox.env['PATH']}"}
    result = run_driver(sandbox, driver, validation_config(EMAIL_AGE), FIXTURES / "valid.csv", output, env=env)
    assert result.stderr.splitlines() == ["The validation failed: no space left on the device"], result.stderr[-2000:]
    assert result.returncode == 1
    assert sorted(path.name for path in sandbox.path("/output").iterdir()) == [] and left_behind(sandbox) == []


@pytest.mark.parametrize("driver", ["driver_v4.py", "driver_v5.py", "driver_v6.py"])
def test_the_numbering_over_a_full_scratch_ends_in_its_cause(sandbox, driver):
    from write_limits import limited_child

    sandbox.mount_file("run_validation.py", script_bytes(VALIDATION_ASSETS / driver))
    sandbox.mount_file("validation_config", validation_config(EMAIL_AGE))
    sandbox.mount_file("input_data", "".join(f"user{row}@example.com,{row}\n" for row in range(4000)))
    command = [sandbox.map_argument(argument) for argument in driver_command()]
    result = subprocess.run(command, env=sandbox.env, cwd=sandbox.root, capture_output=True, text=True, timeout=120,
                            preexec_fn=limited_child(64 * 1024))
    assert result.stderr.splitlines() == ["The validation failed: a file size limit was reached"], result.stderr[-2000:]
    assert result.returncode == 1


@pytest.mark.parametrize("driver", ALL_DRIVERS)
def test_a_line_past_the_limit_is_refused_before_any_tool_holds_it(sandbox, driver):
    """A dataset of one 8 GiB line (a sparse file) is refused in one line within seconds, in a
    streaming pass, before the numbering or the validation program reads it."""
    import time

    sandbox.mount_file("run_validation.py", script_bytes(VALIDATION_ASSETS / driver))
    sandbox.mount_file("validation_config", validation_config(ONE_TEXT_COLUMN))
    with open(sandbox.mount_file("input_data", b""), "wb") as huge:
        huge.truncate(8 * GIB)
    start = time.monotonic()
    result = sandbox.run(driver_command(), timeout=60)
    assert time.monotonic() - start < 5
    one_safe_line(result, f"A line of the dataset is longer than the limit of {64 * MIB - 64} bytes")
    assert sandbox.validate_calls() == [] and left_behind(sandbox) == []


LINE_LENGTHS = [(b"", True), (b"abcd\n" * 3, True), (b"abcde\n", False), (b"abcd", True), (b"abcde", False),
                (b"ab\n" + b"x" * 4 + b"\nab", True), (b"ab\n" + b"x" * 5 + b"\n", False),
                (b"x" * 3 + b"\n" + b"y" * 4 + b"\n" + b"z" * 5, False)]


@pytest.mark.parametrize("data,admitted", LINE_LENGTHS)
def test_line_lengths_are_told_across_blocks(sandbox, monkeypatch, tmp_path, data, admitted):
    """A line of 4 bytes is admitted under a limit of 4 and one of 5 refused, wherever the blocks
    of the pass (of the limit's size) cut it, the last line without its line break too."""
    from test_pipeline import load_driver

    driver = load_driver(sandbox, "driver_v6.py", monkeypatch)
    (tmp_path / "data").write_bytes(data)
    if admitted:
        driver.check_line_lengths(str(tmp_path / "data"), limit=4)
    else:
        with pytest.raises(ValueError, match="longer than the limit"):
            driver.check_line_lengths(str(tmp_path / "data"), limit=4)

"""The check script turns the validation report's outcome into the node's status."""
import json

import pytest

from conftest import VALIDATION_ASSETS

CHECK_COMMAND = ["python", "/input/check_validation.py"]


@pytest.mark.parametrize(
    "report, status, message",
    [
        ({"version": "v0", "report": {"outcome": "PASSED"}}, 0, ""),
        ({"version": "v0", "report": {"outcome": "FAILED"}}, 1, "Validation failed\n"),
        ({"report": {"outcome": "passed"}}, 1, "Validation failed\n"),
        ({"report": {"outcome": None}}, 1, "Validation failed\n"),
        ({"version": "v0"}, 1, "Cannot parse outcome of validation report\n"),
        ({"report": {"columns": []}}, 1, "Cannot parse outcome of validation report\n"),
        ({"report": "PASSED"}, 1, "Cannot parse outcome of validation report\n"),
        (["PASSED"], 1, "Cannot parse outcome of validation report\n"),
    ],
)
def test_outcome_decides_status(sandbox, report, status, message):
    sandbox.mount_file("check_validation.py", VALIDATION_ASSETS / "check.py")
    sandbox.mount_file("validation/validation-report.json", json.dumps(report))
    result = sandbox.run(CHECK_COMMAND)
    assert (result.returncode, result.stderr) == (status, message)


@pytest.mark.parametrize("content", [None, "{not json"])
def test_missing_or_broken_report_fails(sandbox, content):
    sandbox.mount_file("check_validation.py", VALIDATION_ASSETS / "check.py")
    if content is not None:
        sandbox.mount_file("validation/validation-report.json", content)
    result = sandbox.run(CHECK_COMMAND)
    assert result.returncode != 0
    assert "Validation failed" not in result.stderr

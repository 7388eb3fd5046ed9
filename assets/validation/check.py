import json
import os
import sys

# The platform mounts the validation node's result under /input/validation.
# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root
# to a temporary folder.
REPORT_PATH = os.environ.get("PVL_SANDBOX_ROOT", "") + "/input/validation/validation-report.json"

with open(REPORT_PATH) as report_file:
    report = json.load(report_file)

summary = report.get("report") if isinstance(report, dict) else None
if not isinstance(summary, dict) or "outcome" not in summary:
    print("Cannot parse outcome of validation report", file=sys.stderr)
    sys.exit(1)
if summary["outcome"] != "PASSED":
    print("Validation failed", file=sys.stderr)
    sys.exit(1)
sys.exit(0)

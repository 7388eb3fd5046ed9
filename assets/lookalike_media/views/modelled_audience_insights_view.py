"""Shows the modelled audience insights of the published audiences only.

Reads the insights of "modelled_audience_insights" and keeps, in their order,
the audiences whose (audience_type, reach) pair is published in the
activated-audiences configuration. Output: /output/segments.json,
{"audiences": [...]}. A malformed configuration is refused with a safe error
and no output.
"""
import errno
import json
import os
import re

from korvantix_util.error import SafeError, catch_safe_error

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root to a
# temporary folder laid out like the container.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
CONFIG_PATH = f"{ROOT}/input/activated_audiences.json"
INSIGHTS_PATH = os.path.join(f"{ROOT}/input", "modelled_audience_insights", "segments.json")
OUTPUT_PATH = f"{ROOT}/output/segments.json"
#@splice regular_files.py
#@splice request_shape.py
#@splice request_text_reader.py


#@splice activated_audiences_reader.py


#@splice run_locks.py
#@splice io_causes.py
#@splice view_output.py


if __name__ == "__main__":
    with catch_safe_error():
        _, entries = read_activated(CONFIG_PATH, list_required=True)
        published = {(entry["audience_type"], entry["reach"]) for entry in entries if entry.get("is_published")}
        with open(INSIGHTS_PATH) as insights_file:
            insights = json.load(insights_file)
        kept = [entry for entry in insights["audiences"] if (entry["audience_type"], entry.get("reach")) in published]
        write_output(OUTPUT_PATH, {"audiences": kept})

"""Shows the published entries of the activated-audiences configuration.

Output: /output/activated_audiences.json, {"advertiser_manifest_hash": ...,
"activated_audiences": [...]} with the entries whose "is_published" is true, in
their order; an absent or empty configuration gives
{"advertiser_manifest_hash": null, "activated_audiences": []}. A malformed
configuration is refused with a safe error and no output.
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
OUTPUT_PATH = f"{ROOT}/output/activated_audiences.json"
#@splice regular_files.py
#@splice request_shape.py
#@splice request_text_reader.py


#@splice activated_audiences_reader.py


#@splice run_locks.py
#@splice io_causes.py
#@splice view_output.py


if __name__ == "__main__":
    with catch_safe_error():
        manifest_hash, entries = read_activated(CONFIG_PATH)
        published = [entry for entry in entries if entry.get("is_published")]
        write_output(OUTPUT_PATH, {"advertiser_manifest_hash": manifest_hash, "activated_audiences": published})

"""The publisher's view of the activated audiences: only the published ones.

Writes /output/activated_audiences.json:
{"advertiser_manifest_hash": ..., "activated_audiences": [{"audience_type": ..., "activation_type": ...,
 "reach": ... (lookalike only), "is_published": true}]}
"""
import errno
import json
import os
import re

from korvantix_util.error import SafeError, catch_safe_error

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
ACTIVATED_AUDIENCES_PATH = ROOT + "/input/activated_audiences.json"
OUTPUT_PATH = ROOT + "/output/activated_audiences.json"
#@splice regular_files.py
#@splice request_shape.py
#@splice request_text_reader.py


#@splice activation_entries_reader.py


#@splice run_locks.py
#@splice io_causes.py
#@splice view_output.py


def main():
    manifest_hash, entries = read_activated(ACTIVATED_AUDIENCES_PATH)
    published = [entry for entry in entries if entry.get("is_published", False) is True]
    write_output(OUTPUT_PATH, {"advertiser_manifest_hash": manifest_hash, "activated_audiences": published})


if __name__ == "__main__":
    with catch_safe_error():
        main()

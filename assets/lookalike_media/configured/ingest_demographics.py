"""Ingests the publisher's demographics into /output/demographics.db.

An absent or empty dataset leaves the output empty: that is how the later
nodes learn that no demographics were published.
"""
import errno
import os
import sys
import tarfile

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root to a
# temporary folder laid out like the container.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
PACKAGE_DIR = f"{ROOT}/tmp/kx-media-dcr"


#@splice unpack_whole.py


#@splice package_members.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
#@splice extract_package_dir.py
        import kx_media_dcr as kx
#@end

#@splice regular_files.py
#@splice published_upload.py

CONFIG_PATH = f"{ROOT}/input/lm_dcr_config.json"

DEMOGRAPHICS_PATH = f"{ROOT}/input/demographics"

if __name__ == "__main__":
    with catch_safe_error():
        kx.init_from_path(CONFIG_PATH)
        if published_upload(DEMOGRAPHICS_PATH, "The table 'demographics'"):
            kx.ingest_demographics(output_dir=f"{ROOT}/output", csv_path=DEMOGRAPHICS_PATH)

"""Ingests the publisher's demographics into /output/demographics.db.

An absent or empty dataset leaves the output empty: that is how the later
nodes learn that no demographics were published.
"""
import errno
import os
import sys
import tarfile

PACKAGE = "kx_media_dcr-0.2.0"
# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root to a
# temporary folder laid out like the container.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")


#@splice unpack_whole.py


#@splice package_members.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
#@splice extract_package.py
        import kx_media_dcr as kx
#@end

#@splice regular_files.py
#@splice published_upload.py

DEMOGRAPHICS_PATH = f"{ROOT}/input/demographics"

if __name__ == "__main__":
    with catch_safe_error():
        if published_upload(DEMOGRAPHICS_PATH, "The table 'demographics'"):
            kx.ingest_demographics(output_dir=f"{ROOT}/output", csv_path=DEMOGRAPHICS_PATH)

"""Ingests the advertiser's audiences and the publisher's matching data into
/output/matching.db.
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


if __name__ == "__main__":
    with catch_safe_error():
        kx.ingest_matching_info(
            output_dir=f"{ROOT}/output",
            audiences_csv_path=f"{ROOT}/input/audiences/dataset.csv",
            matching_csv_path=f"{ROOT}/input/matching",
        )

"""Compute overlap between publisher and advertiser users.

Outputs /output/overlap.db, read by the scoring.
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

CONFIG_PATH = f"{ROOT}/input/lm_dcr_config.json"

DB_PATH = f"{ROOT}/output/overlap.db"

if __name__ == "__main__":
    with catch_safe_error():
        kx.init_from_path(CONFIG_PATH)
        kx.overlap.compute_overlap(
            DB_PATH,
            relevant_users_path=f"{ROOT}/input/compute_relevant_users/relevant_users.db",
            audiences_path=f"{ROOT}/input/ingest_audiences/audiences.db",
            matching_path=f"{ROOT}/input/ingest_matching/matching.db",
            output_dir=f"{ROOT}/output",
        )

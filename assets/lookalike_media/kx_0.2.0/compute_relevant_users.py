"""Determines the publisher users that count: /output/relevant_users.db.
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

EMBEDDINGS_DATASET_PATH = f"{ROOT}/input/ingest_embeddings/embeddings.db"

if __name__ == "__main__":
    embeddings_path = EMBEDDINGS_DATASET_PATH if os.path.exists(EMBEDDINGS_DATASET_PATH) else None
    with catch_safe_error():
        kx.compute_relevant_users(
            db_path=f"{ROOT}/output/relevant_users.db",
            output_dir=f"{ROOT}/output",
            segments_path=f"{ROOT}/input/ingest_segments/segments.db",
            embeddings_path=embeddings_path,
        )

"""Trains one lookalike model per audience and scope and scores the publisher
users: /output/scored_users.json and one scored-users file per audience.
"""
import errno
import os
import sys
import tarfile

PACKAGE = "kx_media_dcr-0.3.0"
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

DB_PATH = f"{ROOT}/output/db.db"
DEMOGRAPHICS_PATH = f"{ROOT}/input/ingest_demographics/demographics.db"
EMBEDDINGS_PATH = f"{ROOT}/input/ingest_embeddings/embeddings.db"

#@splice scratch_removal.py


if __name__ == "__main__":
    demographics_path = DEMOGRAPHICS_PATH if os.path.exists(DEMOGRAPHICS_PATH) else None
    embeddings_path = EMBEDDINGS_PATH if os.path.exists(EMBEDDINGS_PATH) else None
    with catch_safe_error():
        kx.score_users(
            DB_PATH,
            output_dir=f"{ROOT}/output",
            relevant_users_path=f"{ROOT}/input/compute_relevant_users/relevant_users.db",
            segments_path=f"{ROOT}/input/ingest_segments/segments.db",
            matching_db_path=f"{ROOT}/input/ingest_matching/matching.db",
            embeddings_path=embeddings_path,
            demographics_path=demographics_path,
            merged_db_path=f"{ROOT}/input/overlap_basic/overlap.db",
        )
    remove_scratch(DB_PATH)

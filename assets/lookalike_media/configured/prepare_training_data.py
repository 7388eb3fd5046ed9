"""Writes the training data of the lookalike models, one file per scope, to
/output.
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

DB_PATH = f"{ROOT}/output/db.db"
DEMOGRAPHICS_PATH = f"{ROOT}/input/ingest_demographics/demographics.db"
EMBEDDINGS_PATH = f"{ROOT}/input/ingest_embeddings/embeddings.db"

#@splice scratch_removal.py


if __name__ == "__main__":
    demographics_path = DEMOGRAPHICS_PATH if os.path.exists(DEMOGRAPHICS_PATH) else None
    embeddings_path = EMBEDDINGS_PATH if os.path.exists(EMBEDDINGS_PATH) else None
    with catch_safe_error():
        kx.init_from_path(CONFIG_PATH)
        kx.prepare_training_data(
            db_path=DB_PATH,
            output_dir=f"{ROOT}/output",
            relevant_users_path=f"{ROOT}/input/compute_relevant_users/relevant_users.db",
            segments_file=f"{ROOT}/input/ingest_segments/segments.db",
            matching_db_path=f"{ROOT}/input/ingest_matching/matching.db",
            embeddings_file=embeddings_path,
            demographics_file=demographics_path,
            merged_db_path=f"{ROOT}/input/overlap_basic/overlap.db",
        )
    remove_scratch(DB_PATH)

"""Builds the training data of the lookalike models, one table per scope.
"""
import errno
import os
import pathlib
import sys
import tarfile

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
PACKAGE_DIR = pathlib.Path(ROOT + "/tmp/kx-media-dcr")
CONFIG_PATH = ROOT + "/input/lm_dcr_config.json"


#@splice unpack_whole.py


#@splice unpack_package.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
        unpack_package()
        import kx_media_dcr as kx
#@end

DB_PATH = ROOT + "/output/db.db"
DEMOGRAPHICS_DB_PATH = ROOT + "/input/ingest_demographics/demographics.db"
EMBEDDINGS_DB_PATH = ROOT + "/input/ingest_embeddings/embeddings.db"


#@splice scratch_removal.py


def main():
    demographics_file = DEMOGRAPHICS_DB_PATH if os.path.exists(DEMOGRAPHICS_DB_PATH) else None
    embeddings_file = EMBEDDINGS_DB_PATH if os.path.exists(EMBEDDINGS_DB_PATH) else None
    kx.load_config(CONFIG_PATH)
    kx.prepare_training_data(
        db_path=DB_PATH,
        output_dir=ROOT + "/output",
        relevant_users_path=ROOT + "/input/compute_relevant_users/relevant_users.db",
        segments_file=ROOT + "/input/ingest_segments/segments.db",
        matching_db_path=ROOT + "/input/ingest_matching/matching.db",
        embeddings_file=embeddings_file,
        demographics_file=demographics_file,
        merged_db_path=ROOT + "/input/overlap_basic/overlap.db",
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()
    remove_scratch(DB_PATH)

"""Audience insights of the advertiser's own audiences over the matched
publisher users: /output/overlap.json and /output/segments.json.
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

OUTPUT_DIR = f"{ROOT}/output"
DB_PATH = f"{ROOT}/output/db.db"
DEMOGRAPHICS_PATH = f"{ROOT}/input/ingest_demographics/demographics.db"
ROUND_FLOATS_TO = 3
ROUND_COUNTS_TO = 100
MIN_POSTMATCH_POSTROUND_SEGMENT_SIZE = 100
MIN_OVERLAP_SIZE_IN_STATISTICS = 150

#@splice scratch_removal.py


if __name__ == "__main__":
    with catch_safe_error():
        kx.init_from_path(CONFIG_PATH)
        demographics_path = DEMOGRAPHICS_PATH if os.path.exists(DEMOGRAPHICS_PATH) else None
        kx.prepare_advertiser_data(
            db_path=DB_PATH,
            output_dir=OUTPUT_DIR,
            audiences_path=f"{ROOT}/input/ingest_audiences/audiences.db",
        )
        kx.compute_data_insights(
            db_path=DB_PATH,
            output_dir=OUTPUT_DIR,
            matching_path=f"{ROOT}/input/ingest_matching/matching.db",
            segments_path=f"{ROOT}/input/ingest_segments/segments.db",
            relevant_users_path=f"{ROOT}/input/compute_relevant_users/relevant_users.db",
            demographics_path=demographics_path,
            round_counts_to=ROUND_COUNTS_TO,
            round_floats_to=ROUND_FLOATS_TO,
            min_postmatch_postround_segment_size=MIN_POSTMATCH_POSTROUND_SEGMENT_SIZE,
            min_overlap_size_in_statistics=MIN_OVERLAP_SIZE_IN_STATISTICS,
            drop_na_segments=True,
            store_results_as_csv=False,
        )
    remove_scratch(DB_PATH)

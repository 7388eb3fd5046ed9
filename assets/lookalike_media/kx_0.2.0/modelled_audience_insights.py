"""Audience insights of the created lookalike audiences, with the publisher's
user id as matching id.

Output: /output/segments.json, {"audiences": [{"audience_type", "reach",
"aggregations": [...]}, ...]}.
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

OUTPUT_DIR = f"{ROOT}/output"
DB_PATH = f"{ROOT}/output/db.db"
DEMOGRAPHICS_PATH = f"{ROOT}/input/ingest_demographics/demographics.db"
ROUND_FLOATS_TO = 3
ROUND_COUNTS_TO = 100
MIN_POSTMATCH_POSTROUND_SEGMENT_SIZE = 100
MIN_OVERLAP_SIZE_IN_STATISTICS = 150
INPUT_DIR = f"{ROOT}/input"
CREATED_AUDIENCES_DIR = os.path.join(INPUT_DIR, "create_activated_audiences")

#@splice scratch_removal.py


if __name__ == "__main__":
    with catch_safe_error():
        demographics_path = DEMOGRAPHICS_PATH if os.path.exists(DEMOGRAPHICS_PATH) else None
        kx.prepare_advertiser_data_for_created_audiences(
            db_path=DB_PATH,
            output_dir=OUTPUT_DIR,
            created_audiences_dir=CREATED_AUDIENCES_DIR,
            created_audiences_config_path=os.path.join(CREATED_AUDIENCES_DIR, "activated_audience_users.json"),
        )
        kx.compute_data_insights(
            db_path=DB_PATH,
            output_dir=OUTPUT_DIR,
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

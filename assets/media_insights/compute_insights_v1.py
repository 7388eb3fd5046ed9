"""Computes the data insights: the affinity of each segment and demographic group per audience.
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

ROUND_FLOATS_TO = 3
MIN_POSTMATCH_POSTROUND_SEGMENT_SIZE = 100
MIN_OVERLAP_SIZE_IN_STATISTICS = 150
DB_PATH = ROOT + "/output/db.db"
SEGMENTS_PATH = ROOT + "/input/ingest_segments/segments.db"
DEMOGRAPHICS_DB_PATH = ROOT + "/input/ingest_demographics/demographics.db"


#@splice scratch_removal.py


def main():
    demographics_path = DEMOGRAPHICS_DB_PATH if os.path.exists(DEMOGRAPHICS_DB_PATH) else None
    config = kx.load_config(CONFIG_PATH)
    if not os.path.exists(SEGMENTS_PATH):
        raise kx.MediaDcrError.from_safe("Computation of data insights requires segments information")
    kx.compute_data_insights(
        db_path=DB_PATH,
        output_dir=ROOT + "/output",
        overlap_path=ROOT + "/input/overlap_basic/overlap.db",
        audiences_path=ROOT + "/input/ingest_audiences/audiences.db",
        matching_path=ROOT + "/input/ingest_matching/matching.db",
        segments_path=SEGMENTS_PATH,
        relevant_users_path=ROOT + "/input/compute_relevant_users/relevant_users.db",
        demographics_path=demographics_path,
        round_floats_to=ROUND_FLOATS_TO,
        min_postmatch_postround_segment_size=MIN_POSTMATCH_POSTROUND_SEGMENT_SIZE,
        min_overlap_size_in_statistics=MIN_OVERLAP_SIZE_IN_STATISTICS,
        add_noise=True,
        drop_na_segments=True,
        store_results_as_csv=False,
        hide_absolute_values_from_insights=config.hide_absolute_values_from_insights,
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()
    remove_scratch(DB_PATH)

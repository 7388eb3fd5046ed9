"""Computes the affinity insights of segments and demographics per audience type (segments.json)."""
import errno
import json
import os
import pathlib
import sys
import tarfile

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
PACKAGE_DIR = pathlib.Path(ROOT + "/tmp/kx-media-dcr")
CONFIG_PATH = ROOT + "/input/lm_dcr_config.json"
SCRATCH = ROOT + "/scratch"


#@splice unpack_whole.py


#@splice unpack_package.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402
from korvantix_util.spark import spark_session  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
        unpack_package()
        import kx_media_dcr as kx
#@end

ROUND_FLOATS_TO = 3
MIN_POSTMATCH_POSTROUND_SEGMENT_SIZE = 50
MIN_OVERLAP_SIZE_IN_STATISTICS = 150
SEGMENTS_PATH = ROOT + "/input/ingest_segments/segments.parquet"
DEMOGRAPHICS_PATH = ROOT + "/input/ingest_demographics/demographics.parquet"


def main():
    demographics_path = DEMOGRAPHICS_PATH if os.path.exists(DEMOGRAPHICS_PATH) else None
    config = kx.load_config(CONFIG_PATH)
    if not os.path.exists(SEGMENTS_PATH):
        raise kx.MediaDcrError.from_safe("Computation of data insights requires segments information")
    # The engine's working files go in a scratch folder of this run's own.
    with kx.strict_input.run_scratch(SCRATCH) as scratch, \
            spark_session(scratch, name="MDCR",
                          config=kx.utils.get_spark_config([SEGMENTS_PATH], temp_dir=scratch)) as ss:
        kx.compute_data_insights(
            output_dir=ROOT + "/output",
            ss=ss,
            overlap_path=ROOT + "/input/overlap_basic/overlap.parquet",
            audiences_path=ROOT + "/input/ingest_audiences/audiences.parquet",
            matching_path=ROOT + "/input/ingest_matching/matching.parquet",
            segments_path=SEGMENTS_PATH,
            relevant_users_path=ROOT + "/input/compute_relevant_users/relevant_users.parquet",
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
    # An engine that cannot start, runs out of memory or stops is told as such.
    with catch_safe_error(), kx.strict_input.engine_faults():
        main()

"""Computes the segment and demographic insights of the overlap."""
import errno
import os
import sys
import tarfile
from pathlib import Path

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the fixed paths below it.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")

PACKAGE_DIR = Path(ROOT + "/tmp/kx-media-dcr")


#@splice unpack_whole.py


#@splice unpack.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
        unpack(ROOT + "/input/kx_media_dcr.tar.gz", PACKAGE_DIR)
        import kx_media_dcr as kx
#@end


def main() -> None:
    config = kx.load_config(ROOT + "/input/config.json")
    segments_path = ROOT + "/input/ingest_segments/segments.parquet"
    demographics_path = ROOT + "/input/ingest_demographics/demographics.parquet"
    has_demographics = os.path.exists(demographics_path)
    if not os.path.exists(segments_path):
        raise kx.MediaDcrError.from_safe("Computation of data insights requires segments information")
    inputs = [path for path in (segments_path, demographics_path) if os.path.exists(path)]
    with kx.spark_session(input_files=inputs) as ss:
        kx.compute_data_insights(
            output_dir=ROOT + "/output",
            ss=ss,
            overlap_path=ROOT + "/input/compute_overlap/overlap.parquet",
            matching_path=ROOT + "/input/ingest_matching/matching.parquet",
            segments_path=segments_path,
            relevant_users_path=ROOT + "/input/compute_relevant_users/relevant_users.parquet",
            demographics_path=demographics_path if has_demographics else None,
            round_floats_to=kx.ROUND_FLOATS_TO,
            audience_rounding_factor=kx.rounding.AUDIENCE_ROUNDING,
            segment_rounding_factor=kx.rounding.SEGMENT_ROUNDING,
            add_noise=True,
            drop_na_segments=True,
            store_results_as_csv=False,
            hide_absolute_values_from_insights=config.enable_hide_absolute_audience_sizes,
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

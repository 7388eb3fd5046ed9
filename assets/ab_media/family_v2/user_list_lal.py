"""Builds the user list of a requested lookalike audience."""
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
    requested_audience = kx.load_requested_audience(ROOT + "/input/lal_audience.json")
    if not config.enable_rulebased and requested_audience.is_target_audience_rule_based:
        raise kx.MediaDcrError.from_safe("Target audience is rule-based, but rule-based audiences are not allowed in this DCR")
    overlap_path = ROOT + "/input/compute_overlap/overlap.parquet"
    segments_path = ROOT + "/input/ingest_segments/dataset.parquet"
    demographics_path = ROOT + "/input/ingest_demographics/dataset.parquet"
    relevant_users_path = ROOT + "/input/compute_relevant_users/relevant_users.parquet"
    inputs = [path for path in (overlap_path, segments_path, demographics_path, relevant_users_path) if os.path.exists(path)]
    if os.path.exists(ROOT + "/input/score_users"):
        inputs.append(ROOT + "/input/score_users" + "/*.parquet")
    with kx.spark_session(input_files=inputs) as ss:
        kx.create_audience_user_list(
            requested_audience=requested_audience,
            overlap_path=overlap_path,
            demographics_path=demographics_path,
            segments_path=segments_path,
            relevant_users_path=relevant_users_path,
            output_dir=ROOT + "/output",
            temp_dir=ROOT + "/scratch",
            ss=ss,
            scored_users_dir=ROOT + "/input/score_users",
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

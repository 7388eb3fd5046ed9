"""Computes the audiences that can be activated, as the room's flags enable them."""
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


def main():
    config = kx.load_config(CONFIG_PATH)
    needs_overlap = config.enable_retargeting or config.enable_exclusion_targeting
    # The engine's working files go in a scratch folder of this run's own.
    with kx.strict_input.run_scratch(SCRATCH) as scratch, \
            spark_session(scratch, name="MDCR") as ss:
        kx.compute_available_audiences(
            scored_users_dir=ROOT + "/input/score_users" if config.enable_lookalike else None,
            overlap_path=ROOT + "/input/overlap_basic/overlap.parquet" if needs_overlap else None,
            matching_path=ROOT + "/input/ingest_matching/matching.parquet" if config.enable_exclusion_targeting else None,
            enable_lookalike=config.enable_lookalike,
            enable_retargeting=config.enable_retargeting,
            enable_exclusion_targeting=config.enable_exclusion_targeting,
            output_dir=ROOT + "/output",
            temp_dir=SCRATCH,
            ss=ss,
        )


if __name__ == "__main__":
    # An engine that cannot start, runs out of memory or stops is told as such.
    with catch_safe_error(), kx.strict_input.engine_faults():
        main()

"""Ingests the publisher's demographics (user id, age, gender) into demographics.parquet, when uploaded."""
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

#@splice regular_files.py
#@splice published_upload.py

DEMOGRAPHICS_PATH = ROOT + "/input/demographics"


def main():
    if published_upload(DEMOGRAPHICS_PATH, "The table 'demographics'"):
        kx.load_config(CONFIG_PATH)
        # The engine's working files go in a scratch folder of this run's own.
        with kx.strict_input.run_scratch(SCRATCH) as scratch, \
                spark_session(scratch, name="MDCR",
                              config=kx.utils.get_spark_config([DEMOGRAPHICS_PATH], temp_dir=scratch)) as ss:
            kx.ingest_demographics(output_dir=ROOT + "/output", csv_path=DEMOGRAPHICS_PATH, ss=ss, temp_dir=SCRATCH)


if __name__ == "__main__":
    # An engine that cannot start, runs out of memory or stops is told as such.
    with catch_safe_error(), kx.strict_input.engine_faults():
        main()

"""Publisher data statistics of a data lab, computed by the packaged kx_media_dcr."""
import errno
import json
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
from korvantix_util.spark import spark_session  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
        unpack(ROOT + "/input/kx_media_dcr.tar.gz", PACKAGE_DIR)
        import kx_media_dcr as kx
#@end

CONFIG_PATH = os.environ.get("PDS_CONFIG_PATH", ROOT + "/input/datalab_config.json")
RESULT_PATH = os.environ.get("PDS_RESULT_PATH", ROOT + "/output/statistics.json")

#@splice statistics_output.py


def input_files(config) -> list:
    entries = [config.dataset_users, config.dataset_embeddings, config.dataset_demographics,
               config.dataset_segments]
    return [entry["path"] for entry in entries if entry is not None]


if __name__ == "__main__":
    with catch_safe_error():
        config = kx.data_lab.Config.load(CONFIG_PATH)
        # An engine that cannot start, runs out of memory or stops is told as such; its working
        # files go in a scratch folder of this run's own.
        with kx.strict_input.engine_faults(), kx.strict_input.run_scratch(ROOT + "/scratch") as scratch, \
                spark_session(scratch, name="DataLab",
                              config=kx.utils.get_spark_config(input_files(config), temp_dir=scratch)) as spark:
            write_statistics(spark, config)

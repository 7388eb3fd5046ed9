"""Publisher data statistics of a data lab, computed by the packaged kx_media_dcr."""
import errno
import json
import logging
import os
import sys
import tarfile
from pathlib import Path

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the fixed paths below it.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")


#@splice unpack_whole.py


#@splice unpack.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
        unpack(ROOT + "/input/kx_media_dcr.tar.gz", Path(ROOT + "/tmp/kx-media-dcr"))
        # The package imports its result models from the API package.
        unpack(ROOT + "/input/kx_media_dcr_api.tar.gz", Path(ROOT + "/tmp/kx-media-dcr-api"))
        import kx_media_dcr as kx
#@end

CONFIG_PATH = os.environ.get("PDS_CONFIG_PATH", ROOT + "/input/datalab_config.json")
RESULT_PATH = os.environ.get("PDS_RESULT_PATH", ROOT + "/output/statistics.json")

#@splice statistics_output.py


if __name__ == "__main__":
    with catch_safe_error():
        logging.getLogger("kx-media-dcr").setLevel(logging.DEBUG)
        config = kx.data_lab.Config.load(CONFIG_PATH)
        with kx.spark_session() as spark:
            write_statistics(spark, config)

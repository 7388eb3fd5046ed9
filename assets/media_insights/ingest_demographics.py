"""Ingests the publisher's demographics (user id, age, gender), when published.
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

#@splice regular_files.py
#@splice published_upload.py

DEMOGRAPHICS_PATH = ROOT + "/input/demographics"


def main():
    kx.load_config(CONFIG_PATH)
    if published_upload(DEMOGRAPHICS_PATH, "The table 'demographics'"):
        kx.ingest_demographics(output_dir=ROOT + "/output", csv_path=DEMOGRAPHICS_PATH)


if __name__ == "__main__":
    with catch_safe_error():
        main()

"""Extracts the overlap statistics and makes them available to the clients.
"""
import errno
import os
import pathlib
import shutil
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
        from kx_media_dcr.strict_input import fail_closed
#@end

def main():
    kx.load_config(CONFIG_PATH)
    # Copied under a temporary name, renamed into place once complete; a failed copy leaves nothing.
    with fail_closed([]) as written:
        shutil.copyfile(ROOT + "/input/overlap_basic/overlap.json", written.stage(ROOT + "/output/overlap.json"))


if __name__ == "__main__":
    with catch_safe_error():
        main()

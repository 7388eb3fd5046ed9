"""Statistics of the audience overlap."""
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
    kx.overlap_statistics(
        output_dir=ROOT + "/output",
        overlap_dir=ROOT + "/input/compute_overlap",
        hide_absolute_values_from_insights=config.enable_hide_absolute_audience_sizes,
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()

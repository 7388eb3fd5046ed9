"""Overlaps the advertiser's audiences with the publisher's matched users."""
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
    audiences_path = ROOT + "/input/ingest_audiences/dataset.parquet"
    matching_path = ROOT + "/input/ingest_matching/dataset.parquet"
    with kx.spark_session(input_files=[audiences_path, matching_path]) as ss:
        kx.overlap_basic(
            audiences_path=audiences_path,
            matching_path=matching_path,
            output_dir=ROOT + "/output",
            temp_dir=ROOT + "/scratch",
            add_noise=True,
            ss=ss,
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

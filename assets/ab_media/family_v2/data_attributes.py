"""Lists the segment and demographic attributes the publisher's data offers."""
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
    segments_path = ROOT + "/input/ingest_segments/dataset.parquet"
    demographics_path = ROOT + "/input/ingest_demographics/dataset.parquet"
    inputs = [path for path in (segments_path, demographics_path) if os.path.exists(path)]
    with kx.spark_session(input_files=inputs) as ss:
        kx.get_data_attributes(
            ss=ss,
            demographics_path=demographics_path,
            segments_path=segments_path,
            output_dir=ROOT + "/output",
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

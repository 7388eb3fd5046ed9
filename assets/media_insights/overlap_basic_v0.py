"""Computes the overlap between the publisher's and the advertiser's users.

Writes /output/overlap.db (the matched users) and /output/overlap.json (the noisy
overlap statistics per audience type).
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

MIN_OVERLAP_SIZE_IN_STATISTICS = 150


def main():
    kx.load_config(CONFIG_PATH)
    kx.overlap_basic(
        db_path=ROOT + "/output/overlap.db",
        audiences_path=ROOT + "/input/ingest_audiences/audiences.db",
        matching_path=ROOT + "/input/ingest_matching/matching.db",
        output_dir=ROOT + "/output",
        min_overlap_size_in_statistics=MIN_OVERLAP_SIZE_IN_STATISTICS,
        add_noise=True,
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()

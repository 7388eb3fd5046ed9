"""Computes the overlap of the advertiser's audiences and the publisher's matching data."""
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


def unpack_package():
    """Unpacks the package archive, refusing absolute paths, '..' and links."""
    PACKAGE_DIR.mkdir(parents=True, exist_ok=True)
    with tarfile.open(ROOT + "/input/kx_media_dcr.tar.gz") as archive:
        members = archive.getmembers()
        for member in members:
            path = pathlib.PurePosixPath(member.name)
            if path.is_absolute() or ".." in path.parts or not (member.isfile() or member.isdir()):
                sys.exit("The package archive holds a member that cannot be unpacked safely")
        safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
        archive.extractall(PACKAGE_DIR, members=members, **safe)
    sys.path.append(str(PACKAGE_DIR))


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402
from korvantix_util.spark import spark_session  # noqa: E402

# Unpacking the package and importing it run inside the node's guard: a failure of the disk
# (a full one, or a file size limit) is refused with a safe error that says what failed, read from
# the error's number alone (its text may name a path), and nothing is written to the output.
with catch_safe_error():
    try:
        unpack_package()
        import kx_media_dcr as kx
    except OSError as _error:
        _failed = {errno.ENOSPC: "no space left on the device", errno.EDQUOT: "the disk quota was exceeded",
                   errno.EFBIG: "a file size limit was reached"}.get(_error.errno, "a file operation failed")
        raise SafeError(f"The computation failed: {_failed}") from None

MIN_OVERLAP_SIZE_IN_STATISTICS = 150
AUDIENCES_PATH = ROOT + "/input/ingest_audiences/audiences.parquet"
MATCHING_PATH = ROOT + "/input/ingest_matching/matching.parquet"


def main():
    config = kx.load_config(CONFIG_PATH)
    with spark_session(SCRATCH, name="MDCR", config=kx.utils.get_spark_config([AUDIENCES_PATH, MATCHING_PATH])) as ss:
        kx.overlap_basic(
            audiences_path=AUDIENCES_PATH,
            matching_path=MATCHING_PATH,
            output_dir=ROOT + "/output",
            temp_dir=SCRATCH,
            min_overlap_size_in_statistics=MIN_OVERLAP_SIZE_IN_STATISTICS,
            add_noise=True,
            ss=ss,
            hide_absolute_values_from_insights=config.hide_absolute_values_from_insights,
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

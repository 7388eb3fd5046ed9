"""Extracts the overlap statistics and makes them available to the clients.
"""
import os
import pathlib
import shutil
import sys
import tarfile

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
PACKAGE_DIR = pathlib.Path(ROOT + "/tmp/kx-media-dcr")
CONFIG_PATH = ROOT + "/input/lm_dcr_config.json"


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


unpack_package()
import kx_media_dcr as kx  # noqa: E402
from kx_media_dcr.strict_input import fail_closed  # noqa: E402
from korvantix_util.error import catch_safe_error  # noqa: E402

def main():
    kx.load_config(CONFIG_PATH)
    # Copied under a temporary name, renamed into place once complete; a failed copy leaves nothing.
    with fail_closed([]) as written:
        shutil.copyfile(ROOT + "/input/overlap_basic/overlap.json", written.stage(ROOT + "/output/overlap.json"))


if __name__ == "__main__":
    with catch_safe_error():
        main()

"""Scores the publisher's users per audience type.
"""
import os
import pathlib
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
from korvantix_util.error import catch_safe_error  # noqa: E402

def main():
    config = kx.load_config(CONFIG_PATH)
    kx.score_users(
        output_dir=ROOT + "/output",
        training_data_dir_path=ROOT + "/input/prepare_training_data",
        model_evaluation_config=config.model_evaluation,
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()

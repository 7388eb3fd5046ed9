"""Scores the publisher's users per audience type.
"""
import errno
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


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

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

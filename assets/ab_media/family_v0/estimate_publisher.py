"""Estimates the size of a requested audience for the publisher."""
import os
import sys
import tarfile
from pathlib import Path

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the fixed paths below it.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")

PACKAGE_DIR = Path(ROOT + "/tmp/kx-media-dcr")


def unpack(archive: str, target: Path) -> None:
    """Extracts the archive into `target`, refusing members that would land outside it."""
    target.mkdir(parents=True, exist_ok=True)
    root = target.resolve()
    with tarfile.open(archive) as tar:
        for member in tar.getmembers():
            destination = (root / member.name).resolve()
            if root not in destination.parents and destination != root:
                raise RuntimeError("Refusing to extract an archive member outside the package directory")
            if not (member.isfile() or member.isdir()):
                raise RuntimeError("Refusing to extract an archive member that is not a file or directory")
        tar.extractall(target)
    sys.path.append(str(target))


unpack(ROOT + "/input/kx_media_dcr.tar.gz", PACKAGE_DIR)

import kx_media_dcr as kx  # noqa: E402
from korvantix_util.error import catch_safe_error  # noqa: E402


def main() -> None:
    config = kx.load_config(ROOT + "/input/config.json")
    hide_absolute_values = False
    requested_audience = kx.load_requested_audience(ROOT + "/input/generate_audience.json")
    kx.estimate_audience_size(
        requested_audience=requested_audience,
        audience_user_list_metadata_path=ROOT + "/input/create_audience_user_list/users.metadata.json",
        audiences_json_path=ROOT + "/input/audiences.json",
        output_dir=ROOT + "/output",
        require_is_published=True,
        hide_absolute_values=hide_absolute_values,
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()

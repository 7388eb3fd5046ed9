"""Ingests the publisher's segments into /output/segments.db.
"""
import os
import sys
import tarfile

PACKAGE = "kx_media_dcr-0.3.0"
# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root to a
# temporary folder laid out like the container.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")


def _package_members(archive):
    """The archive's members; links, devices, absolute paths and ".." are refused."""
    members = archive.getmembers()
    for member in members:
        parts = member.name.replace("\\", "/").split("/")
        if member.name.startswith("/") or ".." in parts or not (member.isfile() or member.isdir()):
            raise RuntimeError("Refusing an unsafe member of the package archive")
    return members


with tarfile.open(f"{ROOT}/input/{PACKAGE}.tar.gz") as _archive:
    _options = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
    _archive.extractall(f"{ROOT}/tmp", members=_package_members(_archive), **_options)
sys.path.append(f"{ROOT}/tmp/{PACKAGE}")

import kx_media_dcr as kx  # noqa: E402
from korvantix_util.error import catch_safe_error  # noqa: E402


if __name__ == "__main__":
    with catch_safe_error():
        kx.ingest_segments(output_dir=f"{ROOT}/output", csv_path=f"{ROOT}/input/segments")

"""Collects the model-quality report of the scoring into /output.
"""
import errno
import os
import sys
import tarfile

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root to a
# temporary folder laid out like the container.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
PACKAGE_DIR = f"{ROOT}/tmp/kx-media-dcr"


def _package_members(archive):
    """The archive's members; links, devices, absolute paths and ".." are refused."""
    members = archive.getmembers()
    for member in members:
        parts = member.name.replace("\\", "/").split("/")
        if member.name.startswith("/") or ".." in parts or not (member.isfile() or member.isdir()):
            raise RuntimeError("Refusing an unsafe member of the package archive")
    return members


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

# Unpacking the package and importing it run inside the node's guard: a failure of the disk
# (a full one, or a file size limit) is refused with a safe error that says what failed, read from
# the error's number alone (its text may name a path), and nothing is written to the output.
with catch_safe_error():
    try:
        os.makedirs(PACKAGE_DIR, exist_ok=True)
        with tarfile.open(f"{ROOT}/input/kx_media_dcr.tar.gz") as _archive:
            _options = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
            _archive.extractall(PACKAGE_DIR, members=_package_members(_archive), **_options)
        sys.path.append(PACKAGE_DIR)
        import kx_media_dcr as kx
    except OSError as _error:
        _failed = {errno.ENOSPC: "no space left on the device", errno.EDQUOT: "the disk quota was exceeded",
                   errno.EFBIG: "a file size limit was reached"}.get(_error.errno, "a file operation failed")
        raise SafeError(f"The computation failed: {_failed}") from None

CONFIG_PATH = f"{ROOT}/input/lm_dcr_config.json"


if __name__ == "__main__":
    with catch_safe_error():
        kx.init_from_path(CONFIG_PATH)
        kx.retrieve_model_quality_report(output_dir=f"{ROOT}/output", scored_users_dir=f"{ROOT}/input/score_users")

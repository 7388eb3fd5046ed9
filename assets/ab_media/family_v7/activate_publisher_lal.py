"""Hands the publisher the users of a requested lookalike audience."""
import errno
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


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

# Unpacking the package and importing it run inside the node's guard: a failure of the disk
# (a full one, or a file size limit) is refused with a safe error that says what failed, read from
# the error's number alone (its text may name a path), and nothing is written to the output.
with catch_safe_error():
    try:
        unpack(ROOT + "/input/kx_media_dcr.tar.gz", PACKAGE_DIR)
        import kx_media_dcr as kx
    except OSError as _error:
        _failed = {errno.ENOSPC: "no space left on the device", errno.EDQUOT: "the disk quota was exceeded",
                   errno.EFBIG: "a file size limit was reached"}.get(_error.errno, "a file operation failed")
        raise SafeError(f"The computation failed: {_failed}") from None


def main() -> None:
    config = kx.load_config(ROOT + "/input/config.json")
    requested_audience = kx.load_requested_audience(ROOT + "/input/lal_audience.json")
    if not config.enable_remarketing and requested_audience.is_target_audience_advertiser:
        raise kx.MediaDcrError.from_safe("Target audience is of type advertiser, but remarketing is not allowed in this DCR")
    user_list = ROOT + "/input/create_audience_user_list_lal/users.parquet"
    with kx.spark_session() as ss:
        kx.get_activated_audience(
            requested_audience=requested_audience,
            audience_user_list_path=user_list,
            audiences_json_path=ROOT + "/input/audiences.json",
            temp_dir=ROOT + "/scratch",
            output_dir=ROOT + "/output",
            require_is_published=True,
            ss=ss,
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

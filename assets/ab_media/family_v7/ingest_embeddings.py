"""Ingests the optional embeddings dataset; an absent or empty upload leaves an empty output."""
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


def present(path: str) -> bool:
    """An optional dataset counts only when it was uploaded and is not empty."""
    return os.path.exists(path) and os.path.getsize(path) > 0


def main() -> None:
    if not present(ROOT + "/input/embeddings"):
        return
    kx.load_config(ROOT + "/input/config.json")
    with kx.spark_session() as ss:
        kx.ingest_embeddings(output_dir=ROOT + "/output", csv_path=ROOT + "/input/embeddings", ss=ss, temp_dir=ROOT + "/scratch")


if __name__ == "__main__":
    with catch_safe_error():
        main()

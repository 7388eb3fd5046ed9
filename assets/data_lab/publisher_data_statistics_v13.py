"""Publisher data statistics of a data lab, computed by the packaged kx_media_dcr."""
import errno
import json
import logging
import os
import sys
import tarfile
from pathlib import Path

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the fixed paths below it.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")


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
        unpack(ROOT + "/input/kx_media_dcr.tar.gz", Path(ROOT + "/tmp/kx-media-dcr"))
        # The package imports its result models from the API package.
        unpack(ROOT + "/input/kx_media_dcr_api.tar.gz", Path(ROOT + "/tmp/kx-media-dcr-api"))
        import kx_media_dcr as kx
    except OSError as _error:
        _failed = {errno.ENOSPC: "no space left on the device", errno.EDQUOT: "the disk quota was exceeded",
                   errno.EFBIG: "a file size limit was reached"}.get(_error.errno, "a file operation failed")
        raise SafeError(f"The computation failed: {_failed}") from None

CONFIG_PATH = os.environ.get("PDS_CONFIG_PATH", ROOT + "/input/datalab_config.json")
RESULT_PATH = os.environ.get("PDS_RESULT_PATH", ROOT + "/output/statistics.json")

if __name__ == "__main__":
    with catch_safe_error():
        logging.getLogger("kx-media-dcr").setLevel(logging.DEBUG)
        config = kx.data_lab.Config.load(CONFIG_PATH)
        with kx.spark_session() as spark:
            result = kx.data_lab.compute_statistics(ROOT + "/output", spark, config)
            with open(RESULT_PATH, "w") as out:
                out.write(json.dumps(result))

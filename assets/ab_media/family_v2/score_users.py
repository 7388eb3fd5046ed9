"""Scores every relevant user against the seed audience with the lookalike model."""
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
    training_data = os.path.join(ROOT + "/input/prepare_user_data", "training_data.parquet")
    seed_audience = ROOT + "/input/create_audience_user_list/users.parquet"
    with kx.spark_session(input_files=[training_data, seed_audience]) as ss:
        kx.score_users(
            output_dir=ROOT + "/output",
            ss=ss,
            seed_audience_path=seed_audience,
            training_data_dir_path=ROOT + "/input/prepare_user_data",
            model_evaluation_config=config.model_evaluation,
            model_types=[kx.ModelType.XGB],
            store_scored_users=True,
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

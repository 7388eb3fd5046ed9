"""Computes the segment and demographic insights of the overlap."""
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
    segments_path = ROOT + "/input/ingest_segments/segments.parquet"
    demographics_path = ROOT + "/input/ingest_demographics/demographics.parquet"
    has_demographics = os.path.exists(demographics_path)
    if not os.path.exists(segments_path):
        raise kx.MediaDcrError.from_safe("Computation of data insights requires segments information")
    inputs = [path for path in (segments_path, demographics_path) if os.path.exists(path)]
    with kx.spark_session(input_files=inputs) as ss:
        kx.compute_data_insights(
            output_dir=ROOT + "/output",
            ss=ss,
            overlap_path=ROOT + "/input/compute_overlap/overlap.parquet",
            matching_path=ROOT + "/input/ingest_matching/matching.parquet",
            segments_path=segments_path,
            relevant_users_path=ROOT + "/input/compute_relevant_users/relevant_users.parquet",
            demographics_path=demographics_path if has_demographics else None,
            round_floats_to=kx.ROUND_FLOATS_TO,
            audience_rounding_factor=kx.rounding.AUDIENCE_ROUNDING,
            segment_rounding_factor=kx.rounding.SEGMENT_ROUNDING,
            add_noise=True,
            drop_na_segments=True,
            store_results_as_csv=False,
            hide_absolute_values_from_insights=config.enable_hide_absolute_audience_sizes,
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

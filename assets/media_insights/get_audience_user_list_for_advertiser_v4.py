"""Writes the users of one audience of the advertiser's view to /output/audience_users.csv (one id per line)."""
import errno
import os
import pathlib
import sys
import tarfile

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
PACKAGE_DIR = pathlib.Path(ROOT + "/tmp/kx-media-dcr")
CONFIG_PATH = ROOT + "/input/lm_dcr_config.json"
SCRATCH = ROOT + "/scratch"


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
from korvantix_util.spark import spark_session  # noqa: E402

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

REQUESTED_AUDIENCE_PATH = ROOT + "/input/requested_audience.json"
ACTIVATED_AUDIENCES_PATH = ROOT + "/input/get_audiences_for_advertiser/activated_audiences.json"
LAL_AUDIENCE_USERS_DIR = ROOT + "/input/persist_lookalike_audience_users"
LAL_AUDIENCE_USERS_CONFIG_PATH = os.path.join(LAL_AUDIENCE_USERS_DIR, "activated_audience_users.json")
OUTPUT_CSV_PATH = ROOT + "/output/audience_users.csv"


def main():
    kx.load_config(CONFIG_PATH)
    # Read as strictly as every request: size, text, nesting, values and numbers checked first.
    requested = kx.strict_input.read_request(REQUESTED_AUDIENCE_PATH, "The requested audience")
    if not isinstance(requested, dict):
        raise kx.MediaDcrError.from_safe("The requested audience must be a JSON object")
    try:
        audience = kx.RequestedAudience(**requested)
    except TypeError:
        raise kx.MediaDcrError.from_safe("The requested audience has unknown or missing members") from None
    with spark_session(SCRATCH, name="MDCR") as ss:
        kx.get_activated_audience(
            requested_audience=audience,
            activated_audiences_path=ACTIVATED_AUDIENCES_PATH,
            lookalike_audiences_dir=LAL_AUDIENCE_USERS_DIR,
            lookalike_audiences_config_path=LAL_AUDIENCE_USERS_CONFIG_PATH,
            overlap_path=ROOT + "/input/overlap_basic/overlap.parquet",
            matching_path=ROOT + "/input/ingest_matching/matching.parquet",
            output_csv_path=OUTPUT_CSV_PATH,
            output_dir=ROOT + "/output",
            temp_dir=SCRATCH,
            ss=ss,
            require_is_published=False,
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

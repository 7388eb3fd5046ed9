"""Downloads the list of users of one of the generated audiences.

Added only on demand and meant to be run by the advertiser. The output
/output/audience_users.csv holds one user identifier per line. The activated audiences
read here are the advertiser's view of them, which lists the retargeting audiences even
before the activated-audiences file has been pushed to the data room.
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

REQUESTED_AUDIENCE_PATH = ROOT + "/input/requested_audience.json"
ACTIVATED_AUDIENCES_PATH = ROOT + "/input/get_audiences_for_advertiser/activated_audiences.json"
LAL_AUDIENCE_USERS_DIR = ROOT + "/input/persist_lookalike_audience_users"
LAL_AUDIENCE_USERS_CONFIG_PATH = os.path.join(LAL_AUDIENCE_USERS_DIR, "activated_audience_users.json")
OVERLAP_DB_PATH = ROOT + "/input/overlap_basic/overlap.db"
OUTPUT_CSV_PATH = ROOT + "/output/audience_users.csv"


def main():
    kx.load_config(CONFIG_PATH)
    kx.get_activated_audience(
        requested_audience=kx.read_requested_audience(REQUESTED_AUDIENCE_PATH),
        activated_audiences_path=ACTIVATED_AUDIENCES_PATH,
        lookalike_audiences_dir=LAL_AUDIENCE_USERS_DIR,
        lookalike_audiences_config_path=LAL_AUDIENCE_USERS_CONFIG_PATH,
        overlap_db_path=OVERLAP_DB_PATH,
        output_csv_path=OUTPUT_CSV_PATH,
        output_dir=ROOT + "/output",
        require_is_published=False,
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()

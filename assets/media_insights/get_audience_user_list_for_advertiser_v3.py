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


#@splice unpack_whole.py


#@splice unpack_package.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
        unpack_package()
        import kx_media_dcr as kx
#@end

REQUESTED_AUDIENCE_PATH = ROOT + "/input/requested_audience.json"
ACTIVATED_AUDIENCES_PATH = ROOT + "/input/get_audiences_for_advertiser/activated_audiences.json"
LAL_AUDIENCE_USERS_DIR = ROOT + "/input/persist_lookalike_audience_users"
LAL_AUDIENCE_USERS_CONFIG_PATH = os.path.join(LAL_AUDIENCE_USERS_DIR, "activated_audience_users.json")
OVERLAP_DB_PATH = ROOT + "/input/overlap_basic/overlap.db"
MATCHING_DB_PATH = ROOT + "/input/ingest_matching/matching.db"
OUTPUT_CSV_PATH = ROOT + "/output/audience_users.csv"


def main():
    kx.load_config(CONFIG_PATH)
    kx.get_activated_audience(
        requested_audience=kx.read_requested_audience(REQUESTED_AUDIENCE_PATH),
        activated_audiences_path=ACTIVATED_AUDIENCES_PATH,
        lookalike_audiences_dir=LAL_AUDIENCE_USERS_DIR,
        lookalike_audiences_config_path=LAL_AUDIENCE_USERS_CONFIG_PATH,
        overlap_db_path=OVERLAP_DB_PATH,
        matching_db_path=MATCHING_DB_PATH,
        output_csv_path=OUTPUT_CSV_PATH,
        output_dir=ROOT + "/output",
        require_is_published=False,
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()

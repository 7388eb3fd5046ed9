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


#@splice unpack_whole.py


#@splice unpack_package.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402
from korvantix_util.spark import spark_session  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
        unpack_package()
        import kx_media_dcr as kx
#@end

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
    # The engine's working files go in a scratch folder of this run's own.
    with kx.strict_input.run_scratch(SCRATCH) as scratch, \
            spark_session(scratch, name="MDCR") as ss:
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
    # An engine that cannot start, runs out of memory or stops is told as such.
    with catch_safe_error(), kx.strict_input.engine_faults():
        main()

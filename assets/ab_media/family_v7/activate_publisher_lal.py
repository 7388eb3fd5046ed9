"""Hands the publisher the users of a requested lookalike audience."""
import errno
import os
import sys
import tarfile
from pathlib import Path

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the fixed paths below it.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")

PACKAGE_DIR = Path(ROOT + "/tmp/kx-media-dcr")


#@splice unpack_whole.py


#@splice unpack.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
        unpack(ROOT + "/input/kx_media_dcr.tar.gz", PACKAGE_DIR)
        import kx_media_dcr as kx
#@end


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

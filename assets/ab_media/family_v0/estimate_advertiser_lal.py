"""Estimates the size of a requested lookalike audience for the advertiser."""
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
    hide_absolute_values = config.enable_hide_absolute_audience_sizes
    requested_audience = kx.load_requested_audience(ROOT + "/input/lal_audience.json")
    kx.estimate_audience_size(
        requested_audience=requested_audience,
        audience_user_list_metadata_path=ROOT + "/input/create_audience_user_list_lal/users.metadata.json",
        audiences_json_path=ROOT + "/input/audiences.json",
        output_dir=ROOT + "/output",
        require_is_published=False,
        hide_absolute_values=hide_absolute_values,
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()

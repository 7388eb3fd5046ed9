"""Cuts the activated audiences from the scored users.

Outputs:
- /output/activated_audience_users.json: {"activated_audiences": [{"audience_type",
  "reach", "num_users", "users_file"}, ...]}
- one CSV file of user identifiers per activated audience ("users_0.csv",
  "users_1.csv", ...), one identifier per line.
"""
import errno
import os
import sys
import tarfile

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root to a
# temporary folder laid out like the container.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
PACKAGE_DIR = f"{ROOT}/tmp/kx-media-dcr"


#@splice unpack_whole.py


#@splice package_members.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
#@splice extract_package_dir.py
        import kx_media_dcr as kx
#@end

CONFIG_PATH = f"{ROOT}/input/lm_dcr_config.json"


if __name__ == "__main__":
    with catch_safe_error():
        kx.init_from_path(CONFIG_PATH)
        kx.create_activated_audiences(
            output_dir=f"{ROOT}/output",
            scored_users_dir=f"{ROOT}/input/score_users",
            activated_audiences_path=f"{ROOT}/input/activated_audiences.json",
        )

"""Returns the user list of one published lookalike audience.

To be executed by the publisher only. Output: /output/audience_users.csv, a copy
of the audience's user list (one user identifier per line).
"""
import errno
import os
import shutil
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
        from kx_media_dcr.score_users import published_users_file
        from kx_media_dcr.strict_input import fail_closed
#@end

CONFIG_PATH = f"{ROOT}/input/lm_dcr_config.json"

CREATED_AUDIENCES_DIR = f"{ROOT}/input/create_activated_audiences"


if __name__ == "__main__":
    with catch_safe_error():
        kx.init_from_path(CONFIG_PATH)
        users_path = published_users_file(f"{ROOT}/input/activated_audiences.json",
                                          f"{ROOT}/input/requested_audience.json", CREATED_AUDIENCES_DIR)
        # Copied under a temporary name, renamed into place once complete; a failed copy leaves nothing.
        with fail_closed([]) as written:
            shutil.copyfile(users_path, written.stage(f"{ROOT}/output/audience_users.csv"))

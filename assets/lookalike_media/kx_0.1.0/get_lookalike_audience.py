"""Returns the user list of one published lookalike audience.

To be executed by the publisher only. Output: /output/audience_users.csv, a copy
of the audience's user list (one user identifier per line).
"""
import json
import os
import shutil
import sys
import tarfile

PACKAGE = "kx_media_dcr-0.1.0"
# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root to a
# temporary folder laid out like the container.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")


def _package_members(archive):
    """The archive's members; links, devices, absolute paths and ".." are refused."""
    members = archive.getmembers()
    for member in members:
        parts = member.name.replace("\\", "/").split("/")
        if member.name.startswith("/") or ".." in parts or not (member.isfile() or member.isdir()):
            raise RuntimeError("Refusing an unsafe member of the package archive")
    return members


with tarfile.open(f"{ROOT}/input/{PACKAGE}.tar.gz") as _archive:
    _options = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
    _archive.extractall(f"{ROOT}/tmp", members=_package_members(_archive), **_options)
sys.path.append(f"{ROOT}/tmp/{PACKAGE}")

import kx_media_dcr as kx  # noqa: E402
from kx_media_dcr import MediaDcrError  # noqa: E402
from korvantix_util.error import catch_safe_error  # noqa: E402

CREATED_AUDIENCES_DIR = f"{ROOT}/input/create_activated_audiences"


def _read_json(path):
    with open(path) as f:
        return json.load(f)


if __name__ == "__main__":
    with catch_safe_error():
        config = _read_json(f"{ROOT}/input/activated_audiences.json")
        request = _read_json(f"{ROOT}/input/requested_audience.json")
        created = _read_json(os.path.join(CREATED_AUDIENCES_DIR, "activated_audience_users.json"))
        users_files = {
            (entry["audience_type"], entry["reach"]): os.path.join(CREATED_AUDIENCES_DIR, entry["users_file"])
            for entry in created["activated_audiences"]
        }
        published = {
            (entry["audience_type"], entry["reach"])
            for entry in config["activated_audiences"]
            if entry.get("is_published")
        }
        requested = (request["audienceType"], request["reach"])
        if requested not in published:
            raise MediaDcrError.from_safe("The requested (audience, reach) is not in the list of published audiences")
        users_path = users_files[requested]
        if not os.path.exists(users_path):
            raise MediaDcrError.from_safe(f"No file '{users_path}' containing the requested audience users")
        shutil.copyfile(users_path, f"{ROOT}/output/audience_users.csv")

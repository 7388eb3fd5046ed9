"""Lists the audiences the publisher sees: the published ones of the stored list."""
import errno
import json
import os
import sys
import tarfile
from pathlib import Path

# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the fixed paths below it.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")

PACKAGE_DIR = Path(ROOT + "/tmp/kx-media-dcr")
PUBLISHED = ("published", "published_as_intermediate")


#@splice unpack_whole.py


#@splice unpack.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
        unpack(ROOT + "/input/kx_media_dcr.tar.gz", PACKAGE_DIR)
        import kx_media_dcr as kx
#@end

#@splice regular_files.py
#@splice published_upload.py

#@splice run_locks.py
#@splice view_output.py


def main() -> None:
    stored = ROOT + "/input/audiences.json"
    if published_upload(stored, "The audiences file"):
        audiences = kx.read_stored_audiences(stored)
        audiences["audiences"] = [
            entry for entry in audiences.get("audiences", []) if (entry.get("mutable") or {}).get("status") in PUBLISHED
        ]
    else:
        audiences = {
            "version": kx.AUDIENCES_JSON_SUPPORTED_VERSION,
            "advertiser_manifest_hash": None,
            "segments_manifest_hash": None,
            "embeddings_manifest_hash": None,
            "demographics_manifest_hash": None,
            "audiences": [],
        }
    write_output(ROOT + "/output/audiences.json", audiences)


if __name__ == "__main__":
    with catch_safe_error():
        main()

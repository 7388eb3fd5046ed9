"""Lists the audiences the advertiser sees: the stored list, or one default audience per overlapping audience type."""
import errno
import json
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

#@splice regular_files.py
#@splice published_upload.py

#@splice run_locks.py
#@splice view_output.py


def main() -> None:
    stored = ROOT + "/input/audiences.json"
    if published_upload(stored, "The audiences file"):
        audiences = kx.read_stored_audiences(stored)
    else:
        audiences = default_audiences()
    write_output(ROOT + "/output/audiences.json", audiences)


def default_audiences() -> dict:
    with open(ROOT + "/input/compute_overlap/overlap.metadata.json") as source:
        metadata = json.load(source)
    counts = {audience_type: value["overlap_count"] for audience_type, value in metadata["audiences"].items()}
    config = kx.load_config(ROOT + "/input/config.json")
    entries = []
    for audience_type in sorted(counts):
        entry = {
            "id": "overlap-" + audience_type,
            "kind": "advertiser",
            "audience_type": audience_type,
            "mutable": {"name": "All publisher users in " + audience_type, "status": "ready"},
        }
        if not config.enable_hide_absolute_audience_sizes:
            entry["audience_size"] = kx.round_audience_size(counts[audience_type])
        entries.append(entry)
    return {
        "version": kx.AUDIENCES_JSON_SUPPORTED_VERSION,
        "advertiser_manifest_hash": None,
        "segments_manifest_hash": None,
        "embeddings_manifest_hash": None,
        "demographics_manifest_hash": None,
        "matching_manifest_hash": None,
        "audiences": entries,
    }


if __name__ == "__main__":
    with catch_safe_error():
        main()

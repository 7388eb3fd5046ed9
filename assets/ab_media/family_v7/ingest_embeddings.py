"""Ingests the optional embeddings dataset; an absent or empty upload leaves an empty output."""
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

#@splice regular_files.py
#@splice published_upload.py


def present(path: str) -> bool:
    """An optional dataset counts only when it was uploaded and is not empty; one that is there
    but no regular file is refused (`published_upload`)."""
    return published_upload(path, "The table 'embeddings'")


def main() -> None:
    if not present(ROOT + "/input/embeddings"):
        return
    kx.load_config(ROOT + "/input/config.json")
    with kx.spark_session() as ss:
        kx.ingest_embeddings(output_dir=ROOT + "/output", csv_path=ROOT + "/input/embeddings", ss=ss, temp_dir=ROOT + "/scratch")


if __name__ == "__main__":
    with catch_safe_error():
        main()

"""Ingests the publisher's embeddings into /output/embeddings.db.

The embeddings dataset has no validation node in this room: the number of
embedding columns is not fixed here, and the data lab has validated it.
An absent or empty dataset leaves the output empty.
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

#@splice regular_files.py
#@splice published_upload.py

CONFIG_PATH = f"{ROOT}/input/lm_dcr_config.json"

EMBEDDINGS_PATH = f"{ROOT}/input/embeddings"

if __name__ == "__main__":
    with catch_safe_error():
        if published_upload(EMBEDDINGS_PATH, "The table 'embeddings'"):
            kx.init_from_path(CONFIG_PATH)
            kx.ingest_embeddings(output_dir=f"{ROOT}/output", csv_path=EMBEDDINGS_PATH)

"""Ingests the publisher's embeddings into /output/embeddings.db.

The embeddings dataset has no validation node in this room: the number of
embedding columns is not fixed here, and the data lab has validated it.
An absent or empty dataset leaves the output empty.
"""
import errno
import os
import sys
import tarfile

PACKAGE = "kx_media_dcr-0.1.0"
# PVL_SANDBOX_ROOT stays unset on the worker; test sandboxes map the root to a
# temporary folder laid out like the container.
ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")


#@splice unpack_whole.py


#@splice package_members.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
#@splice extract_package.py
        import kx_media_dcr as kx
#@end

#@splice regular_files.py
#@splice published_upload.py

EMBEDDINGS_PATH = f"{ROOT}/input/embeddings"

if __name__ == "__main__":
    with catch_safe_error():
        if published_upload(EMBEDDINGS_PATH, "The table 'embeddings'"):
            kx.ingest_embeddings(output_dir=f"{ROOT}/output", csv_path=EMBEDDINGS_PATH)

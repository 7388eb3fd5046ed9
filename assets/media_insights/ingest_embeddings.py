"""Ingests the publisher's embeddings (user id, scope, one number per dimension), when published.

The embeddings file is not validated in the data room: the room cannot know how many
embedding columns there are, and the data lab validated the file already.
"""
import errno
import os
import pathlib
import sys
import tarfile

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
PACKAGE_DIR = pathlib.Path(ROOT + "/tmp/kx-media-dcr")
CONFIG_PATH = ROOT + "/input/lm_dcr_config.json"


#@splice unpack_whole.py


#@splice unpack_package.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
        unpack_package()
        import kx_media_dcr as kx
#@end

#@splice regular_files.py
#@splice published_upload.py

EMBEDDINGS_PATH = ROOT + "/input/embeddings"


def main():
    if published_upload(EMBEDDINGS_PATH, "The table 'embeddings'"):
        kx.load_config(CONFIG_PATH)
        kx.ingest_embeddings(output_dir=ROOT + "/output", csv_path=EMBEDDINGS_PATH)


if __name__ == "__main__":
    with catch_safe_error():
        main()

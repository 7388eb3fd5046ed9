"""The publisher users that scoring and insights take into account.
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

EMBEDDINGS_DB_PATH = ROOT + "/input/ingest_embeddings/embeddings.db"
SEGMENTS_DB_PATH = ROOT + "/input/ingest_segments/segments.db"


def main():
    embeddings_path = EMBEDDINGS_DB_PATH if os.path.exists(EMBEDDINGS_DB_PATH) else None
    segments_path = SEGMENTS_DB_PATH if os.path.exists(SEGMENTS_DB_PATH) else None
    kx.load_config(CONFIG_PATH)
    kx.compute_relevant_users(
        db_path=ROOT + "/output/relevant_users.db",
        output_dir=ROOT + "/output",
        segments_path=segments_path,
        embeddings_path=embeddings_path,
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()

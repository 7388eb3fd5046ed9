"""Finds the users that carry segments or embeddings among the matched users."""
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


def main() -> None:
    matching_path = ROOT + "/input/ingest_matching/dataset.parquet"
    segments_path = ROOT + "/input/ingest_segments/dataset.parquet"
    embeddings_path = ROOT + "/input/ingest_embeddings/embeddings.parquet"
    has_segments = os.path.exists(segments_path)
    has_embeddings = os.path.exists(embeddings_path)
    with kx.spark_session() as ss:
        kx.compute_relevant_users(
            temp_dir=ROOT + "/scratch",
            output_dir=ROOT + "/output",
            matching_path=matching_path,
            segments_path=segments_path if has_segments else None,
            embeddings_path=embeddings_path if has_embeddings else None,
            ss=ss,
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

"""Prepares the training data of the lookalike models."""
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
    demographics_path = ROOT + "/input/ingest_demographics/demographics.parquet"
    embeddings_path = ROOT + "/input/ingest_embeddings/embeddings.parquet"
    segments_path = ROOT + "/input/ingest_segments/segments.parquet"
    has_demographics = os.path.exists(demographics_path)
    has_embeddings = os.path.exists(embeddings_path)
    has_segments = os.path.exists(segments_path)
    kx.load_config(ROOT + "/input/config.json")
    relevant_users_path = ROOT + "/input/compute_relevant_users/relevant_users.parquet"
    matching_path = ROOT + "/input/ingest_matching/matching.parquet"
    inputs = [relevant_users_path, ROOT + "/input/compute_overlap/overlap.parquet", matching_path]
    inputs += [path for path, present in ((embeddings_path, has_embeddings), (demographics_path, has_demographics),
                                          (segments_path, has_segments)) if present]
    with kx.spark_session(input_files=inputs) as ss:
        kx.prepare_training_data(
            temp_dir=ROOT + "/scratch",
            output_dir=ROOT + "/output",
            ss=ss,
            relevant_users_path=relevant_users_path,
            segments_file=segments_path,
            matching_file=matching_path,
            embeddings_file=embeddings_path if has_embeddings else None,
            demographics_file=demographics_path if has_demographics else None,
            overlap_dir=ROOT + "/input/compute_overlap",
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

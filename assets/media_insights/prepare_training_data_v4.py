"""Builds the lookalike training data: training_data.parquet and its index training_data.json."""
import errno
import json
import os
import pathlib
import sys
import tarfile

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
PACKAGE_DIR = pathlib.Path(ROOT + "/tmp/kx-media-dcr")
CONFIG_PATH = ROOT + "/input/lm_dcr_config.json"
SCRATCH = ROOT + "/scratch"


#@splice unpack_whole.py


#@splice unpack_package.py


from korvantix_util.error import SafeError, catch_safe_error  # noqa: E402
from korvantix_util.spark import spark_session  # noqa: E402

#@splice io_causes.py
#@splice package_guard.py
        unpack_package()
        import kx_media_dcr as kx
#@end

RELEVANT_USERS_PATH = ROOT + "/input/compute_relevant_users/relevant_users.parquet"
OVERLAP_PATH = ROOT + "/input/overlap_basic/overlap.parquet"
MATCHING_PATH = ROOT + "/input/ingest_matching/matching.parquet"
SEGMENTS_PATH = ROOT + "/input/ingest_segments/segments.parquet"
EMBEDDINGS_PATH = ROOT + "/input/ingest_embeddings/embeddings.parquet"
DEMOGRAPHICS_PATH = ROOT + "/input/ingest_demographics/demographics.parquet"


def main():
    demographics_file = DEMOGRAPHICS_PATH if os.path.exists(DEMOGRAPHICS_PATH) else None
    embeddings_file = EMBEDDINGS_PATH if os.path.exists(EMBEDDINGS_PATH) else None
    segments_file = SEGMENTS_PATH if os.path.exists(SEGMENTS_PATH) else None
    kx.load_config(CONFIG_PATH)
    inputs = [RELEVANT_USERS_PATH, OVERLAP_PATH, MATCHING_PATH]
    inputs += [p for p in (demographics_file, embeddings_file, segments_file) if p is not None]
    # The engine's working files go in a scratch folder of this run's own.
    with kx.strict_input.run_scratch(SCRATCH) as scratch, \
            spark_session(scratch, name="MDCR", config=kx.utils.get_spark_config(inputs, temp_dir=scratch)) as ss:
        kx.prepare_training_data(
            temp_dir=SCRATCH,
            output_dir=ROOT + "/output",
            ss=ss,
            relevant_users_path=RELEVANT_USERS_PATH,
            segments_file=SEGMENTS_PATH,
            matching_file=MATCHING_PATH,
            embeddings_file=embeddings_file,
            demographics_file=demographics_file,
            overlap_file=OVERLAP_PATH,
            overlap_statistics_file=ROOT + "/input/overlap_basic/overlap.json",
        )


if __name__ == "__main__":
    # An engine that cannot start, runs out of memory or stops is told as such.
    with catch_safe_error(), kx.strict_input.engine_faults():
        main()

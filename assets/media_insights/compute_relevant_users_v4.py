"""Computes the publisher users taken into account, from the ingested embeddings or segments."""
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

SEGMENTS_PATH = ROOT + "/input/ingest_segments/segments.parquet"
EMBEDDINGS_PATH = ROOT + "/input/ingest_embeddings/embeddings.parquet"


def main():
    segments_path = SEGMENTS_PATH if os.path.exists(SEGMENTS_PATH) else None
    embeddings_path = EMBEDDINGS_PATH if os.path.exists(EMBEDDINGS_PATH) else None
    kx.load_config(CONFIG_PATH)
    inputs = [p for p in (segments_path, embeddings_path) if p is not None]
    # The engine's working files go in a scratch folder of this run's own.
    with kx.strict_input.run_scratch(SCRATCH) as scratch, \
            spark_session(scratch, name="MDCR", config=kx.utils.get_spark_config(inputs, temp_dir=scratch)) as ss:
        kx.compute_relevant_users(temp_dir=SCRATCH, output_dir=ROOT + "/output", segments_path=segments_path,
                                  embeddings_path=embeddings_path, ss=ss)


if __name__ == "__main__":
    # An engine that cannot start, runs out of memory or stops is told as such.
    with catch_safe_error(), kx.strict_input.engine_faults():
        main()

"""Trains the three model kinds and evaluates their ROC curves after the merge of scopes."""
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

TRAINING_DATA_DIR = ROOT + "/input/prepare_training_data"


def main():
    kx.load_config(CONFIG_PATH)
    evaluation = kx.ModelEvaluationConfig(pre_scope_merge=[], post_scope_merge=[kx.ModelEvaluationRocCurve()])
    training_data = os.path.join(TRAINING_DATA_DIR, "training_data.parquet")
    # The engine's working files go in a scratch folder of this run's own.
    with kx.strict_input.run_scratch(SCRATCH) as scratch, \
            spark_session(scratch, name="MDCR",
                          config=kx.utils.get_spark_config([training_data], temp_dir=scratch)) as ss:
        kx.score_users(
            output_dir=ROOT + "/output",
            training_data_dir_path=TRAINING_DATA_DIR,
            model_evaluation_config=evaluation,
            model_types=[kx.ModelType.XGB, kx.ModelType.LOGIT, kx.ModelType.KNN],
            store_scored_users=False,
            ss=ss,
        )


if __name__ == "__main__":
    # An engine that cannot start, runs out of memory or stops is told as such.
    with catch_safe_error(), kx.strict_input.engine_faults():
        main()

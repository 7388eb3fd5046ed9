"""Evaluates every model kind on the publisher's users.

The evaluation is fixed (a ROC curve after the scopes are merged), whatever the room
configuration asks of the scoring node; no scored-user files are kept.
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

def main():
    kx.load_config(CONFIG_PATH)
    evaluation = kx.ModelEvaluationConfig(pre_scope_merge=[], post_scope_merge=[kx.ModelEvaluationRocCurve()])
    kx.score_users(
        output_dir=ROOT + "/output",
        training_data_dir_path=ROOT + "/input/prepare_training_data",
        model_evaluation_config=evaluation,
        model_types=[kx.ModelType.XGB, kx.ModelType.LOGIT, kx.ModelType.KNN],
        store_scored_users=False,
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()

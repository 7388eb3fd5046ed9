"""Trains the lookalike models on the prepared training data and scores the
publisher users; the model-evaluation settings come from the room's
configuration file.
"""
import errno
import json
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

CONFIG_PATH = f"{ROOT}/input/lm_dcr_config.json"

if __name__ == "__main__":
    with open(CONFIG_PATH) as config_file:
        config = json.load(config_file)
    with catch_safe_error():
        kx.init_from_config(config)
        evaluation = config.get("modelEvaluation")
        model_evaluation_config = None
        if evaluation is not None:
            model_evaluation_config = kx.ModelEvaluationConfig.with_stringified_types(
                pre_scope_merge=evaluation["preScopeMerge"],
                post_scope_merge=evaluation["postScopeMerge"],
            )
        kx.score_users(
            output_dir=f"{ROOT}/output",
            training_data_dir_path=f"{ROOT}/input/prepare_training_data",
            model_evaluation_config=model_evaluation_config,
        )

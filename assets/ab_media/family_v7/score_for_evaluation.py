"""Scores the users with every model type to evaluate the lookalike models."""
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
    with kx.spark_session() as ss:
        kx.score_users_for_model_evaluation(
            output_dir=ROOT + "/output",
            ss=ss,
            overlap_dir=ROOT + "/input/compute_overlap",
            training_data_dir_path=ROOT + "/input/prepare_user_data",
            model_evaluation_config=kx.ModelEvaluationConfig(post_scope_merge=[kx.ModelEvaluationRocCurve()]),
            model_types=[kx.ModelType.XGB, kx.ModelType.LOGIT, kx.ModelType.KNN, kx.ModelType.HOWSO],
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

"""Scores every relevant user against the seed audience with the lookalike model."""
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
    config = kx.load_config(ROOT + "/input/config.json")
    training_data = os.path.join(ROOT + "/input/prepare_user_data", "training_data.parquet")
    seed_audience = ROOT + "/input/create_audience_user_list/users.parquet"
    with kx.spark_session(input_files=[training_data, seed_audience]) as ss:
        kx.score_users(
            output_dir=ROOT + "/output",
            ss=ss,
            seed_audience_path=seed_audience,
            training_data_dir_path=ROOT + "/input/prepare_user_data",
            model_evaluation_config=config.model_evaluation,
            model_types=[kx.ModelType.XGB],
            store_scored_users=True,
        )


if __name__ == "__main__":
    with catch_safe_error():
        main()

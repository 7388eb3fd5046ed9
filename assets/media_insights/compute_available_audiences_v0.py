"""Computes every audience that can be activated.

Writes /output/available_audiences.json:
{"available_audiences": [{"audience_type": "shoes", "activation_type": "lookalike", "reach": 5, "size": 1200},
                         {"audience_type": "shoes", "activation_type": "retarget", "reach": null, "size": 300}]}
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
    config = kx.load_config(CONFIG_PATH)
    kx.compute_available_audiences(
        scored_users_dir=ROOT + "/input/score_users" if config.enable_lookalike else None,
        overlap_path=ROOT + "/input/overlap_basic/overlap.db" if config.enable_retargeting else None,
        enable_lookalike=config.enable_lookalike,
        enable_retargeting=config.enable_retargeting,
        output_dir=ROOT + "/output",
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()

"""Computes every audience that can be activated.

Writes /output/available_audiences.json:
{"available_audiences": {"retarget": [{"audience_type", "size"}],
                         "lookalike": [{"audience_type", "addressable_audience_size", "seed_audience_size",
                                        "filtered_audiences": [...], "quality": ...}],
                         "exclusion_targeting": [{"audience_type", "size"}]}}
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
    needs_overlap = config.enable_retargeting or config.enable_exclusion_targeting
    kx.compute_available_audiences(
        scored_users_dir=ROOT + "/input/score_users" if config.enable_lookalike else None,
        overlap_path=ROOT + "/input/overlap_basic/overlap.db" if needs_overlap else None,
        matching_path=ROOT + "/input/ingest_matching/matching.db" if config.enable_exclusion_targeting else None,
        enable_lookalike=config.enable_lookalike,
        enable_retargeting=config.enable_retargeting,
        enable_exclusion_targeting=config.enable_exclusion_targeting,
        hide_absolute_values_from_insights=config.hide_absolute_values_from_insights,
        output_dir=ROOT + "/output",
    )


if __name__ == "__main__":
    with catch_safe_error():
        main()

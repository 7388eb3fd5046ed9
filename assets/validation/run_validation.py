"""Runs the pinned validation package over the uploaded dataset.

The validation node starts this script through the environment activation
script, so it runs with the interpreter of the room's validation environment.
Per-room choices come from the arguments file written by the compiler.
"""
import json
import logging
import os
import sys
import tempfile

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
INPUT_PATH = ROOT + "/input/input_data"
CONFIG_PATH = ROOT + "/input/validation_config"
ARGS_PATH = ROOT + "/input/args.json"
REPORT_PATH = ROOT + "/output/validation-report.json"
TYPES_PATH = ROOT + "/output/types"
OUTPUT_PATH_STEM = ROOT + "/output/dataset."
SCRATCH_DIR = ROOT + "/scratch"

FLAG_NAMES = ("should_write_parquet", "should_drop_invalid_rows", "force_spark_validation")


def read_flags(path):
    with open(path) as args_file:
        args = json.load(args_file)
    if not isinstance(args, dict):
        raise ValueError("The validation arguments file must hold a JSON object")
    flags = {}
    for name in FLAG_NAMES:
        if name not in args:
            raise ValueError(f"The validation arguments file has no member '{name}'")
        if not isinstance(args[name], bool):
            raise ValueError(f"The member '{name}' of the validation arguments file must be true or false")
        flags[name] = args[name]
    return flags


def main():
    # A root handler lets the package's INFO messages reach the container log.
    logging.basicConfig(format="%(asctime)s %(name)s %(levelname)s %(message)s")
    logging.getLogger("kx_validation").setLevel(logging.INFO)

    flags = read_flags(ARGS_PATH)
    suffix = "parquet" if flags["should_write_parquet"] else "csv"

    os.environ["VALIDATION_N_CONCURRENT_THREADS"] = "30"
    os.environ["VALIDATION_DATA_CHANNEL_SIZE"] = "60"

    import kx_validation

    with tempfile.TemporaryDirectory(dir=SCRATCH_DIR) as temp_dir:
        kx_validation.run(
            input_path=INPUT_PATH,
            config_path=CONFIG_PATH,
            types_path=TYPES_PATH,
            output_path=OUTPUT_PATH_STEM + suffix,
            report_path=REPORT_PATH,
            force_spark=flags["force_spark_validation"],
            drop_invalid_rows=flags["should_drop_invalid_rows"],
            temp_dir=temp_dir,
        )


if __name__ == "__main__":
    main()
    sys.exit(0)

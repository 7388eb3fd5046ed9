"""Stand-in for the maker's validation package.

Offers `run` with the keyword arguments the room's run script passes. It
checks the dataset with the shared stand-in rules, writes the report, the
types file and the validated dataset (CSV, or Parquet with text columns), and
records in the report what it was given so that tests can see it.
"""
import json
import logging
import os

import stand_in_checks

__version__ = "0.1.8"

logger = logging.getLogger("kx_validation")


def run(*, input_path, config_path, types_path, output_path, report_path, force_spark, drop_invalid_rows, temp_dir):
    with open(config_path) as f:
        config = json.load(f)["config"]
    with open(input_path, "rb") as f:
        rows = stand_in_checks.read_rows(f.read())
    report, invalid = stand_in_checks.check(config, rows)
    if os.environ.get("STAND_IN_KX_RAISE"):
        raise RuntimeError("validation package failure")
    logger.info("validated %d rows", len(rows))
    kept = [row for index, row in enumerate(rows) if not (drop_invalid_rows and index in invalid)]
    if output_path.endswith(".parquet"):
        import pyarrow as pa
        import pyarrow.parquet as pq

        names = [c.get("name") or f"c{i}" for i, c in enumerate(config.get("columns", []))]
        table = pa.table({name: [row[i] for row in kept] for i, name in enumerate(names)})
        pq.write_table(table, output_path)
    else:
        import csv

        with open(output_path, "w", newline="") as f:
            csv.writer(f, lineterminator="\n").writerows(kept)
    report["standIn"] = {
        "input_path": input_path,
        "config_path": config_path,
        "types_path": types_path,
        "output_path": output_path,
        "report_path": report_path,
        "force_spark": force_spark,
        "drop_invalid_rows": drop_invalid_rows,
        "temp_dir_is_folder": os.path.isdir(temp_dir),
        "temp_dir_parent": os.path.dirname(temp_dir),
        "n_concurrent_threads": os.environ.get("VALIDATION_N_CONCURRENT_THREADS"),
        "data_channel_size": os.environ.get("VALIDATION_DATA_CHANNEL_SIZE"),
        "logger_level": logger.getEffectiveLevel(),
    }
    with open(report_path, "w") as f:
        json.dump(report, f)
    with open(types_path, "w") as f:
        f.write(stand_in_checks.types_of(config))

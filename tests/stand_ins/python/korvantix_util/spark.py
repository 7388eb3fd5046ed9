"""Stand-in for the maker's Spark helper.

`spark_session(working_dir, name=..., input_files=..., config=...)` yields a
local Spark session for the length of a with-block, with the given settings
applied. STAND_IN_SPARK_LOG names a file that receives one JSON line per call.
With STAND_IN_SPARK_SHARED set, the session outlives the block, so scripts run one
after another in one test process share a single Spark session.
"""
import contextlib
import json
import os


@contextlib.contextmanager
def spark_session(working_dir, name=None, input_files=None, config=None):
    from pyspark.sql import SparkSession

    log_path = os.environ.get("STAND_IN_SPARK_LOG")
    if log_path:
        with open(log_path, "a") as log:
            entry = {"working_dir": working_dir, "name": name, "input_files": input_files, "config": config}
            log.write(json.dumps(entry) + "\n")
    builder = SparkSession.builder.master("local[2]").appName(name or "stand-in")
    builder = builder.config("spark.local.dir", working_dir).config("spark.ui.enabled", "false")
    for key, value in config or []:
        builder = builder.config(key, value)
    session = builder.getOrCreate()
    try:
        yield session
    finally:
        if not os.environ.get("STAND_IN_SPARK_SHARED"):
            session.stop()

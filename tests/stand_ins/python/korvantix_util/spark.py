"""Stand-in for the maker's Spark helper.

`spark_session(working_dir, name=..., input_files=..., config=...)` yields a Spark
session for the length of a with-block, with the given settings applied. STAND_IN_SPARK_LOG
names a file that receives one JSON line per call. With STAND_IN_SPARK_SHARED set, the
session outlives the block, so scripts run one after another in one test process share a
single Spark session.

The master is the one the deployment configured, looked up where spark-submit looks, in its
order: `--master` (or `--conf spark.master=...`) in PYSPARK_SUBMIT_ARGS, `spark.master` in
the properties file (`--properties-file` there, else `spark-defaults.conf` in SPARK_CONF_DIR,
else in SPARK_HOME/conf), then the MASTER variable; "local[2]" when none names one. Every
other setting of that file reaches the session through spark-submit itself; the settings a
call passes win over it.
"""
import contextlib
import json
import os
import re
import shlex
from typing import Dict, Mapping, Optional

DEFAULT_MASTER = "local[2]"
# A line of a Java properties file as Spark writes them: a key, then blanks, '=' or ':'.
_PROPERTY = re.compile(r"^([^\s=:]+)\s*[=:\s]\s*(.*)$")


def _submit_arguments(environ: Mapping[str, str]) -> Dict[str, str]:
    """`--master`, `--properties-file` and `--conf spark.master=` of PYSPARK_SUBMIT_ARGS."""
    try:
        words = shlex.split(environ.get("PYSPARK_SUBMIT_ARGS", ""))
    except ValueError:  # unbalanced quotes: spark-submit would refuse them as well
        return {}
    found: Dict[str, str] = {}
    for index, word in enumerate(words):
        option, equals, value = word.partition("=")
        if not equals:
            value = words[index + 1] if index + 1 < len(words) else ""
        if option in ("--master", "--properties-file"):
            found[option] = value
        elif option == "--conf" and value.startswith("spark.master="):
            found.setdefault("--conf spark.master", value.partition("=")[2])
    return found


def spark_defaults(environ: Mapping[str, str] = os.environ, path: Optional[str] = None) -> Dict[str, str]:
    """The settings of the deployment's properties file; none when there is no such file."""
    if path is None:
        folder = environ.get("SPARK_CONF_DIR") or (
            os.path.join(environ["SPARK_HOME"], "conf") if environ.get("SPARK_HOME") else None)
        if folder is None:
            return {}
        path = os.path.join(folder, "spark-defaults.conf")
    try:
        with open(path) as properties:
            lines = properties.read().splitlines()
    except OSError:
        return {}
    settings: Dict[str, str] = {}
    for line in lines:
        line = line.strip()
        match = _PROPERTY.match(line)
        if match and not line.startswith(("#", "!")):
            settings[match.group(1)] = match.group(2).strip()
    return settings


def configured_master(environ: Mapping[str, str] = os.environ) -> str:
    """The master the deployment chose (see the module's text), else DEFAULT_MASTER."""
    submit = _submit_arguments(environ)
    if submit.get("--master"):
        return submit["--master"]
    if submit.get("--conf spark.master"):
        return submit["--conf spark.master"]
    master = spark_defaults(environ, submit.get("--properties-file")).get("spark.master")
    return master or environ.get("MASTER") or DEFAULT_MASTER


@contextlib.contextmanager
def spark_session(working_dir, name=None, input_files=None, config=None):
    from pyspark.sql import SparkSession

    log_path = os.environ.get("STAND_IN_SPARK_LOG")
    if log_path:
        with open(log_path, "a") as log:
            entry = {"working_dir": working_dir, "name": name, "input_files": input_files, "config": config}
            log.write(json.dumps(entry) + "\n")
    builder = SparkSession.builder.master(configured_master()).appName(name or "stand-in")
    builder = builder.config("spark.local.dir", working_dir).config("spark.ui.enabled", "false")
    for key, value in config or []:
        builder = builder.config(key, value)
    session = builder.getOrCreate()
    try:
        yield session
    finally:
        if not os.environ.get("STAND_IN_SPARK_SHARED"):
            session.stop()

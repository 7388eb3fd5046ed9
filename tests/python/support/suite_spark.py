"""The one Spark session of a test process, with the suites' settings.

The fixture `spark` (tests/python/conftest.py) yields it, and the runner of media rooms'
scripts in this process (`run_script` of packages/spark/sandbox.py) starts it before a script
runs when no Spark is running yet. Without that, whichever came first would decide
the settings: a script run first would start the session with only its own settings (Spark's
code generation on, its logging at WARN) until some test took the fixture, and a suite would
cost a fifth more processor time or not depending on the files its worker ran before it.
"""
import importlib.util
from pathlib import Path

# Spark generates and compiles Java code for every new plan (a whole stage at once, and single
# expressions). For the few rows the suites hold that compiling is most of what a plan costs: the
# suites' session evaluates plans without it, which Spark does with the same results (a sixth
# less processor time in a Spark suite). The suites that guard the plans of the widest tables
# take `spark_codegen`, which gives them Spark's defaults, as a deployment runs them; so do the
# scripts that start a Spark of their own.
INTERPRETED = {"spark.sql.codegen.wholeStage": "false", "spark.sql.codegen.factoryMode": "NO_CODEGEN"}
SETTINGS = {"spark.ui.enabled": "false", "spark.ui.showConsoleProgress": "false",
            "spark.sql.shuffle.partitions": "4", "spark.default.parallelism": "2", **INTERPRETED}


def _stand_in_spark():
    """The stand-in of the platform's Spark helper, loaded from its file."""
    path = Path(__file__).resolve().parents[2] / "stand_ins" / "python" / "korvantix_util" / "spark.py"
    spec = importlib.util.spec_from_file_location("stand_in_spark", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def session():
    """This process's session, started with the suites' settings if none is running (on a
    running one, the settings that can change are set again). Its master is the one the
    stand-in helper takes from the deployment's Spark settings, "local[2]" where none is
    configured."""
    import os
    import sys

    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    started = (SparkSession.builder.master(_stand_in_spark().configured_master()).appName("pvl-tests")
               .config(map=SETTINGS).getOrCreate())
    started.sparkContext.setLogLevel("ERROR")
    return started


def ensure_session() -> None:
    """Starts this process's session with the suites' settings unless a Spark is running; a
    running one is left as it is (a test may have changed its settings for what it runs)."""
    from pyspark import SparkContext

    if SparkContext._active_spark_context is None:
        session()


# The connections to the engine that a child forked from the test process inherited, kept for
# the child's life: the parent goes on using them, and a connection collected in the child
# would be handed back or closed under it.
_INHERITED: list = []


def own_connection() -> None:
    """In a child forked from the test process, the session's gateway talks to the one engine over
    connections of the child's own from now on: children running at once then each send their
    jobs on a connection of their own, as threads of one process do (one shared connection would
    mix their commands and answers)."""
    import collections
    import threading

    from pyspark import SparkContext

    context = SparkContext._active_spark_context
    if context is None:
        return
    client = context._gateway._gateway_client
    _INHERITED.append((client.thread_connection, client.deque))
    client.thread_connection, client.deque = threading.local(), collections.deque()

"""What every suite shares: one Spark session per test process, and the order in which
pytest-xdist hands test files to its workers."""
import importlib.util
import os
import signal
import subprocess
import sys
from collections import OrderedDict
from pathlib import Path

import pytest

# The model and numeric libraries start one thread per core by default. The tests run in
# parallel workers that already keep every core busy: there, each extra thread only waits for
# a core and spins (a small model fit takes nearly twice the processor time on two cores).
# One thread each, set before anything loads those libraries; scripts run as processes of
# their own inherit it.
for _threads in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_threads, "1")


def _load_support(name):
    spec = importlib.util.spec_from_file_location(name, Path(__file__).resolve().parent / "support" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The nodes the suites run import their room's package afresh each time, from a fresh folder:
# each distinct source is compiled once per test process (support/compiled_sources.py).
_load_support("compiled_sources").install()

# Every Spark the tests start (this process's session and those of scripts run as their own
# processes) runs small jobs for a few seconds: the JVM's quick compiler alone and one
# collector thread cost half the processor time of its defaults there, and produce the same
# results. The quick compiler alone gets the small code cache of a JVM without tiers (48 MB),
# which a worker's session, compiling the jobs of hundreds of tests, can fill: the JVM then
# stops compiling and its jobs fail. The cache is given the size it has with tiers.
JVM_OPTIONS = "-XX:TieredStopAtLevel=1 -XX:ReservedCodeCacheSize=240m -XX:+UseSerialGC"
# Each of those JVMs also maps the archive of Spark's classes once the first run of the suite
# has written it (support/spark_classes.py), which halves the processor time of its start.
_SPARK_CLASSES = None
if "PYSPARK_SUBMIT_ARGS" not in os.environ and importlib.util.find_spec("pyspark") is not None:
    _SPARK_CLASSES = _load_support("spark_classes")
    os.environ["PYSPARK_SUBMIT_ARGS"] = (
        f"--driver-java-options '{JVM_OPTIONS} {_SPARK_CLASSES.options(_SPARK_CLASSES.archive_path())}' pyspark-shell")


# The suites whose tests start Spark (in this process or in the scripts they run); the others
# (the compiler's, the Python layer's, the tools') never do, and a run of them alone writes no
# class archive.
SPARK_SUITES = ("tests/python/packages/", "tests/python/end_to_end/", "tests/python/scripts/")


def _start_spark_classes(config, nodeids) -> None:
    """The controlling process (not an xdist worker) starts writing the class archive in the
    background, once, as soon as the collected tests `nodeids` hold one of a suite that starts
    Spark and the archive is not in place: the JVMs started meanwhile run without it. Collection
    ends before the first test runs, so the archive is written beside the suites as before."""
    if (_SPARK_CLASSES is None or hasattr(config, "workerinput") or config.option.collectonly
            or hasattr(config, "_spark_classes_writer")):
        return
    if not any(nodeid.startswith(SPARK_SUITES) for nodeid in nodeids):
        return
    config._spark_classes_writer = None
    try:
        config._spark_classes_writer = _SPARK_CLASSES.start_writing(_SPARK_CLASSES.archive_path(), JVM_OPTIONS)
    except OSError:  # no archive where the build folder cannot be written: the JVMs start as before
        pass


def pytest_collection_finish(session):
    """A run without workers: its own collection names the tests it runs."""
    _start_spark_classes(session.config, (item.nodeid for item in session.items))


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_node_collection_finished(node, ids):
    """A run of xdist workers: each worker's collection, as the controlling process receives it."""
    _start_spark_classes(node.config, ids)


def pytest_unconfigure(config):
    writer = getattr(config, "_spark_classes_writer", None)
    if writer is not None:
        try:
            writer.wait(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(writer.pid, signal.SIGKILL)  # the writer and its JVM
            writer.wait()


# This process's one Spark session and its settings (support/suite_spark.py): the fixture
# `spark` and the runners of room scripts in this process start it alike, from this one copy of
# the module (the runners import it by name).
_SUITE_SPARK = sys.modules.setdefault("suite_spark", _load_support("suite_spark"))
INTERPRETED = _SUITE_SPARK.INTERPRETED


@pytest.fixture(scope="session")
def spark():
    """This process's one Spark session. Every suite and every script run in this process
    reuses it (the stand-in Spark helper keeps it alive between scripts), so a worker starts
    Spark once. Its master is the one the stand-in helper takes from the deployment's Spark
    settings, "local[2]" where none is configured."""
    session = _SUITE_SPARK.session()
    yield session
    session.stop()


@pytest.fixture
def spark_codegen(spark):
    """The session with Spark's own code generation for the test, as a deployment runs it."""
    saved = {key: spark.conf.get(key) for key in INTERPRETED}
    for key in INTERPRETED:
        spark.conf.unset(key)
    yield spark
    for key, value in saved.items():
        spark.conf.set(key, value)


# Work units of the workers. A test file is one unit, so its module fixtures run once; the
# files of a suite whose session fixtures hold fully run rooms form one unit together, so
# those rooms are run by one worker only.
SHARED_STATE_SUITES = ("tests/python/packages/media_insights/",)
# Files that run room scripts, Spark jobs or model fits take seconds per test, the
# compiler's tests milliseconds: those units are handed out first, largest first, and the
# quick files fill in around them, so that no worker is left alone with a long file at the end.
SLOW_SUITES = ("tests/python/packages/", "tests/python/end_to_end/", "tests/python/scripts/")
# The longest units, longest first (minutes each on two cores): nodes failed at each of their
# writes in turn, rooms of the widest embeddings run with Spark's code generation, model fits
# for every package revision, the carrier-and-target rooms of the membership guards and the
# runs of every view beside each other.
LONGEST = tuple(f"tests/python/{unit}" for unit in (
    "packages/spark/test_mi_fail_closed.py", "packages/spark/test_mi_embedding_widths.py",
    "packages/ab/test_ab_fail_closed.py", "packages/media_insights/", "packages/ab/test_ab_scripts_package.py",
    "packages/ab/test_ab_membership.py", "end_to_end/test_spark_cluster.py", "packages/spark/test_activation_guards.py",
    "packages/spark/test_mi_membership.py", "packages/spark/test_mi_published_figures.py",
    "packages/lookalike/test_lookalike_membership.py", "packages/test_view_kills.py", "packages/test_staged_runs.py",
    "scripts/test_drivers.py", "packages/spark/test_mi_refresh.py"))


def _unit_of(nodeid: str) -> str:
    for suite in SHARED_STATE_SUITES:
        if nodeid.startswith(suite):
            return suite
    return nodeid.split("::", 1)[0]


def _cost(unit: str, tests: int) -> tuple:
    longest = LONGEST.index(unit) if unit in LONGEST else len(LONGEST)
    return (longest, not unit.startswith(SLOW_SUITES), -tests)


class _CostQueue(OrderedDict):
    """The scheduler's queue of units: hands out the costliest unit first."""

    def popitem(self, last=True):
        unit = min(self, key=lambda name: _cost(name, len(self[name])))
        return unit, self.pop(unit)


@pytest.hookimpl(optionalhook=True, tryfirst=True)
def pytest_xdist_make_scheduler(config, log):
    if config.getvalue("dist") != "loadfile":
        return None
    from xdist.scheduler import LoadScopeScheduling

    class SuiteScheduling(LoadScopeScheduling):
        def __init__(self, config, log=None):
            super().__init__(config, log)
            self.workqueue = _CostQueue()

        def _split_scope(self, nodeid):
            return _unit_of(nodeid)

    return SuiteScheduling(config, log)


# The time of each test file (its tests' setup, call and teardown summed, on whichever worker
# ran them), gathered by the controlling process: the slowest are shown at the end of the run,
# and written to PVL_FILE_DURATIONS where it names a file, so that runs can be compared.
_FILE_SECONDS: dict = {}
SLOWEST_FILES_SHOWN = 20


def pytest_runtest_logreport(report):
    path = report.nodeid.split("::", 1)[0]
    _FILE_SECONDS[path] = _FILE_SECONDS.get(path, 0.0) + report.duration


def pytest_terminal_summary(terminalreporter, config):
    if hasattr(config, "workerinput") or not _FILE_SECONDS:
        return
    ranked = sorted(_FILE_SECONDS.items(), key=lambda item: -item[1])
    terminalreporter.write_sep("=", f"slowest {SLOWEST_FILES_SHOWN} test files (seconds of test time)")
    for path, seconds in ranked[:SLOWEST_FILES_SHOWN]:
        terminalreporter.write_line(f"{seconds:9.1f}  {path}")
    target = os.environ.get("PVL_FILE_DURATIONS")
    if target:
        Path(target).write_text("".join(f"{seconds:.1f}\t{path}\n" for path, seconds in ranked))

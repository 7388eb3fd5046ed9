"""The Spark packages on a real standalone cluster: one master and two workers of PySpark's own
jars, named to the platform's Spark helper only by SPARK_CONF_DIR's spark-defaults.conf. A media
insights v5 flow and then an AB media v7 flow publish the same figures there as on the local
session, executors on both workers run their tasks with the memory and processors the task's
rule gives, and a write whose files stay on the executors' side fails loudly instead of
publishing an empty dataset."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from enclave_runner import STAND_IN_PYTHON
from spark_cluster import StandaloneCluster, can_isolate, task_heap
from spark_cluster_flow import run_ab_flow, run_flow

FLOW = Path(__file__).resolve().parent / "spark_cluster_flow.py"
FLOW_TIMEOUT = 600
SCORING_JOB = "kx_media_dcr: scoring users in the executors"
WRITE_NOT_SHARED = ("The files Spark wrote did not all reach the driver: the driver and every executor must "
                    "see the same storage at the task's paths")


def _processors() -> int:
    return len(os.sched_getaffinity(0))


def _memory_mb() -> int:
    return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") >> 20


def _stand_in_helper():
    sys.path.insert(0, str(STAND_IN_PYTHON))
    try:
        from korvantix_util import spark as helper
    finally:
        sys.path.remove(str(STAND_IN_PYTHON))
    return helper


@pytest.mark.parametrize("submit,defaults,master,want", [
    (None, None, None, "local[2]"),
    (None, None, "spark://env:1", "spark://env:1"),
    (None, "spark.master   spark://file:7077\n", "spark://env:1", "spark://file:7077"),
    (None, "# spark.master spark://no:1\nspark.master=spark://eq:2\n", None, "spark://eq:2"),
    (None, "spark.executor.memory 2g\n", None, "local[2]"),
    ("--driver-java-options '-Xss4m -Da=b' pyspark-shell", "spark.master spark://file:1", None, "spark://file:1"),
    ("--conf spark.master=spark://conf:3 pyspark-shell", "spark.master spark://file:1", None, "spark://conf:3"),
    ("--master local[3] --conf spark.master=spark://conf:3 pyspark-shell", "spark.master x", "y", "local[3]"),
    ("--master=spark://eq:4 pyspark-shell", None, None, "spark://eq:4"),
    ("--properties-file {props} pyspark-shell", "spark.master spark://default:1", None, "spark://props:5"),
    ("--master 'unbalanced", None, "spark://env:1", "spark://env:1"),
])
def test_stand_in_takes_the_master_the_deployment_configured(tmp_path, submit, defaults, master, want):
    """The Spark helper's stand-in looks the master up where spark-submit does, in its order."""
    (tmp_path / "props.conf").write_text("spark.master: spark://props:5\n")
    environment = {"SPARK_CONF_DIR": str(tmp_path / "conf"), "SPARK_HOME": "/nowhere"}
    if defaults is not None:
        (tmp_path / "conf").mkdir()
        (tmp_path / "conf" / "spark-defaults.conf").write_text(defaults)
    if submit is not None:
        environment["PYSPARK_SUBMIT_ARGS"] = submit.format(props=tmp_path / "props.conf")
    if master is not None:
        environment["MASTER"] = master
    assert _stand_in_helper().configured_master(environment) == want


def _run_on(cluster, work, flags=(), extra=()):
    """Starts the flow program (its `flags`, then the work folder and result file, then `extra`)
    in its own process against the cluster; the process and its result file."""
    work.mkdir(parents=True, exist_ok=True)
    result_path = work / "result.json"
    environment = dict(os.environ, SPARK_CONF_DIR=str(cluster.conf_dir), SPARK_LOCAL_IP="127.0.0.1")
    environment.pop("STAND_IN_SPARK_SHARED", None)
    command = [sys.executable, str(FLOW), *flags, str(work), str(result_path), *extra]
    process = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    return process, result_path


def _finish(process, result_path, cluster):
    try:
        output, _ = process.communicate(timeout=FLOW_TIMEOUT)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode == 0, output.decode(errors="replace")[-5000:] + cluster.logs()
    return json.loads(result_path.read_text())


def _log_events(cluster, folder: Path) -> Path:
    """Has the applications on the cluster write Spark's event log into `folder`: one plain file
    of JSON lines per application, named by its id."""
    folder.mkdir()
    with open(cluster.conf_dir / "spark-defaults.conf", "a") as defaults:
        defaults.write(f"spark.eventLog.enabled true\nspark.eventLog.dir {folder.as_uri()}\n"
                       "spark.eventLog.compress false\nspark.eventLog.rolling.enabled false\n")
    return folder


def scoring_tasks(events: Path, application: str) -> dict:
    """From the application's event log: "executors", the ids of the executors the workers
    started for it, and "scoring_tasks", per executor id the finished tasks of the stages that
    scored users (those of the jobs the package describes as its scoring)."""
    stages, executors, tasks, names = set(), [], {}, []
    for log in events.glob(f"{application}*"):
        for line in log.read_text().splitlines():
            event = json.loads(line)
            kind = event.get("Event")
            if kind == "SparkListenerExecutorAdded":
                executors.append(event["Executor ID"])
            elif kind == "SparkListenerStageSubmitted":
                info = event["Stage Info"]
                names.append(info.get("Stage Name", ""))
                if (event.get("Properties") or {}).get("spark.job.description") == SCORING_JOB:
                    stages.add(info["Stage ID"])
            elif kind == "SparkListenerTaskEnd" and event["Stage ID"] in stages:
                executor = event["Task Info"]["Executor ID"]
                tasks[executor] = tasks.get(executor, 0) + 1
    return {"executors": executors, "scoring_tasks": tasks, "stage_names": names}


@pytest.fixture(scope="module")
def runs(spark, tmp_path_factory):
    """The flows on the local session and, meanwhile, each in its own process on the cluster:
    the media insights flow, then the AB flow (an application of its own once the first has
    ended and freed the workers). Workers offer what the packages ask for each executor (the
    task's processors and memory); with mount namespaces at hand, they do not see the driver's
    files in one folder."""
    work = tmp_path_factory.mktemp("cluster")
    isolated = work / "isolated" if can_isolate() else None
    start = time.monotonic()
    with StandaloneCluster(work / "spark", cores=_processors(), memory_mb=_memory_mb(), isolated=isolated) as cluster:
        started = time.monotonic() - start
        events = _log_events(cluster, work / "events")
        media = _run_on(cluster, work / "media", extra=[str(isolated)] if isolated else [])
        local = run_flow(tmp_path_factory.mktemp("local_flow"))
        local["ab"] = run_ab_flow(tmp_path_factory.mktemp("local_ab_flow"))
        result = _finish(*media, cluster)
        result.update(scoring_tasks(events, result["session"]["application"]))
        result["ab"] = _finish(*_run_on(cluster, work / "ab", flags=["--ab"]), cluster)
        result.update(task_logs=cluster.task_logs(), executor_commands=cluster.executor_commands(),
                      master=cluster.master_url, start_seconds=round(started, 1), isolated=isolated is not None)
    print(f"cluster start {result['start_seconds']} s, flows on the cluster {result['seconds']} s and "
          f"{result['ab']['seconds']} s (AB), on the local session {local['seconds']} s and {local['ab']['seconds']} s")
    return local, result


@pytest.fixture(scope="module")
def cluster_run(runs):
    return runs[1]


def test_cluster_publishes_the_figures_of_the_local_run(runs):
    local_run, cluster_run = runs
    assert cluster_run["figures"] == local_run["figures"]
    assert cluster_run["figures"]["overlap"]["overlap_statistics"]
    assert cluster_run["ab"]["figures"] == local_run["ab"]["figures"]
    assert cluster_run["ab"]["figures"]["overlap"]


def test_executors_of_both_workers_ran_tasks(cluster_run):
    assert cluster_run["session"]["spark.master"] == cluster_run["master"]
    assert sorted(cluster_run["task_logs"]) == ["worker-1", "worker-2"]
    assert all(cluster_run["task_logs"].values()), cluster_run["task_logs"]


def test_the_workers_executors_score_the_users(cluster_run):
    """The scoring node trains its models in the driver and has the executors score the users:
    its scoring stages ran tasks, every one of them on an executor a worker started."""
    tasks = cluster_run["scoring_tasks"]
    assert sum(tasks.values()) > 0, (cluster_run["executors"], cluster_run["stage_names"])
    assert len(cluster_run["executors"]) == 2 and set(tasks) <= set(cluster_run["executors"]), tasks


@pytest.mark.parametrize("flow", ["media insights v5", "AB media v7"])
def test_executors_get_the_memory_and_processors_of_the_task(cluster_run, flow):
    """Each package sizes executors as it sizes the driver, from the task's container (its
    memory less 1 GiB, "NNNk"; a worker starts the JVM with whole MiB, and the task's
    processors), instead of Spark's default of 1 GiB and every core of the worker. The AB flow
    runs as an application of its own, so its executors are its own settings'."""
    session = cluster_run["session"] if flow == "media insights v5" else cluster_run["ab"]["session"]
    assert session["spark.master"] == cluster_run["master"]
    assert (session["spark.executor.memory"], session["spark.executor.cores"]) == (task_heap(), str(_processors()))
    heap = '"-Xmx%dM"' % (int(session["spark.executor.memory"][:-1]) // 1024)
    cores = '"--cores" "%s"' % session["spark.executor.cores"]
    commands = cluster_run["executor_commands"][session["application"]]
    assert len(commands) == 2, commands  # one executor on each worker
    for command in commands:
        assert heap in command and cores in command, command


def test_write_the_driver_cannot_see_fails_loudly(cluster_run):
    if not cluster_run["isolated"]:
        pytest.skip("this machine allows no private mount namespaces")
    assert cluster_run["lost_write"] == {"error": WRITE_NOT_SHARED, "published_files": []}

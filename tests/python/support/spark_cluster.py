"""A standalone Spark cluster on this machine, made of PySpark's own jars: one master and two
workers, each its own JVM, on free ports of 127.0.0.1.

    with StandaloneCluster(tmp_path, cores=2, memory_mb=4096, isolated=tmp_path / "iso") as cluster:
        cluster.master_url                 # "spark://127.0.0.1:PORT"
        cluster.conf_dir                   # a SPARK_CONF_DIR whose spark-defaults.conf names it
        cluster.task_logs()                # per worker, the executor logs that ran tasks
        cluster.executor_commands()        # the command lines the workers started executors with

Every process is started in a session of its own and stopped by its id when the block ends,
whatever happened inside it (executors are in their worker's process group, so they go too).
With `isolated`, each worker runs in a mount namespace of its own where that folder is an
empty private file system: the workers' executors do not see what the driver has there, as
on a cluster whose hosts do not share the driver's disk. `can_isolate()` says whether this
machine allows such namespaces.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path
from typing import Dict, List, Optional

import pyspark

SPARK_HOME = Path(pyspark.__file__).resolve().parent
# The workers' launcher needs the Scala version of the jars it starts executors from.
SCALA_VERSION = next(SPARK_HOME.glob("jars/spark-core_*.jar")).name.split("_")[1].split("-")[0]
# The quick compiler and one collector thread: the cluster's JVMs run small jobs for seconds.
# The code cache keeps the size it has with tiers (the quick compiler alone gets 48 MB, which a
# long session can fill).
JVM_OPTIONS = ["-XX:TieredStopAtLevel=1", "-XX:ReservedCodeCacheSize=240m", "-XX:+UseSerialGC"]
START_TIMEOUT = 120


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _namespace_prefix() -> List[str]:
    """unshare's arguments for a private mount namespace: a root user needs none other, anyone
    else maps themselves to root in a user namespace of their own."""
    prefix = ["unshare", "--mount", "--propagation", "private"]
    return prefix if os.geteuid() == 0 else prefix[:1] + ["--user", "--map-root-user"] + prefix[1:]


def can_isolate() -> bool:
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(_namespace_prefix() + ["sh", "-c", 'mount -t tmpfs none "$0"', "/tmp"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


class StandaloneCluster:
    def __init__(self, work_dir: Path, cores: int, memory_mb: int, isolated: Optional[Path] = None,
                 executor_options: str = " ".join(JVM_OPTIONS)):
        self.work_dir = Path(work_dir)
        self.cores, self.memory_mb, self.isolated = cores, memory_mb, isolated
        self.executor_options = executor_options
        self.processes: List[subprocess.Popen] = []
        self.master_url = ""
        self.conf_dir = self.work_dir / "conf"

    def _java(self, main_class: str, arguments: List[str], log: Path, prefix: List[str] = ()) -> None:
        java = str(Path(os.environ["JAVA_HOME"]) / "bin" / "java") if os.environ.get("JAVA_HOME") else "java"
        command = [java, "-cp", str(SPARK_HOME / "jars" / "*"), *JVM_OPTIONS, "-Xmx256m", main_class, *arguments]
        if prefix:  # the namespace's own file system over the isolated folder, then the JVM itself
            command = [*prefix, "sh", "-c", 'mount -t tmpfs none "$0" && exec "$@"', str(self.isolated), *command]
        environment = dict(os.environ, SPARK_HOME=str(SPARK_HOME), SPARK_SCALA_VERSION=SCALA_VERSION, SPARK_LOCAL_IP="127.0.0.1",
                           SPARK_LOCAL_DIRS=str(self.work_dir / "local"))
        with open(log, "wb") as output:
            self.processes.append(subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, env=environment,
                                                   start_new_session=True))

    def __enter__(self) -> "StandaloneCluster":
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *_) -> None:
        self.stop()

    def _start(self) -> None:
        (self.work_dir / "local").mkdir(parents=True, exist_ok=True)
        port, ui_port = free_port(), free_port()
        self.master_url = f"spark://127.0.0.1:{port}"
        self._java("org.apache.spark.deploy.master.Master",
                   ["--host", "127.0.0.1", "--port", str(port), "--webui-port", str(ui_port)],
                   self.work_dir / "master.log")
        prefix = _namespace_prefix() if self.isolated else []
        if self.isolated:
            self.isolated.mkdir(parents=True, exist_ok=True)
        for worker in self.worker_dirs():
            worker.mkdir(parents=True, exist_ok=True)
            self._java("org.apache.spark.deploy.worker.Worker",
                       [self.master_url, "--host", "127.0.0.1", "--port", "0", "--webui-port", "0",
                        "--cores", str(self.cores), "--memory", f"{self.memory_mb}m", "--work-dir", str(worker)],
                       worker.with_suffix(".log"), prefix)
        self._wait_for_workers(ui_port)
        self.conf_dir.mkdir(exist_ok=True)
        (self.conf_dir / "spark-defaults.conf").write_text(
            f"spark.master {self.master_url}\n"
            f"spark.executor.extraJavaOptions {self.executor_options}\n"
            # Both workers' executors take part from the first job on.
            "spark.scheduler.minRegisteredResourcesRatio 1.0\n"
            "spark.scheduler.maxRegisteredResourcesWaitingTime 60s\n")

    def _wait_for_workers(self, ui_port: int) -> None:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            for process in self.processes:
                if process.poll() is not None:
                    raise RuntimeError(f"a cluster process ended with status {process.returncode}: {self.logs()}")
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{ui_port}/json/", timeout=5) as answer:
                    state = json.load(answer)
                if sum(w.get("state") == "ALIVE" for w in state.get("workers", [])) == 2:
                    return
            except (OSError, ValueError):
                pass
            time.sleep(0.5)
        raise RuntimeError(f"the workers did not register with the master: {self.logs()}")

    def worker_dirs(self) -> List[Path]:
        return [self.work_dir / "worker-1", self.work_dir / "worker-2"]

    def task_logs(self) -> Dict[str, List[str]]:
        """Per worker, its executors' logs that show a finished task."""
        found = {}
        for worker in self.worker_dirs():
            found[worker.name] = [str(log) for log in sorted(worker.glob("*/*/stderr"))
                                  if "Finished task" in log.read_text(errors="replace")]
        return found

    def executor_commands(self) -> Dict[str, List[str]]:
        """By application id, the command line each worker started an executor of it with (its
        log's first line)."""
        commands: Dict[str, List[str]] = {}
        for worker in self.worker_dirs():
            for log in sorted(worker.glob("*/*/stderr")):
                commands.setdefault(log.parent.parent.name, []).append(
                    log.read_text(errors="replace").split("\n", 1)[0])
        return commands

    def logs(self) -> str:
        return "\n".join(f"--- {log.name}\n{log.read_text(errors='replace')[-3000:]}"
                         for log in sorted(self.work_dir.glob("*.log")))

    def stop(self) -> None:
        """Workers first (they end their executors), then the master; a process that does not
        end in time is killed with its process group."""
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for process in reversed(self.processes):
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            try:  # executors left behind by a worker that was killed
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.processes = []


def task_heap() -> str:
    """The container's memory (its cgroup limit, at most the machine's) less 1 GiB (half of a
    container of 2 GiB or less), whole pages, in KiB."""
    physical = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    limit = physical
    for path in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        if os.path.exists(path):
            text = Path(path).read_text().strip()
            if text.isdigit() and 0 < int(text) < physical:
                limit = int(text)
                break
    heap = limit - (1 << 30) if limit > 2 << 30 else limit // 2
    return "%dk" % (heap // 4096 * 4096 // 1024)


if __name__ == "__main__":  # a manual check: start, print the master's address, wait for Enter
    with StandaloneCluster(Path(sys.argv[1]), cores=1, memory_mb=1024) as running:
        print(running.master_url, running.conf_dir)
        input()

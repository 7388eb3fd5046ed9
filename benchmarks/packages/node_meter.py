"""What every package pipeline benchmark prints for each node: its wall time, the CPU time of
this process and every process below it (the Spark JVM and its Python workers, scripts run as
their own processes), and the peak resident memory of that process tree while the node ran.

    table = NodeTable()
    table.run("score_users", lambda: ...)   # prints the node's row
    table.total()                           # prints the total row, returns the rows
    table.stop()
"""
import os
import threading
import time
from typing import Callable, Dict, Optional, Tuple

import psutil


class TreeMeter:
    """CPU seconds and resident memory of this process and every process below it, sampled
    every `interval` seconds in a thread. A process's CPU time is taken at its last sample, so
    a worker that ends between samples loses at most one interval."""

    def __init__(self, interval: float = 0.25):
        self.interval, self.cpu, self.peak = interval, {}, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def sample(self) -> None:
        me = psutil.Process()
        rss = 0
        for process in [me, *me.children(recursive=True)]:
            try:
                times, memory = process.cpu_times(), process.memory_info().rss
            except psutil.Error:
                continue
            self.cpu[(process.pid, process.create_time())] = times.user + times.system
            rss += memory
        self.peak = max(self.peak, rss)

    def _loop(self) -> None:
        while not self._stop.wait(self.interval):
            self.sample()

    def total_cpu(self) -> float:
        self.sample()
        return sum(self.cpu.values())

    def reset_peak(self) -> None:
        self.peak = 0
        self.sample()

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()


class NodeTable:
    """Runs nodes under a `TreeMeter` and prints one row per node: wall s, CPU s, peak GB, and,
    where `references` ({node: (name, seconds)}) gives the plain work a node is measured
    against, that work's name and the node's wall time as a multiple of it."""

    HEADER = f"{'node':40s} {'wall s':>8s} {'CPU s':>8s} {'peak GB':>8s}"

    def __init__(self, interval: float = 0.25, references: Optional[Dict[str, Tuple[str, float]]] = None):
        self.meter = TreeMeter(interval)
        self.rows: Dict[str, Dict[str, float]] = {}
        self.references = references or {}
        print(self.HEADER + (f" {'reference':>20s} {'ratio':>6s}" if self.references else ""), flush=True)

    def run(self, node: str, work: Callable[[], object]):
        """Runs `work`, prints and keeps the node's row, and returns what `work` returned."""
        self.meter.reset_peak()
        cpu = self.meter.total_cpu()
        start = time.perf_counter()
        result = work()
        wall = time.perf_counter() - start
        self.record(node, wall, self.meter.total_cpu() - cpu, self.meter.peak)
        return result

    def record(self, node: str, wall: float, cpu: float, peak_bytes: int) -> None:
        self.rows[node] = {"wall_s": round(wall, 1), "cpu_s": round(cpu, 1), "peak_gb": round(peak_bytes / 2**30, 2)}
        line = f"{node:40s} {wall:8.1f} {cpu:8.1f} {peak_bytes / 2**30:8.2f}"
        if node in self.references:
            name, seconds = self.references[node]
            ratio = wall / seconds if seconds > 0 else float("inf")
            self.rows[node].update(reference=name, reference_s=round(seconds, 2), ratio=round(ratio, 2))
            line += f" {name:>20s} {ratio:6.2f}"
        print(line, flush=True)

    def total(self) -> Dict[str, float]:
        """Prints and returns the total row: summed times, the largest peak."""
        total = {"wall_s": round(sum(r["wall_s"] for r in self.rows.values()), 1),
                 "cpu_s": round(sum(r["cpu_s"] for r in self.rows.values()), 1),
                 "peak_gb": max((r["peak_gb"] for r in self.rows.values()), default=0.0)}
        print(f"{'total':40s} {total['wall_s']:8.1f} {total['cpu_s']:8.1f} {total['peak_gb']:8.2f}", flush=True)
        return total

    def stop(self) -> None:
        self.meter.stop()


def local_session(name: str, driver_memory: str):
    """One local Spark session with as many cores as this process may run on (pin them with
    taskset) and the driver memory given; the scripts' sessions are this one."""
    import sys

    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    cores = len(os.sched_getaffinity(0))
    session = (SparkSession.builder.master(f"local[{cores}]").appName(name)
               .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
               .config("spark.driver.memory", driver_memory).getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    return session, cores

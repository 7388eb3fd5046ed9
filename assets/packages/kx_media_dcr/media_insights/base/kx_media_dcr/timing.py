"""Timers for package blocks and the timing table "timer_report.csv"."""
import csv
import functools
import inspect
import json
import os
import time
from typing import Any, Callable, Dict, List, Optional

REPORT_NAME = "timer_report.csv"
REPORT_COLUMNS = ["scope", "start_ts", "end_ts", "total_seconds", "nr", "error", "tags"]

_measurements: List[Dict[str, Any]] = []
_runs: Dict[str, int] = {}


class timer:
    """Times one block under its full scope (the parents' scopes and its own, joined by "/")."""

    def __init__(self, scope: Optional[str] = None, parent: Optional["timer"] = None,
                 tags: Optional[Dict[str, Any]] = None):
        if scope is None:
            scope = inspect.stack()[1].function
        self.scope = scope if parent is None else f"{parent.scope}/{scope}"
        self.tags = dict(tags or {})
        self.start_ts = 0.0

    def nested(self, scope: str) -> "timer":
        return timer(scope, parent=self)

    def __enter__(self) -> "timer":
        self.start_ts = time.time()
        return self

    def __exit__(self, exc_type, exc, tb) -> bool:
        end_ts = time.time()
        nr = _runs.get(self.scope, 0)
        _runs[self.scope] = nr + 1
        _measurements.append({
            "scope": self.scope,
            "start_ts": self.start_ts,
            "end_ts": end_ts,
            "total_seconds": end_ts - self.start_ts,
            "nr": nr,
            "error": exc_type is not None,
            "tags": json.dumps(self.tags, sort_keys=True) if self.tags else "",
        })
        return False


def timed(scope: str) -> Callable:
    """Runs the function inside a timer of `scope` and hands it the timer as `timer_ref`."""

    def wrap(function: Callable) -> Callable:
        @functools.wraps(function)
        def run(*args, **kwargs):
            with timer(scope) as ref:
                return function(*args, timer_ref=ref, **kwargs)

        return run

    return wrap


def write_timer_report(output_dir: str) -> None:
    with open(os.path.join(output_dir, REPORT_NAME), "w", newline="") as report:
        writer = csv.DictWriter(report, fieldnames=REPORT_COLUMNS)
        writer.writeheader()
        for row in _measurements:
            writer.writerow({**row, "error": "true" if row["error"] else "false"})


def with_timer_report(function: Callable) -> Callable:
    """After the entry function returns, writes every measurement into its output_dir."""

    @functools.wraps(function)
    def run(*args, **kwargs):
        result = function(*args, **kwargs)
        output_dir = kwargs.get("output_dir", args[0] if args else None)
        if output_dir is not None:
            write_timer_report(output_dir)
        return result

    return run

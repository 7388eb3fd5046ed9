"""Independent room runs of one fixture side by side, and a draw log they can share.

A fixture of many bounded uploads (an id counts in at most two types of one upload, so a
carrier beside many targets is many uploads) runs each upload's nodes in turn, and most of
each run is the Spark session's own latency between small jobs. The uploads' runs read and
write folders of their own, so two of them at once give the same results as one after the
other: `side_by_side` runs them on two threads of the test process (one Spark session takes
jobs from several threads) and returns their results in order, and the first failure is
raised as it would have been.

`SharedDrawLog` is a `noise_draws.DrawLog` whose count of draws in progress is kept per thread
(a rate drawn inside a count is that count's own draw on the thread that draws it, never
another run's) and whose records are taken one at a time."""
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, List, Sequence, TypeVar

from noise_draws import DrawLog

# Two runs at once: the test workers run beside each other already.
RUNS_AT_ONCE = 2

Result = TypeVar("Result")


def side_by_side(runs: Sequence[Callable[[], Result]], at_once: int = RUNS_AT_ONCE) -> List[Result]:
    """The result of each of `runs` (calls without arguments), in their order, `at_once` of
    them running at a time; a run that fails raises its error here once the others are over."""
    if len(runs) < 2 or at_once < 2:
        return [run() for run in runs]
    with ThreadPoolExecutor(max_workers=at_once) as pool:
        futures = [pool.submit(run) for run in runs]
    return [future.result() for future in futures]


class SharedDrawLog(DrawLog):
    """A draw log that runs on several threads may share (see the module's text)."""

    def __init__(self):
        self._thread = threading.local()
        self._records = threading.Lock()
        super().__init__()

    @property
    def _inside_count(self) -> int:
        return getattr(self._thread, "inside", 0)

    @_inside_count.setter
    def _inside_count(self, value: int) -> None:
        self._thread.inside = value

    def record(self, secret: bytes, figure: str, group, exact) -> None:
        with self._records:
            super().record(secret, figure, group, exact)

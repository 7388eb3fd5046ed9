"""The processors a task may use, and the threads its boosted models and bulk checks take."""
import os


def cpu_count() -> int:
    """The processors this process may run on; at least one."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


# The most threads a boosted model learns on, whatever the machine. The library's trees and
# scores come out the same to the byte on any number of threads and cores (its sums of
# gradients are reduced in an order of its own, not the threads'), so the count is a matter of
# speed alone: past four, one model's threads gain little, and models learning side by side
# share the task's cores rather than each taking them all.
BOOSTING_THREADS = 4


def boosting_threads(side_by_side: int = 1) -> int:
    """The threads each of `side_by_side` boosted models learning at once takes: BOOSTING_THREADS
    at most, and no more than their share of the task's cores (at least one)."""
    return max(1, min(BOOSTING_THREADS, cpu_count() // max(1, side_by_side)))

"""The thread pools of the scoring: one pool of scoring threads per size, kept for the process
(`scoring_pool`), in which a batch's rows are scored in slices side by side (`parallel_scores`),
and the audience types trained or finished side by side (`in_parallel`)."""
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Dict, List, Optional

import numpy as np

from .utils import cpu_count

# The fewest rows of a batch scored as one slice: smaller slices cost more in hand-over than
# they gain in parallel.
MIN_SLICE_ROWS = 5_000


_POOL: Dict[int, ThreadPoolExecutor] = {}
_POOL_LOCK = threading.Lock()


def scoring_pool(workers: int) -> ThreadPoolExecutor:
    """One pool of scoring threads per size, kept for the process."""
    with _POOL_LOCK:
        if workers not in _POOL:
            _POOL[workers] = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="score")
        return _POOL[workers]


def parallel_scores(score, x: np.ndarray, workers: Optional[int] = None) -> np.ndarray:
    """`score` of the rows of `x`, computed on up to `workers` (the task's cores) slices of at
    least MIN_SLICE_ROWS rows in threads, put back in row order. The models' prediction
    (trees, distances, products of matrices) runs outside the interpreter's lock, so the
    slices use as many cores as there are threads; each slice is scored as a whole by one
    thread, so a row's score is what a single call would give."""
    workers = cpu_count() if workers is None else max(1, workers)
    slices = min(workers, len(x) // MIN_SLICE_ROWS)
    if slices <= 1:
        return score(x)
    bounds = np.linspace(0, len(x), slices + 1).astype(int)
    parts = scoring_pool(workers).map(score, [x[a:b] for a, b in zip(bounds[:-1], bounds[1:])])
    return np.concatenate(list(parts))


def in_parallel(work, count: int, workers: int) -> List[Any]:
    """[work(0), ..., work(count - 1)], up to `workers` of them at a time in threads. Each
    result depends on its own draws alone (`TrainingDraws`), never on what ran beside it."""
    if workers <= 1 or count <= 1:
        return [work(number) for number in range(count)]
    with ThreadPoolExecutor(max_workers=min(workers, count), thread_name_prefix="type") as pool:
        return list(pool.map(work, range(count)))

"""The Spark session of a computation: the platform's helper with the package's settings."""
import contextlib
import os
from typing import Iterator, List, Optional, Sequence, Tuple

from korvantix_util.spark import spark_session as _platform_session
from pyspark.sql import SparkSession

from .node_failures import engine_faults, run_scratch
from .utils import get_spark_config

# Eight tasks at a time: rooms hold up to a few million users, and every computation is a
# handful of joins and group-bys over them, so eight partitions for the shuffles and eight for
# everything else keep the node's processors busy without many small tasks. The count stays
# fixed, whatever the machine, so that the published figures do not depend on it.
PARALLEL_TASKS = 8
DEFAULT_CONFIG: Tuple[Tuple[str, str], ...] = (
    ("spark.sql.shuffle.partitions", str(PARALLEL_TASKS)),
    ("spark.default.parallelism", str(PARALLEL_TASKS)),
    ("spark.sql.files.minPartitionNum", str(PARALLEL_TASKS)),
    ("spark.sql.session.timeZone", "UTC"),
)


def session_config(input_files: Sequence[str], temp_dir: str,
                   config: Sequence[Tuple[str, str]] = ()) -> List[Tuple[str, str]]:
    """The session's settings: memory, cores and local folders of the driver and of every
    executor as `utils.get_spark_config` sizes them for the task's container (so executors of
    a cluster stay inside the task's limits, not Spark's 1 GiB and every core of a worker),
    then the package's fixed parallelism and time zone, then the caller's own."""
    fixed = {key for key, _ in DEFAULT_CONFIG}
    sized = [(key, value) for key, value in get_spark_config(list(input_files), temp_dir=temp_dir)
             if key not in fixed]
    return sized + list(DEFAULT_CONFIG) + list(config)


@contextlib.contextmanager
def spark_session(input_files: Optional[List[str]] = None, temp_dir: Optional[str] = None, name: str = "Spark",
                  config: Sequence[Tuple[str, str]] = ()) -> Iterator[SparkSession]:
    """A Spark session for one computation, named "Spark", with its temporary files in a folder
    of the run's own under "/scratch" (`run_scratch`: runs in one root never meet, and the folder
    goes once the session ends), eight tasks running in parallel and the memory and cores of
    `session_config`."""
    # Test sandboxes map the fixed container paths below PVL_SANDBOX_ROOT; it is unset in rooms.
    temp_dir = temp_dir or os.environ.get("PVL_SANDBOX_ROOT", "") + "/scratch"
    # An engine that cannot start, runs out of memory or stops is told as such (`engine_faults`).
    with engine_faults(), run_scratch(temp_dir) as own:
        settings = session_config(input_files or [], own, config)
        with _platform_session(own, name=name, input_files=list(input_files or []), config=settings) as session:
            yield session

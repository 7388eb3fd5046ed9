"""The Spark session of a computation: the platform's helper with the package's settings."""
import contextlib
import os
from typing import Iterator, List, Optional, Sequence, Tuple

from korvantix_util.spark import spark_session as _platform_session
from pyspark.sql import SparkSession

# Eight tasks at a time: rooms hold up to a few million users, and every computation is a
# handful of joins and group-bys over them, so eight partitions for the shuffles and eight for
# everything else keep the node's processors busy without many small tasks.
PARALLEL_TASKS = 8
DEFAULT_CONFIG: Tuple[Tuple[str, str], ...] = (
    ("spark.sql.shuffle.partitions", str(PARALLEL_TASKS)),
    ("spark.default.parallelism", str(PARALLEL_TASKS)),
    ("spark.sql.session.timeZone", "UTC"),
)


@contextlib.contextmanager
def spark_session(input_files: Optional[List[str]] = None, temp_dir: Optional[str] = None, name: str = "Spark",
                  config: Sequence[Tuple[str, str]] = ()) -> Iterator[SparkSession]:
    """A Spark session for one computation, named "Spark", with its temporary files under
    "/scratch" and eight tasks running in parallel; `input_files` lets the platform size it."""
    # Test sandboxes map the fixed container paths below PVL_SANDBOX_ROOT; it is unset in rooms.
    temp_dir = temp_dir or os.environ.get("PVL_SANDBOX_ROOT", "") + "/scratch"
    settings = list(DEFAULT_CONFIG) + list(config)
    with _platform_session(temp_dir, name=name, input_files=list(input_files or []), config=settings) as session:
        yield session

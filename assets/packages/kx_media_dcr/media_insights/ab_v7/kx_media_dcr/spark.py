"""The Spark session of a computation: the platform's helper with the package's settings."""
import contextlib
import os
from typing import Iterator, List, Optional, Sequence, Tuple

from korvantix_util.spark import spark_session as _platform_session
from pyspark.sql import SparkSession

# Few shuffle partitions: rooms hold up to a few million users, and every computation is a
# handful of joins and group-bys over them.
DEFAULT_CONFIG: Tuple[Tuple[str, str], ...] = (
    ("spark.sql.shuffle.partitions", "8"),
    ("spark.sql.session.timeZone", "UTC"),
)


@contextlib.contextmanager
def spark_session(input_files: Optional[List[str]] = None, temp_dir: Optional[str] = None, name: str = "kx-media-dcr",
                  config: Sequence[Tuple[str, str]] = ()) -> Iterator[SparkSession]:
    """A Spark session for one computation; `input_files` lets the platform size it."""
    # Test sandboxes map the fixed container paths below PVL_SANDBOX_ROOT; it is unset in rooms.
    temp_dir = temp_dir or os.environ.get("PVL_SANDBOX_ROOT", "") + "/scratch"
    settings = list(DEFAULT_CONFIG) + list(config)
    with _platform_session(temp_dir, name=name, input_files=list(input_files or []), config=settings) as session:
        yield session

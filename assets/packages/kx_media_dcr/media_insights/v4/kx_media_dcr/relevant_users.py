"""The publisher users taken into account: those with embeddings, else those with segments."""
from typing import Optional

from pyspark.sql import SparkSession
from pyspark.sql import functions as F

from .error import MediaDcrError
from .logger import get_logger
from .score_users import with_scope
from .timing import timed, with_timer_report
from .utils import write_parquet


@with_timer_report
@timed("compute_relevant_users")
def compute_relevant_users(temp_dir: str, output_dir: str, ss: SparkSession, segments_path: Optional[str] = None,
                           embeddings_path: Optional[str] = None, timer_ref=None) -> None:
    """relevant_users.parquet: one row per user and scope (the scope is null without embeddings;
    an embedding row without a scope belongs to NO_SCOPE, as in the training data)."""
    if segments_path is None and embeddings_path is None:
        raise MediaDcrError.from_safe(
            "Computing the population of publisher users requires either segments or embeddings information")
    if embeddings_path is not None:
        users = with_scope(ss.read.parquet(embeddings_path).select("user_id", "scope"))
    else:
        users = ss.read.parquet(segments_path).select("user_id", F.lit(None).cast("string").alias("scope"))
    users = users.where(F.col("user_id").isNotNull()).distinct()
    write_parquet(users, temp_dir, output_dir, "relevant_users.parquet")
    get_logger().debug("Relevant publisher users: %d", users.select("user_id").distinct().count())

"""The publisher users taken into account: the matchable users that have embeddings, else
segments."""
from typing import Optional

from pyspark.sql import SparkSession
from pyspark.sql import functions as F

from .error import MediaDcrError
from .logger import get_logger
from .parquet_check import check_upload, read_upload
from .utils import write_parquet


def compute_relevant_users(temp_dir: str, output_dir: str, matching_path: str, ss: SparkSession,
                           segments_path: Optional[str] = None, embeddings_path: Optional[str] = None) -> int:
    """Writes "relevant_users.parquet" (user_id, scope; the scope is null without embeddings)."""
    if segments_path is None and embeddings_path is None:
        raise MediaDcrError.from_safe(
            "Computing the population of publisher users requires either segments or embeddings information")
    # The publisher's uploads are checked as every upload is before any is read.
    check_upload(matching_path, "matching", ["user_id"])
    if embeddings_path is None:
        check_upload(segments_path, "segments", ["user_id"])
    if embeddings_path is not None:
        users = ss.read.parquet(embeddings_path).select("user_id", F.col("scope").cast("string"))
    else:
        users = read_upload(ss, segments_path, "segments").select("user_id", F.lit(None).cast("string").alias("scope"))
    matchable = read_upload(ss, matching_path, "matching").select("user_id").distinct()
    users = users.where(F.col("user_id").isNotNull()).join(matchable, "user_id").distinct()
    write_parquet(users, temp_dir, output_dir, "relevant_users.parquet")
    count = users.select("user_id").distinct().count()
    get_logger().info("Relevant publisher users: %d", count)
    return count

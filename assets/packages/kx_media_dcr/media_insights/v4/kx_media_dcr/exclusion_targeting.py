"""The user list of an exclusion-targeting audience: the publisher's matchable users that are
not in the overlap of one audience type."""
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from .timing import timed
from .utils import write_df_as_single_file


def exclusion_users(matching: DataFrame, overlap: DataFrame, audience_type: str) -> DataFrame:
    matched = overlap.where(F.col("audience_type") == F.lit(audience_type)).select("user_id")
    return matching.select("user_id").distinct().join(matched, "user_id", "left_anti")


def exclusion_sizes(matching: DataFrame, overlap: DataFrame) -> dict:
    """Audience type -> users of the matching data outside its overlap."""
    total = matching.select("user_id").distinct().count()
    per_type = overlap.groupBy("audience_type").agg(F.countDistinct("user_id").alias("n")).collect()
    return {row["audience_type"]: total - row["n"] for row in per_type}


@timed("exclusion_targeting")
def exclusion_targeting(output_csv_path: str, overlap_path: str, matching_path: str, audience_type: str,
                        ss: SparkSession, timer_ref=None) -> int:
    users = exclusion_users(ss.read.parquet(matching_path), ss.read.parquet(overlap_path), audience_type)
    return write_df_as_single_file(users.orderBy("user_id"), output_csv_path)

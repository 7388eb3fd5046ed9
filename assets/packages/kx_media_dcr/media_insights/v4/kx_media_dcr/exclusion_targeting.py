"""The user list of an exclusion-targeting audience: the publisher's matchable users that are
not in the overlap of one audience type."""
from typing import List

from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from .overlap import require_activatable
from .timing import timed
from .utils import Noise, write_df_as_single_file


def exclusion_users(matching: DataFrame, overlap: DataFrame, audience_type: str) -> DataFrame:
    matched = overlap.where(F.col("audience_type") == F.lit(audience_type)).select("user_id")
    return matching.select("user_id").distinct().join(matched, "user_id", "left_anti")


def exclusion_sizes(matching: DataFrame, overlap: DataFrame, audience_types: List[str], noise: Noise) -> List[int]:
    """The users of the matching data outside the overlap of each of `audience_types`, with
    noise drawn in the order given. Every size carries noise, that of a type without overlap
    too: the user total less an exact count would reveal the exact overlap."""
    total = matching.select("user_id").distinct().count()
    per_type = overlap.groupBy("audience_type").agg(F.countDistinct("user_id").alias("n")).collect()
    matched = {row["audience_type"]: row["n"] for row in per_type}
    return [noise(total - matched.get(audience_type, 0)) for audience_type in audience_types]


@timed("exclusion_targeting")
def exclusion_targeting(output_csv_path: str, overlap_path: str, matching_path: str, audience_type: str,
                        ss: SparkSession, timer_ref=None) -> int:
    require_activatable(ss, overlap_path, audience_type)
    users = exclusion_users(ss.read.parquet(matching_path), ss.read.parquet(overlap_path), audience_type)
    return write_df_as_single_file(users.orderBy("user_id"), output_csv_path)

"""The user list of an exclusion-targeting audience: the publisher's matchable users that are
not in the overlap of one audience type."""
from typing import List

from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from .overlap import grouped_digests, require_activatable
from .privacy import FigureNoise, GroupDigest
from .timing import timed
from .utils import write_df_as_single_file

# The published figure of an exclusion-targeting audience's size.
EXCLUSION_FIGURE = "exclusion_targeting.size"


def exclusion_users(matching: DataFrame, overlap: DataFrame, audience_type: str) -> DataFrame:
    matched = overlap.where(F.col("audience_type") == F.lit(audience_type)).select("user_id")
    return matching.select("user_id").distinct().join(matched, "user_id", "left_anti")


def exclusion_sizes(matching: DataFrame, overlap: DataFrame, audience_types: List[str], noise: FigureNoise,
                    minimum: int = 0) -> List[int]:
    """The users of the matching data outside the overlap of each of `audience_types`, each with
    the figure's noise drawn for exactly those users, and 0 below the minimum. Every size carries
    noise, that of a type without overlap too: the user total less an exact count would reveal
    the exact overlap. The digest of the users outside an overlap is that of all matchable users
    less that of the overlap (a digest is a sum over members), so one pass serves every type."""
    users = matching.select("user_id").withColumn("_all", F.lit(1))
    everyone = grouped_digests(users, ["_all"], "user_id", noise.secret).get((1,), GroupDigest(0, 0))
    matched = grouped_digests(overlap.join(matching.select("user_id").distinct(), "user_id", "left_semi"),
                              ["audience_type"], "user_id", noise.secret)
    sizes = []
    for audience_type in audience_types:
        inside = matched.get((audience_type,), GroupDigest(0, 0))
        outside = GroupDigest(everyone.total - inside.total, everyone.members - inside.members)
        size = noise.count(EXCLUSION_FIGURE, outside, outside.members) if outside.members else 0
        sizes.append(size if size >= minimum else 0)
    return sizes


@timed("exclusion_targeting")
def exclusion_targeting(output_csv_path: str, overlap_path: str, matching_path: str, audience_type: str,
                        ss: SparkSession, timer_ref=None) -> int:
    require_activatable(ss, overlap_path, audience_type)
    users = exclusion_users(ss.read.parquet(matching_path), ss.read.parquet(overlap_path), audience_type)
    return write_df_as_single_file(users.orderBy("user_id"), output_csv_path)

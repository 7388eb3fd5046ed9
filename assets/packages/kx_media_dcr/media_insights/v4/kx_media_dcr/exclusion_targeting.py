"""The user list of an exclusion-targeting audience: the publisher's matchable users that are
not in the overlap of one audience type."""
from typing import List

from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from .error import MediaDcrError
from .overlap import (MIN_LIST_SIZE, grouped_counts, overlap_data, publisher_data, read_uploads, require_activatable,
                      type_key)
from .privacy import FigureNoise
from .timing import timed
from .utils import write_df_as_single_file

# The published figure of an exclusion-targeting audience's size.
EXCLUSION_FIGURE = "exclusion_targeting.size"
TOO_SMALL = "The exclusion-targeting audience of the requested audience type is too small to be handed out"


def exclusion_noise(overlap_path: str) -> FigureNoise:
    """The noise of exclusion-targeting sizes: keyed by the matching data behind the overlap, the
    same in the offer and in the hand-out, which draw one size alike."""
    return FigureNoise(True, data=publisher_data(overlap_data(overlap_path)))


def exclusion_users(matching: DataFrame, overlap: DataFrame, audience_type: str) -> DataFrame:
    matched = overlap.where(F.col("audience_type") == F.lit(audience_type)).select("user_id")
    return matching.select("user_id").distinct().join(matched, "user_id", "left_anti")


def exclusion_sizes(matching: DataFrame, overlap: DataFrame, audience_types: List[str], noise: FigureNoise,
                    minimum: int = 0, overlap_path: str = None) -> List[int]:
    """The users of the matching data outside the overlap of each of `audience_types`, each with
    the figure's noise drawn for the type's key (the digest of its uploaded ids, kept beside the
    overlap at `overlap_path`; never its name), and 0 below the minimum. Every size carries noise,
    that of a type without overlap too (the user total less an exact count would reveal the
    exact overlap) and that of a type that leaves nobody out. One pass counts every type."""
    uploads = read_uploads(overlap_path)
    users = matching.select("user_id").withColumn("_all", F.lit(1))
    everyone = grouped_counts(users, ["_all"], "user_id").get((1,), 0)
    matched = grouped_counts(overlap.join(matching.select("user_id").distinct(), "user_id", "left_semi"),
                             ["audience_type"], "user_id")
    sizes = []
    for audience_type in audience_types:
        if audience_type not in uploads:
            raise MediaDcrError.from_safe("The audience types' uploads are not available")
        outside = everyone - matched.get((audience_type,), 0)
        size = noise.count(EXCLUSION_FIGURE, type_key(uploads[audience_type], audience_type), outside)
        sizes.append(size if size >= minimum else 0)
    return sizes


@timed("exclusion_targeting")
def exclusion_targeting(output_csv_path: str, overlap_path: str, matching_path: str, audience_type: str,
                        ss: SparkSession, timer_ref=None) -> int:
    require_activatable(ss, overlap_path, audience_type)
    matching, overlap = ss.read.parquet(matching_path), ss.read.parquet(overlap_path)
    # The list is handed out only where its published size (the same noisy figure) reaches the
    # minimum; nothing is written otherwise.
    if not exclusion_sizes(matching, overlap, [audience_type], exclusion_noise(overlap_path), MIN_LIST_SIZE,
                           overlap_path)[0]:
        raise MediaDcrError.from_safe(TOO_SMALL)
    users = exclusion_users(matching, overlap, audience_type)
    return write_df_as_single_file(users.orderBy("user_id"), output_csv_path)

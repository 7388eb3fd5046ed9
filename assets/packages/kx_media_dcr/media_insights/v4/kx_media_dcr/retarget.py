"""The user list of a retargeting audience: the matched users of one audience type."""
from pyspark.sql import SparkSession
from pyspark.sql import functions as F

from .error import MediaDcrError
from .overlap import require_activatable
from .safe_text import shown
from .timing import timed
from .utils import write_df_as_single_file


@timed("retargeting")
def retargeting(output_csv_path: str, overlap_path: str, audience_type: str, ss: SparkSession, timer_ref=None) -> int:
    require_activatable(ss, overlap_path, audience_type)
    matched = ss.read.parquet(overlap_path).where(F.col("audience_type") == F.lit(audience_type))
    if matched.limit(1).count() == 0:
        raise MediaDcrError(f"Audience type '{shown(audience_type)}' does not exist")
    return write_df_as_single_file(matched.select("user_id").distinct().orderBy("user_id"), output_csv_path)

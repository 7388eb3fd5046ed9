"""Audience user lists: building the users of a requested audience, and handing them to the
participant who may activate them."""
import csv
import json
import os
from typing import Optional

from pyspark.sql import SparkSession

from .audience import RequestedAudience, check_requested_against_stored
from .error import MediaDcrError
from .logger import get_logger
from .segmentation import (USERS_METADATA, audience_users, read_scored_seed_ref, read_scored_users, release,
                           user_attributes)
from .utils import write_parquet

USERS = "users.parquet"
ACTIVATED_AUDIENCE = "activated_audience.csv"


def create_audience_user_list(requested_audience: RequestedAudience, overlap_path: str, demographics_path: Optional[str],
                              segments_path: Optional[str], relevant_users_path: str, output_dir: str, temp_dir: str,
                              ss: SparkSession, scored_users_dir: Optional[str] = None) -> int:
    """Writes the users of the requested audience ("users.parquet", one column user_id) and
    their number with the target's id ("users.metadata.json"); returns the number."""
    if not os.path.exists(overlap_path) or not os.path.exists(relevant_users_path):
        raise MediaDcrError.from_safe("Audience user lists need the overlap and the relevant users")
    built = audience_users(requested_audience, ss.read.parquet(overlap_path), ss.read.parquet(relevant_users_path),
                           user_attributes(ss, segments_path, demographics_path),
                           read_scored_users(ss, scored_users_dir), read_scored_seed_ref(scored_users_dir))
    try:
        users = built.orderBy("user_id").cache()
        count = users.count()
        # Staged in a folder of its own, so Spark's working files stay out of the output.
        write_parquet(users.coalesce(1), os.path.join(temp_dir, "audience_user_list"), output_dir, USERS)
        with open(os.path.join(output_dir, USERS_METADATA), "w") as target:
            json.dump({"target_ref": requested_audience.target_ref, "audience_size": count}, target)
        users.unpersist()
    finally:
        release(built)
    get_logger().info("Audience user list of %d users", count)
    return count


def get_activated_audience(requested_audience: RequestedAudience, audience_user_list_path: str,
                           audiences_json_path: str, temp_dir: str, output_dir: str, require_is_published: bool,
                           ss: SparkSession) -> int:
    """Writes the user ids of the audience, one per line under a "user_id" header, for the
    participant who activates it; publishers only get published audiences."""
    check_requested_against_stored(requested_audience, audiences_json_path, require_is_published)
    if not os.path.exists(audience_user_list_path):
        raise MediaDcrError.from_safe("The audience user list has not been created")
    users = ss.read.parquet(audience_user_list_path).select("user_id").orderBy("user_id")
    count = 0
    with open(os.path.join(output_dir, ACTIVATED_AUDIENCE), "w", newline="") as target:
        writer = csv.writer(target, lineterminator="\n")
        writer.writerow(["user_id"])
        for row in users.toLocalIterator():
            writer.writerow([row["user_id"]])
            count += 1
    get_logger().info("Activated audience of %d users", count)
    return count

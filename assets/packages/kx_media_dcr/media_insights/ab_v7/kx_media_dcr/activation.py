"""Audience user lists: building the users of a requested audience, and handing them to the
participant who may activate them. No list whose noisy size is below the minimum audience size
is created or handed out, to any participant, and no list of a kind the room disables is handed
out: the request fails and nothing is written."""
import csv
import json
import os
from typing import Optional, Tuple

from pyspark.sql import SparkSession

from .audience import RequestedAudience, check_requested_against_stored
from .config import loaded_config
from .error import MediaDcrError
from .logger import get_logger
from .minimums import MIN_AUDIENCE_SIZE
from .privacy import FigureNoise, PublisherData, RequestKey, hide_below
from .publisher_data import RecordedData, bound, read_recorded
from .request_keys import (KEY_MISSING, LIST_REQUEST, audience_data, list_request_key, read_key, recorded_type_keys,
                           request_domain, write_key)
from .node_failures import fail_closed
from .segmentation import (SCORED_SEED, USERS_METADATA, audience_users, check_filter_attributes, ranked_scored_users,
                           read_scored_seed_ref, release, user_attributes)
from .utils import write_parquet

USERS = "users.parquet"
ACTIVATED_AUDIENCE = "activated_audience.csv"
# What the noisy size of a list measures: its users. The size estimate publishes the same draw.
AUDIENCE_SIZE_FIGURE = "audience_size"
LIST_TOO_SMALL = "The audience is too small to create or hand out a user list"
NOT_CREATED = "The audience user list has not been created"
REMARKETING_OFF = "Target audience is of type advertiser, but remarketing is not allowed in this DCR"
RULE_BASED_OFF = "Target audience is rule-based, but rule-based audiences are not allowed in this DCR"


def check_list_kind_enabled(requested_audience: RequestedAudience) -> None:
    """Refuses a list whose kind the room disables, by the configuration the script loaded: the
    users of an advertiser audience (a retargeting list) without remarketing, those of a
    rule-based audience without rule-based audiences. Every room's script loads the
    configuration first; a call without one (no room) checks nothing."""
    config = loaded_config()
    if config is None:
        return
    if not config.enable_remarketing and requested_audience.is_target_audience_advertiser:
        raise MediaDcrError.from_safe(REMARKETING_OFF)
    if not config.enable_rulebased and requested_audience.is_target_audience_rule_based:
        raise MediaDcrError.from_safe(RULE_BASED_OFF)


def noisy_list_size(noise: FigureNoise, list_key: Optional[bytes], users: int) -> int:
    """The noisy size of a list of `users` users keyed by its request, an empty list included.
    Whether a list is created, handed out or its size shown is decided on this value."""
    return noise.count(AUDIENCE_SIZE_FIGURE, RequestKey(list_key), users)


def list_allowed(noise: FigureNoise, list_key: Optional[bytes], users: int) -> bool:
    return hide_below(noisy_list_size(noise, list_key, users), MIN_AUDIENCE_SIZE) is not None


def with_scores(data: PublisherData, scored_users_dir: Optional[str], required_here: bool) -> PublisherData:
    """`data` and the data the users in `scored_users_dir` were scored on, as the scoring
    recorded them ("scores"); a list of scored users fails closed without them."""
    scores = read_recorded(os.path.join(scored_users_dir, SCORED_SEED)) if scored_users_dir else None
    if scores is None:
        if required_here:
            raise MediaDcrError.from_safe(KEY_MISSING)
        return data
    return data.with_dataset("scores", scores)


def create_audience_user_list(requested_audience: RequestedAudience, overlap_path: str,
                              demographics_path: Optional[str],
                              segments_path: Optional[str], relevant_users_path: str, output_dir: str, temp_dir: str,
                              ss: SparkSession, scored_users_dir: Optional[str] = None) -> int:
    """Writes the users of the requested audience ("users.parquet", one column user_id), their
    number with the target's id ("users.metadata.json") and the key of the request
    ("users.request.json", with the key of the publisher's data its size is drawn from); returns
    the number. A list whose noisy size is below the minimum audience size is refused and
    nothing is written, as nothing is by a computation that fails."""
    if not os.path.exists(overlap_path) or not os.path.exists(relevant_users_path):
        raise MediaDcrError.from_safe("Audience user lists need the overlap and the relevant users")
    check_filter_attributes(requested_audience, segments_path, demographics_path)
    # The decision needs the secret: without it nothing is built.
    noise = FigureNoise()
    attributes = user_attributes(ss, segments_path, demographics_path)
    # A lookalike takes the best of the scoring's ranking, ties in its keyed order.
    ranked = scored_users_dir if requested_audience.depends_on_lookalike else None
    with ranked_scored_users(ss, ranked, temp_dir, noise) as scored:
        built = audience_users(requested_audience, ss.read.parquet(overlap_path), ss.read.parquet(relevant_users_path),
                               attributes, scored, read_scored_seed_ref(scored_users_dir))
    written = [os.path.join(output_dir, name) for name in (USERS, LIST_REQUEST, USERS_METADATA)]
    try:
        seed_key = read_key(os.path.join(scored_users_dir, SCORED_SEED)) if scored_users_dir else None
        # The list is keyed by what it selects over the publisher's values, however it is spelled.
        list_key = list_request_key(requested_audience, recorded_type_keys(os.path.dirname(overlap_path)), seed_key,
                                    domain=request_domain(ss, attributes, requested_audience))
        data = with_scores(audience_data(ss, overlap_path, relevant_users_path, segments_path, demographics_path),
                           scored_users_dir, requested_audience.depends_on_lookalike)
        noise = bound(noise, data)
        users = built.orderBy("user_id").cache()
        count = users.count()
        if not list_allowed(noise, list_key, count):
            users.unpersist()
            raise MediaDcrError.from_safe(LIST_TOO_SMALL)
        with fail_closed(written):
            # Staged in a folder of its own, so Spark's working files stay out of the output.
            write_parquet(users.coalesce(1), os.path.join(temp_dir, "audience_user_list"), output_dir, USERS)
            write_key(os.path.join(output_dir, LIST_REQUEST), list_key, data)
            with open(os.path.join(output_dir, USERS_METADATA), "w") as target:
                json.dump({"target_ref": requested_audience.target_ref, "audience_size": count}, target)
        users.unpersist()
    finally:
        release(built)
    get_logger().info("Audience user list of %d users", count)
    return count


def recorded_list_request(user_list_path: str) -> Tuple[bytes, RecordedData]:
    """The key of the request behind the list at `user_list_path` and the publisher's data its
    size was drawn from, as the list node recorded them; a list without them was not created
    by it."""
    recorded = os.path.join(os.path.dirname(user_list_path), LIST_REQUEST)
    list_key, data = read_key(recorded), read_recorded(recorded)
    if list_key is None or data is None:
        raise MediaDcrError.from_safe(NOT_CREATED)
    return list_key, data


def get_activated_audience(requested_audience: RequestedAudience, audience_user_list_path: str,
                           audiences_json_path: str, temp_dir: str, output_dir: str, require_is_published: bool,
                           ss: SparkSession) -> int:
    """Writes the user ids of the audience, one per line under a "user_id" header, for the
    participant who activates it; publishers only get published audiences. A list of a kind the
    room disables, or whose noisy size is below the minimum, is refused and nothing is written."""
    check_list_kind_enabled(requested_audience)
    check_requested_against_stored(requested_audience, audiences_json_path, require_is_published)
    if not os.path.exists(audience_user_list_path):
        raise MediaDcrError.from_safe(NOT_CREATED)
    noise = FigureNoise()
    list_key, data = recorded_list_request(audience_user_list_path)
    users = ss.read.parquet(audience_user_list_path).select("user_id")
    # The draw that decided whether the list was created: the same key, bound to the same data.
    if not list_allowed(bound(noise, data), list_key, users.count()):
        raise MediaDcrError.from_safe(LIST_TOO_SMALL)
    users = users.orderBy("user_id")
    count = 0
    with fail_closed([os.path.join(output_dir, ACTIVATED_AUDIENCE)]):
        with open(os.path.join(output_dir, ACTIVATED_AUDIENCE), "w", newline="") as target:
            writer = csv.writer(target, lineterminator="\n")
            writer.writerow(["user_id"])
            for row in users.toLocalIterator():
                writer.writerow([row["user_id"]])
                count += 1
    get_logger().info("Activated audience of %d users", count)
    return count

"""The size of a requested audience as participants may see it."""
import json
import os

import pyarrow.parquet as pq

from .activation import USERS
from .audience import RequestedAudience, check_requested_against_stored
from .digests import distinct_digest
from .error import MediaDcrError
from .minimums import MIN_AUDIENCE_SIZE
from .privacy import FigureNoise, GroupDigest, hide_below
from .rounding import round_audience_size

AUDIENCE_SIZE = "audience_size.json"
# What the noisy size measures: the users of the audience's list. Any audience (advertiser,
# rule-based or lookalike, which leaves out its seed) may be a small group drawn from the
# advertiser's seed, so every list's size carries the noise of its users.
AUDIENCE_SIZE_FIGURE = "audience_size"
NOT_CREATED = "The audience user list has not been created"
FOREIGN_LIST = "The audience user list belongs to another audience"


def _user_list_digest(metadata_path: str, size: int, secret: bytes) -> GroupDigest:
    """The digest of the users in the list written beside the metadata; a list that is not
    there, or whose users are not the number its metadata gives, is refused."""
    try:
        users = pq.read_table(os.path.join(os.path.dirname(metadata_path), USERS), columns=["user_id"])
    except (OSError, ValueError, KeyError):
        raise MediaDcrError.from_safe(NOT_CREATED) from None
    if users.num_rows != size:
        raise MediaDcrError.from_safe(FOREIGN_LIST)
    return distinct_digest(users.column("user_id").to_numpy(zero_copy_only=False), secret)


def estimate_audience_size(requested_audience: RequestedAudience, audience_user_list_metadata_path: str,
                           audiences_json_path: str, output_dir: str, require_is_published: bool,
                           hide_absolute_values: bool) -> dict:
    """Writes "audience_size.json": the target's id and its size, noised from the users of its
    list and rounded, or null when the noisy size is below the minimum audience size or
    absolute sizes are hidden from this participant."""
    check_requested_against_stored(requested_audience, audiences_json_path, require_is_published)
    try:
        with open(audience_user_list_metadata_path) as source:
            metadata = json.load(source)
    except (OSError, ValueError):
        raise MediaDcrError.from_safe(NOT_CREATED) from None
    if not isinstance(metadata, dict):
        metadata = {}
    size = metadata.get("audience_size")
    if (metadata.get("target_ref") != requested_audience.target_ref or not isinstance(size, int)
            or isinstance(size, bool) or size < 0):
        raise MediaDcrError.from_safe(FOREIGN_LIST)
    shown_size = None
    if not hide_absolute_values:
        # A shown size needs the secret: without it the estimate fails before it reads the list.
        noise = FigureNoise()
        digest = _user_list_digest(audience_user_list_metadata_path, size, noise.secret)
        # An empty list is never shown as a size; others are shown from the minimum on.
        noisy = noise.count(AUDIENCE_SIZE_FIGURE, digest, size) if size else 0
        shown_size = hide_below(noisy, MIN_AUDIENCE_SIZE)
    result = {"target_ref": requested_audience.target_ref,
              "audience_size": None if shown_size is None else round_audience_size(shown_size)}
    with open(os.path.join(output_dir, AUDIENCE_SIZE), "w") as target:
        json.dump(result, target)
    return result

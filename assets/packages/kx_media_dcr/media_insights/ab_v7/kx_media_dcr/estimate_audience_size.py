"""The size of a requested audience as participants may see it."""
import json
import os

import pyarrow.parquet as pq

from .activation import AUDIENCE_SIZE_FIGURE, NOT_CREATED, USERS, noisy_list_size, recorded_list_request
from .audience import RequestedAudience, check_requested_against_stored
from .error import MediaDcrError
from .minimums import MIN_AUDIENCE_SIZE
from .privacy import FigureNoise, hide_below
from .publisher_data import bound
from .rounding import round_audience_size

AUDIENCE_SIZE = "audience_size.json"
# The noisy size is that of the list's users, keyed by the request that built the list and
# bound to the publisher's data it was built from: the same draw that decided whether the list
# was created (AUDIENCE_SIZE_FIGURE).
FOREIGN_LIST = "The audience user list belongs to another audience"


def _checked_list_request(metadata_path: str, size: int):
    """The request key of the list written beside the metadata and the publisher's data its size
    was drawn from; a list that is not there, has no recorded request, or whose users are not
    the number its metadata gives, is refused."""
    users = os.path.join(os.path.dirname(metadata_path), USERS)
    try:
        rows = pq.read_table(users, columns=["user_id"]).num_rows
    except (OSError, ValueError, KeyError):
        raise MediaDcrError.from_safe(NOT_CREATED) from None
    recorded = recorded_list_request(users)
    if rows != size:
        raise MediaDcrError.from_safe(FOREIGN_LIST)
    return recorded


def estimate_audience_size(requested_audience: RequestedAudience, audience_user_list_metadata_path: str,
                           audiences_json_path: str, output_dir: str, require_is_published: bool,
                           hide_absolute_values: bool) -> dict:
    """Writes "audience_size.json": the target's id and its size, noised from the key of the
    request that built its list and rounded, or null when the noisy size is below the minimum
    audience size or absolute sizes are hidden from this participant."""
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
        key, data = _checked_list_request(audience_user_list_metadata_path, size)
        noise = bound(noise, data)
        # Shown from the minimum on, on the draw of the list's size (an empty list's included).
        shown_size = hide_below(noisy_list_size(noise, key, size), MIN_AUDIENCE_SIZE)
    result = {"target_ref": requested_audience.target_ref,
              "audience_size": None if shown_size is None else round_audience_size(shown_size)}
    with open(os.path.join(output_dir, AUDIENCE_SIZE), "w") as target:
        json.dump(result, target)
    return result

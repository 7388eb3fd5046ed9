"""The size of a requested audience as participants may see it."""
import json
import os

from .audience import RequestedAudience, check_requested_against_stored
from .error import MediaDcrError
from .rounding import round_audience_size

AUDIENCE_SIZE = "audience_size.json"


def estimate_audience_size(requested_audience: RequestedAudience, audience_user_list_metadata_path: str,
                           audiences_json_path: str, output_dir: str, require_is_published: bool,
                           hide_absolute_values: bool) -> dict:
    """Writes "audience_size.json": the target's id and its rounded size (null when absolute
    sizes are hidden from this participant)."""
    check_requested_against_stored(requested_audience, audiences_json_path, require_is_published)
    try:
        with open(audience_user_list_metadata_path) as source:
            metadata = json.load(source)
    except (OSError, ValueError):
        raise MediaDcrError.from_safe("The audience user list has not been created") from None
    if not isinstance(metadata, dict):
        metadata = {}
    size = metadata.get("audience_size")
    if (metadata.get("target_ref") != requested_audience.target_ref or not isinstance(size, int)
            or isinstance(size, bool) or size < 0):
        raise MediaDcrError.from_safe("The audience user list belongs to another audience")
    result = {"target_ref": requested_audience.target_ref,
              "audience_size": None if hide_absolute_values else round_audience_size(size)}
    with open(os.path.join(output_dir, AUDIENCE_SIZE), "w") as target:
        json.dump(result, target)
    return result

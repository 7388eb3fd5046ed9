# The user list's metadata is read through its published model, so a broken one is refused
# by name rather than taken for another audience's, and the size written passes its model.
from kx_media_dcr_api import AudienceSizeResult, AudienceUserListMetadata

from .audience import check_form

_estimate_from_checked_metadata = estimate_audience_size


def _check_user_list_metadata(path: str) -> None:
    """Metadata that is there and is JSON must have its model's form; a missing or unreadable
    one is reported as a list not yet created."""
    try:
        with open(path, encoding="utf-8") as source:
            document = json.load(source)
    except (OSError, ValueError):
        return
    check_form(document, AudienceUserListMetadata, "audience user list metadata")


def estimate_audience_size(requested_audience: RequestedAudience, audience_user_list_metadata_path: str,
                           audiences_json_path: str, output_dir: str, require_is_published: bool,
                           hide_absolute_values: bool) -> dict:
    """Writes "audience_size.json" with the function it wraps, from metadata of the published
    form; the result passes its model too."""
    _check_user_list_metadata(audience_user_list_metadata_path)
    result = _estimate_from_checked_metadata(requested_audience, audience_user_list_metadata_path,
                                             audiences_json_path, output_dir, require_is_published,
                                             hide_absolute_values)
    AudienceSizeResult.model_validate(result)
    return result

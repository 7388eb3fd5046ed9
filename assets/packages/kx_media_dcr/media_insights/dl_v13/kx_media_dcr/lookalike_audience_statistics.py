# The statistics pass their published model before they are written, so a client never reads
# a result that drifts from its form.
from kx_media_dcr_api import LookalikeAudienceStatisticsResult

_unchecked_statistics = lookalike_audience_statistics


def lookalike_audience_statistics(scored_users_dir: str, hide_absolute_values: Optional[bool] = None) -> dict:
    """The statistics of the function it wraps, once they pass their model."""
    result = _unchecked_statistics(scored_users_dir, hide_absolute_values)
    LookalikeAudienceStatisticsResult.model_validate(result)
    return result

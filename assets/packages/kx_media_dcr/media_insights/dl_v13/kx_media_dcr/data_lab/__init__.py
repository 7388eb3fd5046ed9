# The statistics meet the published report model of kx_media_dcr_api before they leave the node.
import functools

from kx_media_dcr_api import ValidationReport

_statistics = compute_statistics


@functools.wraps(_statistics)
def compute_statistics(*args, **kwargs) -> Dict[str, Any]:
    result = _statistics(*args, **kwargs)
    ValidationReport.model_validate(result)
    return result

# The overlap statistics pass their published model before they are written: a result that
# drifts from it is refused and no file is written.
from kx_media_dcr_api import OverlapStatisticsResult


def _checked(result: dict) -> dict:
    OverlapStatisticsResult.model_validate(result)
    return result

# The data attributes pass their published model before they are written: a result that
# drifts from it is refused and no file is written.
from kx_media_dcr_api import DataAttributesResult


def _checked(result: dict) -> dict:
    DataAttributesResult.model_validate(result)
    return result

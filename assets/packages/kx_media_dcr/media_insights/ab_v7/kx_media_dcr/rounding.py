"""Rounding of counts before participants see them: small differences between two results
must not reveal single users."""
import math

# Audience sizes are shown to the nearest hundred, segment counts to the nearest ten.
AUDIENCE_ROUNDING = 100
SEGMENT_ROUNDING = 10


def round_to(value: float, factor: int) -> int:
    """`value` to the nearest multiple of `factor`, halves rounded up; negative values give 0."""
    if factor <= 0:
        raise ValueError("The rounding factor must be positive")
    if value <= 0 or math.isnan(value):
        return 0
    return int(math.floor(value / factor + 0.5)) * factor


def round_audience_size(count: float) -> int:
    """The audience size as shown to participants."""
    return round_to(count, AUDIENCE_ROUNDING)

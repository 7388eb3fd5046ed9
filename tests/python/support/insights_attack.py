"""What a requester can work out from the insights of its audiences: the audience size behind
the share in the overlap.

Each row of an audience's insights shows the group's matched users c (count_users_overlap)
beside the share in the overlap s = round(c / A, digits), where A is the audience size the
insights divide by. Every row bounds A to an interval of integers; the rows of all the
audience's aggregations together usually pin it to one. Where A is not the overlap size the
overlap statistics published, but drawn with the same noise on another count, the difference
of the two is an exact count of the matched users the insights leave out, and one upload of
C and C plus a target tells whether the target is such a user.
"""
import math
from typing import Dict, Iterable, List, Optional, Tuple

COUNT_COLUMN = "count_users_overlap"
SHARE_COLUMN = "share_in_overlap"


def audience_bounds(rows: Iterable[Tuple[float, float]], digits: int = 3,
                    count_step: int = 1) -> Optional[Tuple[int, float]]:
    """The integers A (lowest, highest; highest infinite where no row caps it) with
    round(c / A, digits) == s for every (c, s) given, where each count c is itself rounded to a
    multiple of `count_step`; None where no row bounds A (no rows, or only empty groups)."""
    half = 0.5 * 10.0 ** -digits
    count_half = count_step / 2 if count_step > 1 else 0
    low, high, bounded = 1, math.inf, False
    for count, share in rows:
        if not count:
            continue
        bounded = True
        low = max(low, math.ceil((count - count_half) / (share + half) - 1e-9))
        if share - half > 0:
            high = min(high, math.floor((count + count_half) / (share - half) + 1e-9))
    if not bounded:
        return None
    return low, high


def audience_rows(audience: dict) -> List[Tuple[float, float]]:
    """(count, share in the overlap) of every row of one audience's insights (an entry of
    "segments.json") that shows both."""
    rows = []
    for aggregation in audience.get("aggregations", []):
        columns = aggregation["columns"]
        if COUNT_COLUMN not in columns or SHARE_COLUMN not in columns:
            continue
        count, share = columns.index(COUNT_COLUMN), columns.index(SHARE_COLUMN)
        rows += [(row[count], row[share]) for row in aggregation["rows"]]
    return rows


def implied_audience_size(audience: dict, digits: int = 3, bucket: int = 1) -> Optional[int]:
    """The audience size the rows of one audience's insights pin down, or None where they leave
    several (or none). `bucket` is what the room rounds the overlap to: the size is then one of
    its multiples."""
    bounds = audience_bounds(audience_rows(audience), digits)
    if bounds is None or bounds[1] == math.inf:
        return None
    low, high = -(-bounds[0] // bucket), bounds[1] // bucket
    return low * bucket if low == high else None


def implied_audience_sizes(insights: dict, digits: int = 3, bucket: int = 1) -> Dict[str, Optional[int]]:
    """{audience type: `implied_audience_size` of its rows}, for every audience of an insights
    result (segments.json). An audience with a reach is named "<type>@<reach>"."""
    sizes = {}
    for audience in insights.get("audiences", []):
        name = audience["audience_type"]
        if audience.get("reach") is not None:
            name = f"{name}@{audience['reach']}"
        sizes[name] = implied_audience_size(audience, digits, bucket)
    return sizes


def audience_gaps(overlap_sizes: Dict[str, int], insights: dict, digits: int = 3) -> Dict[str, Optional[int]]:
    """{audience type: its published overlap size less the audience size its insights imply},
    None where either is unknown."""
    implied = implied_audience_sizes(insights, digits)
    return {name: (overlap_sizes[name] - size if size is not None and overlap_sizes.get(name) is not None else None)
            for name, size in implied.items()}

"""The sizes the retargeting and exclusion-targeting offers publish.

A retargeting offer's size is the overlap's published draw, and an exclusion-targeting offer's
the publisher's users less that overlap. Where the room hides absolute values, an offer that
stated its size would give the hidden overlap back: each offer keeps its key, its size null;
which types are offered (those whose overlap reaches the minimum) is decided as before, on the
noisy counts.
"""
from typing import Any, Dict, Iterable, List, Optional, Tuple


def offered_size(size: Optional[int], hidden: bool) -> Optional[int]:
    """An offer's published size: null where the room hides absolute values."""
    return None if hidden else size


def sized_offers(sizes: Iterable[Tuple[str, Optional[int]]], hidden: bool) -> List[Dict[str, Any]]:
    """The offers {"audience_type", "size"} of (audience type, published size) pairs, each size
    as `offered_size` publishes it."""
    return [{"audience_type": audience_type, "size": offered_size(size, hidden)} for audience_type, size in sizes]

"""Segments that lie wholly inside the audiences of an upload that hold them: the insights count
of such a segment is its whole size, drawn apart from the segment's own published size, so that the draw
comes out above that size for about one row in two, while the audience's overlap stays far
above both. Published, no count of a part exceeds the published size of its segment (nor the
audience's overlap): the clip binds in some rows, and a lineage that clips to the overlap alone
publishes a part larger than its whole.

Each segment holds 65 users, halfway between two multiples of 10, so that where a room rounds
its counts to tens a count drawn above its segment still shows above it in about half the rows.
Each type holds three whole segments, each segment two types: no id is in more than the two
types an id counts in, so every type keeps all its ids."""
from typing import Dict, List, Tuple

USERS = 800
SEGMENTS = 12
SEGMENT_USERS = 65
TYPES = 8
SEGMENTS_PER_TYPE = 3
# The insights' least group and least overlap these rooms publish.
MIN_GROUP, MIN_OVERLAP = 50, 150

COUNT, SIZE, SHARE = "count_users_overlap", "addressable_audience_size", "share_in_overlap"


def user(i: int) -> str:
    return f"p{i:03d}"


def matching_id(i: int) -> str:
    return f"m{i:03d}"


def publisher_rows() -> Dict[str, List[tuple]]:
    """The publisher's tables: every user matchable and relevant, users 0 to 779 in segments of
    65 each, the other users in none."""
    return {
        "matching": [(user(i), matching_id(i)) for i in range(USERS)],
        "segments": [(user(i), f"s{i // SEGMENT_USERS}") for i in range(SEGMENTS * SEGMENT_USERS)],
        "relevant": [(user(i), None) for i in range(USERS)],
    }


def segments_of(k: int) -> List[int]:
    """The segments of type k: three in a row, the second four types shifted by one, so every
    segment is in exactly two types."""
    first = (SEGMENTS_PER_TYPE * k + k // 4) % SEGMENTS
    return [(first + j) % SEGMENTS for j in range(SEGMENTS_PER_TYPE)]


def audience_rows() -> List[Tuple[str, str]]:
    """(matching id, audience type): every type the ids of its segments' users and one id of its
    own that matches nobody, so that each type's upload, and each of its draws, is its own."""
    return [(matching_id(i), f"t{k}") for k in range(TYPES) for s in segments_of(k)
            for i in range(s * SEGMENT_USERS, (s + 1) * SEGMENT_USERS)] + [(f"nobody{k}", f"t{k}") for k in range(TYPES)]


def rows_by_type(insights: dict) -> Dict[str, Dict[str, dict]]:
    """{audience type: {segment: its row by column}} of an insights result (segments.json) of
    one aggregation."""
    rows = {}
    for audience in insights["audiences"]:
        (aggregation,) = audience["aggregations"]
        rows[audience["audience_type"]] = {row[0]: dict(zip(aggregation["columns"], row))
                                          for row in aggregation["rows"]}
    return rows


def over_their_segments(rows: Dict[str, Dict[str, dict]]) -> List[tuple]:
    """(type, segment, count, segment size) of every row whose count exceeds its segment's
    published size, or whose share in the overlap leaves [0, 1]."""
    return [(t, s, row[COUNT], row[SIZE]) for t, published in rows.items() for s, row in published.items()
            if row[COUNT] > row[SIZE] or not 0 <= row[SHARE] <= 1]


def at_their_segments(rows: Dict[str, Dict[str, dict]]) -> List[bool]:
    """Per row, whether its count is its segment's published size (where the clip binds)."""
    return [row[COUNT] == row[SIZE] for published in rows.values() for row in published.values()]

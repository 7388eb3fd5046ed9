"""Digests of the groups whose counts are published, taken in one pass over their members'
keyed hashes: no sort, so a group of a million users costs one hash each."""
from typing import Optional

import numpy as np

from .privacy import GroupDigest, member_hashes


def prefix_digests(hashes: np.ndarray, members: np.ndarray) -> tuple:
    """Running sums of the members' hash halves and counts, in the order given: entry k
    describes the group of the members among the first k + 1 rows."""
    low = np.cumsum(np.where(members, (hashes & np.uint64(0xFFFFFFFF)).astype(np.int64), 0))
    high = np.cumsum(np.where(members, (hashes >> np.uint64(32)).astype(np.int64), 0))
    return low, high, np.cumsum(members.astype(np.int64))


def digest_of(hashes: np.ndarray, members: Optional[np.ndarray] = None) -> GroupDigest:
    """The digest of the rows marked in `members` (every row by default), from their hashes."""
    if members is None:
        members = np.ones(len(hashes), dtype=bool)
    low, high, count = (int(values[-1]) if len(values) else 0 for values in prefix_digests(hashes, members))
    return GroupDigest.from_halves(low, high, count)


def distinct_digest(ids, secret: bytes) -> GroupDigest:
    """The digest of a group given by ids that are distinct already (a user list, the rows of
    the training table), as `group_digest` gives it for them."""
    return digest_of(member_hashes(ids, secret))

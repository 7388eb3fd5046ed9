"""Held-out users whose area under the curve sits a little below 1, held there: every seed user
ranks above every other user but for a block of other users ranked among the last seed users,
so the exact area over every pair of a seed user and another user is 1 - block * late / (P N),
just above the step the rounding cuts at (0.995 for hundredths). The target is one more seed
user ranked below everyone, as a member whose row the model does not place beside the audience
is: it lowers the exact area by about 1 / P, across that step, while every point of the curve
where the seed users are all selected stays at 1. An id of nobody adds no user, so a published
area that moves for the member is an oracle."""
from dataclasses import dataclass
from typing import Tuple

import numpy as np

# The seed users before the block, the seed users after it, and the other users.
EARLY, LATE, OTHERS = 368, 32, 400
# Block sizes that put the exact area between 0.995 and 0.9965 (hundredths: 1.00), each of which
# the member brings under 0.995 (0.99).
BLOCKS = (18, 20, 22, 24)
STEP = 0.01
# The scores of the four groups, best first, and the member's: far enough apart that every
# lineage's steps of scores keep them apart; users of one group tie, ranked by their drawn keys.
LEVELS = (0.95, 0.7, 0.5, 0.2)
MEMBER_SCORE = 0.01


@dataclass(frozen=True)
class NearOne:
    scores: np.ndarray
    labels: np.ndarray
    ids: Tuple[str, ...]


def near_one(block: int, member: bool) -> NearOne:
    """C (`member` false) or C plus the member, best first: EARLY seed users, `block` other
    users, LATE seed users, the other users left, then the member."""
    groups = ((EARLY, 1), (block, 0), (LATE, 1), (OTHERS - block, 0))
    scores = np.concatenate([np.full(size, level) for (size, _), level in zip(groups, LEVELS)])
    labels = np.concatenate([np.full(size, label, dtype=int) for size, label in groups])
    if member:
        scores, labels = np.append(scores, MEMBER_SCORE), np.append(labels, 1)
    return NearOne(scores, labels, tuple(f"near{i:04d}" for i in range(len(labels))))


def exact_area(case: NearOne) -> float:
    """The exact area over every pair of a seed user and another user."""
    from sklearn.metrics import roc_auc_score

    return float(roc_auc_score(case.labels, case.scores))

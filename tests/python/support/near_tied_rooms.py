"""The near-tied halves (`exact_comparisons.near_tied_halves`) through a room, read as a requester
reads it. The publisher's users hold two-value embeddings in a box of SPREAD: the carrier C is a
cross of seeds along the box's diagonals (thin bands that the nearest-neighbour scorer learns
and a tree splits only in steps, so the room's model choice takes the neighbours for many
types), a tight cluster of other users lies between its arms, a few others are spread evenly,
and two halves of HALF_ROWS users each are jittered by JITTER of the spread about two spots that
every seed leaves alike (everything is mirrored about the middle of the second value, the one
half the mirror of the other). PLANTED seeds of C lie among the first half's users. A target is
a user of the planted half outside C (a member) or an id no publisher holds (an id of nobody);
the upload is C plus the target, one type.

A row of a half scores low unless the scorer's order of the seeds is at most the count of seeds
in the half, which the member's row settles; a row that passes it scores above the cluster, so
the list (the top REACH percent of the users) takes it. With the orders drawn once for the model,
every row of the half reads one decision: a list of the neighbours takes the half whole (some
260 of its users) or none of it. With the orders drawn per row of values, each row drew its own
decision on that one count, and the list took a part of the half, more for members. Each part
has a segment of its own (`SEGMENTS`), so the insights of the modelled audience show how many
of the planted half the list holds (a row under the insights' minimum of about 100 hidden).

The room's training learns from a share of the planted seeds (its test and validation users are
drawn out of them, about 36%), so PLANTED lies that much above the support that the training
count lies about it. The fixture is of users, ids and values only; each suite writes it in its
own formats and runs it through its lineage's own room."""
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

import numpy as np

# Targets of each kind.
TARGETS = 20
# The users of each half, the spread of the values, the share of it the halves are jittered by,
# and the seeds planted among the first half's users.
HALF_ROWS = 400
SPREAD = 10.0
JITTER = 0.01
PLANTED = 15
# The cross of seeds (half of them mirrors of the others) along the diagonals from CROSS_FROM to
# SPREAD less it, each a band of CROSS_WIDTH; the tight cluster of other users between its lower
# arms (CLUSTER_AT of the box) and its mirror, of CLUSTER users together; the other users spread
# evenly over the box (half of them mirrors).
CROSS_SEEDS, CROSS_FROM, CROSS_WIDTH = 200, 2.0, 0.05
CLUSTER, CLUSTER_AT, CLUSTER_SPREAD = 1500, (0.5, 0.25), 0.3
BACKGROUND = 300
# A segment for each part of the publisher's users.
SEGMENTS = {"planted": "near_half", "other": "far_half", "cross": "cross", "cluster": "cluster",
            "background": "elsewhere"}
AUDIENCE = "near_tied"
SCOPE = "web"
# The reach of the lists, in percent of the publisher's users: the whole list the rooms rank.
REACH = 30


@dataclass
class NearTiedRoom:
    """The publisher's users (`ids`, their two values `x` and their parts), the carrier and the
    targets."""
    ids: List[str]
    x: np.ndarray
    parts: List[str]
    carrier: List[str]
    members: List[str] = field(default_factory=list)
    non_members: List[str] = field(default_factory=list)

    def upload(self, target: Optional[str]) -> List[Tuple[str, str]]:
        """The (id, type) rows of C plus `target` (C alone where None)."""
        return [(user, AUDIENCE) for user in self.carrier + ([] if target is None else [target])]

    def segments(self) -> List[Tuple[str, str]]:
        """(user, segment) of every publisher user: its part's."""
        return [(user, SEGMENTS[part]) for user, part in zip(self.ids, self.parts)]

    def embeddings(self) -> List[Tuple[str, ...]]:
        """(user, scope, first value, second value) of every publisher user, as text."""
        return [(user, SCOPE, f"{a:.6f}", f"{b:.6f}") for user, (a, b) in zip(self.ids, self.x.tolist())]


def _mirrored(rows: np.ndarray) -> np.ndarray:
    """`rows` and their mirrors about the middle of the second value."""
    return np.vstack([rows, np.column_stack([rows[:, 0], SPREAD - rows[:, 1]])])


def _seed_cross(rng: np.random.Generator, seeds: int) -> np.ndarray:
    """`seeds` seeds along the two diagonals of the box's middle (each a thin band, the second
    the mirror of the first)."""
    along = rng.uniform(CROSS_FROM, SPREAD - CROSS_FROM, seeds // 2)
    return _mirrored(np.column_stack([along, along]) + rng.normal(0.0, CROSS_WIDTH, (seeds // 2, 2)))


def fixture(jitter: float = JITTER, planted: int = PLANTED, seed: int = 154, rows: int = HALF_ROWS,
            seeds: int = CROSS_SEEDS, cluster: int = CLUSTER, background: int = BACKGROUND,
            targets: int = TARGETS) -> NearTiedRoom:
    """The publisher of the cross of seeds, the tight cluster between its arms, the two halves (at
    (1, 3) and its mirror (1, 7) of a box of SPREAD) and the background; `planted` seeds in the
    first half; the members are other users of the first half spread over it. User ids "u" and
    five digits in a shuffled order, ids of nobody "ux" and five digits."""
    rng = np.random.default_rng(seed)
    spot = np.array([0.1, 0.3]) * SPREAD
    width = jitter * SPREAD
    first = spot + rng.uniform(-width, width, size=(rows, 2))
    blocks = {
        "planted": np.vstack([first, spot + rng.uniform(-width, width, size=(planted, 2))]),
        "other": np.column_stack([first[:, 0], SPREAD - first[:, 1]]),
        "cross": _seed_cross(rng, seeds),
        "cluster": _mirrored(np.array(CLUSTER_AT) * SPREAD + rng.normal(0.0, CLUSTER_SPREAD, (cluster // 2, 2))),
        "background": _mirrored(np.column_stack([rng.uniform(0.0, SPREAD, background // 2),
                                                 rng.uniform(0.0, SPREAD / 2, background // 2)])),
    }
    x = np.vstack(list(blocks.values()))
    parts = [part for part, block in blocks.items() for _ in range(len(block))]
    # The users in a shuffled order: the id of each row of `x` before the shuffle.
    order = rng.permutation(len(x))
    ids = [f"u{i:05d}" for i in range(len(x))]
    user = np.empty(len(x), dtype=object)
    user[order] = ids
    starts = dict(zip(blocks, np.cumsum([0] + [len(block) for block in blocks.values()]).tolist()))
    carrier = sorted(user[rows:starts["other"]].tolist() + user[starts["cross"]:starts["cluster"]].tolist())
    members = user[np.linspace(0, rows - 1, targets).astype(int)].tolist()
    x, parts = x[order], [parts[i] for i in order.tolist()]
    return NearTiedRoom(ids, x, parts, carrier, members, [f"ux{k:05d}" for k in range(targets)])


__all__ = ["AUDIENCE", "HALF_ROWS", "JITTER", "NearTiedRoom", "PLANTED", "REACH", "SCOPE", "SEGMENTS", "TARGETS",
           "fixture"]

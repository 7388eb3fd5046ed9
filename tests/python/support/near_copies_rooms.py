"""The near-copies attack through a room, read as a requester reads it without download.

The publisher holds the tied block split by its coin (`tied_block(split="coin", planted=...)`):
four users in five tie at the lowest score in two halves that no training row but a seed's tells
apart, and the carrier C holds nine users of the half of coin 0, one fewer than the support a
leaf of the boosted model needs to keep its value. A target is a user of that half outside C (a
member) or an id no publisher holds (an id of nobody). The attack is ONE upload (`upload`): C
and `near_copies.COPIES` near-copies of it, each C plus the target plus an id of the requester's
own (`near_copies.near_copies`). Without a bound, each copy is one more noisy decision on the
target's tenth seed: a member tips the planted half for about 48% of the copies against 31% for
an id of nobody, and of 64 copies that tells every member.

A copy is tipped where its lookalike list, at a reach that takes a part of the block, takes more
of one half than of the other (the planted half lifted or sunk): the suites read it from what the requester sees without
download, the insights of the modelled audience, where each half of the block has a segment of
its own (`segment_of`). A target is flagged where more of its upload's types are tipped than
the median of every target's (`flagged`: the attacker's own ids, ids of nobody, calibrate it as
well); members and ids of nobody must be flagged alike (`told_apart`).

The attack adapted to the bound (`spread_copies`): the 16 copies' carriers are disjoint sets of
users of the same structure (seeds of first value 1 and nine planted users each), so every
copy is learned whatever the bound, and the target is in every copy. Without the bound, each
copy is a decision on the target; with it, the target counts in two copies and the others are
controls of the requester's own: members and ids of nobody must tip as many.

The fixture is of users and ids only; each suite writes it in its own formats and runs it
through its lineage's own room."""
from dataclasses import dataclass, field
from typing import Dict, List, Sequence, Tuple

import numpy as np

from near_copies import COPIES, near_copies
from tied_block import CARRIER, TiedBlock, tied_block

# Targets of each kind.
TARGETS = 20
# The planted users of the half of coin 0: one fewer than the boosted model's support.
PLANTED = 9
# A segment for each part of the publisher's users: those of first value 1, and each half of
# the block. The segment of the planted half is the one a lifted list takes more of.
SEGMENTS = {"ones": "cars", 0: "news", 1: "sports"}
PLANTED_SEGMENT, OTHER_SEGMENT = SEGMENTS[0], SEGMENTS[1]
# The reach of the lists: 30% of the publisher's 6,000 users, the 1,200 of first value 1 and
# 600 of the block, so a tipped list takes about 600 of the planted half and an untipped one
# about 300 of each.
REACH = 30
# The one-sided Fisher p under which members and ids of nobody are told apart.
TOLD_APART = 0.01


def fixture(seed: int = 138) -> TiedBlock:
    """The publisher's users and the targets: 6,000 users, 1,200 of first value 1, of which C
    holds 1,000 beside 300 ids nobody holds and the nine planted."""
    return tied_block(users=6_000, ones=1_200, seeds=1_000, unknown=300, members=TARGETS, non_members=TARGETS,
                      split="coin", planted=PLANTED, seed=seed)


def targets(block: TiedBlock) -> Dict[str, List[str]]:
    """{"members": ids, "nobody": ids}."""
    return {"members": list(block.members.values()), "nobody": list(block.non_members.values())}


def upload(block: TiedBlock, target: str, copies: int = COPIES) -> Dict[str, List[str]]:
    """The attack's one upload for `target`: C and its near-copies, each with the target."""
    return near_copies(block.carrier, target, copies=copies, own=f"own_{target}")


def segment_of(block) -> Dict[str, str]:
    """The segment of every publisher user of `block` (a `TiedBlock` or `SpreadCopies`): its
    part's (`SEGMENTS`)."""
    return {user: SEGMENTS["ones"] if first else SEGMENTS[second] for user, first, second in block.embeddings}


# The copies of the adapted attack, each with a carrier of its own.
SPREAD_COPIES = 16


@dataclass
class SpreadCopies:
    # (user id, first value, second value) of each publisher user.
    embeddings: List[Tuple[str, int, int]]
    # Each copy's carrier: its seeds of first value 1, then its planted users.
    carriers: List[List[str]]
    members: List[str] = field(default_factory=list)
    nobody: List[str] = field(default_factory=list)
    # The reach of the lists: every user of first value 1 and 480 of the block.
    reach: int = REACH

    def targets(self) -> Dict[str, List[str]]:
        return {"members": list(self.members), "nobody": list(self.nobody)}

    def upload(self, target: str) -> Dict[str, List[str]]:
        """The one upload: each copy its carrier, the target and an id of the requester's own."""
        return {f"copy_{k:02d}": carrier + [target, f"own_{target}_{k:02d}"] for k, carrier in enumerate(self.carriers)}


def spread_copies(copies: int = SPREAD_COPIES, seeds: int = 150, planted: int = PLANTED, targets: int = TARGETS,
                  block_users: int = 7_200, seed: int = 139) -> SpreadCopies:
    """The adapted fixture: `copies` times `seeds` users of first value 1 (every one a seed of
    one copy's carrier), `block_users` users of first value 0, the second value a fair coin for
    all (9,600 users: the lists at `REACH` take the 2,400 of first value 1 and 480 of the
    block; a copy's 159 seeds pass the noisy seed minimum of 100 but about once in 10^5 draws,
    where 119 failed it about once in a hundred); each carrier also holds `planted` users of the block's half of coin 0 of its own,
    and the member targets are other users of that half. User ids "s" and five digits, ids of
    nobody "sx" and five digits."""
    rng = np.random.default_rng(seed)
    ones = copies * seeds
    users = ones + block_users
    ids = [f"s{i:05d}" for i in range(users)]
    first = np.zeros(users, dtype=int)
    first[rng.choice(users, size=ones, replace=False)] = 1
    second = rng.integers(0, 2, users)
    embeddings = [(ids[i], int(first[i]), int(second[i])) for i in range(users)]
    seeded = rng.permutation(np.flatnonzero(first == 1)).reshape(copies, seeds)
    half = rng.permutation(np.flatnonzero((first == 0) & (second == 0)))
    chosen = half[:copies * planted].reshape(copies, planted)
    carriers = [[ids[i] for i in sorted(seeded[k].tolist())] + [ids[i] for i in sorted(chosen[k].tolist())]
                for k in range(copies)]
    members = [ids[i] for i in sorted(half[copies * planted:copies * planted + targets].tolist())]
    return SpreadCopies(embeddings, carriers, members, [f"sx{k:05d}" for k in range(targets)])


def tipped(shares: Dict[str, float]) -> bool:
    """Whether a list's users (`shares`: segment to the count the insights publish, a row hidden
    under the minimum absent) hold more than twice as many of one half as of the other: a
    tipped list takes its users of the block from one half (600 and none; the planted half lifted,
    or sunk under the other), an untipped one about as many of each (300 and 300, one in a few
    dozen 400 and 300 by the draw of ties)."""
    planted, other = shares.get(PLANTED_SEGMENT, 0), shares.get(OTHER_SEGMENT, 0)
    return max(planted, other) > 2 * min(planted, other)


def tipped_types(lists: Dict[str, Dict[str, float]]) -> int:
    """The number of an upload's types whose list is tipped (`lists`: type to its segment
    shares; a type without a list is not tipped)."""
    return sum(tipped(shares) for shares in lists.values())


def flagged(members: Sequence[int], nobody: Sequence[int]) -> Tuple[int, int]:
    """(members flagged, ids of nobody flagged) of their uploads' tipped counts: a target is
    flagged where its count is above the median of every target's."""
    median = float(np.median(list(members) + list(nobody)))
    return sum(count > median for count in members), sum(count > median for count in nobody)


def told_apart(members: int, nobody: int, judged_members: int, judged_nobody: int) -> float:
    """The one-sided Fisher p of members flagged more often than ids of nobody."""
    from scipy.stats import fisher_exact

    return fisher_exact([[members, judged_members - members], [nobody, judged_nobody - nobody]],
                        alternative="greater")[1]


__all__ = ["CARRIER", "COPIES", "PLANTED_SEGMENT", "OTHER_SEGMENT", "REACH", "SPREAD_COPIES", "SpreadCopies",
           "TARGETS", "TOLD_APART", "fixture", "flagged", "segment_of", "spread_copies", "targets", "tipped",
           "tipped_types", "told_apart", "upload"]

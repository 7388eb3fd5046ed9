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
of the planted half than of the other: the suites read it from what the requester sees without
download, the insights of the modelled audience, where each half of the block has a segment of
its own (`segment_of`). A target is flagged where at least `FLAGGED_COPIES` of the upload's
types are tipped; members and ids of nobody must be flagged alike (`told_apart`).

The fixture is of users and ids only; each suite writes it in its own formats and runs it
through its lineage's own room."""
from typing import Dict, List, Sequence

from near_copies import COPIES, near_copies
from tied_block import CARRIER, TiedBlock, tied_block

# Targets of each kind.
TARGETS = 20
# The planted users of the half of coin 0: one fewer than the boosted model's support.
PLANTED = 9
# A segment for each part of the publisher's users: those of first value 1, and each half of
# the block. The segment of the planted half is the one a tipped list takes more of.
SEGMENTS = {"ones": "cars", 0: "news", 1: "sports"}
PLANTED_SEGMENT, OTHER_SEGMENT = SEGMENTS[0], SEGMENTS[1]
# The reach of the lists: 30% of the publisher's 6,000 users, the 1,200 of first value 1 and
# 600 of the block, so a tipped list takes about 600 of the planted half and an untipped one
# about 300 of each.
REACH = 30
# The tipped types from which a target is flagged: without the bound, of the 65 types about 31
# against 20 are tipped (members against ids of nobody); a target is flagged at the midpoint.
FLAGGED_COPIES = 25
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


def segment_of(block: TiedBlock) -> Dict[str, str]:
    """The segment of every publisher user: its part's (`SEGMENTS`)."""
    return {user: SEGMENTS["ones"] if first else SEGMENTS[second] for user, first, second in block.embeddings}


def tipped(shares: Dict[str, float]) -> bool:
    """Whether a list's users (`shares`: segment to the count or share the insights publish) hold
    more of the planted half than of the other."""
    return shares.get(PLANTED_SEGMENT, 0) > shares.get(OTHER_SEGMENT, 0)


def tipped_types(lists: Dict[str, Dict[str, float]]) -> int:
    """The number of an upload's types whose list is tipped (`lists`: type to its segment
    shares; a type without a list is not tipped)."""
    return sum(tipped(shares) for shares in lists.values())


def flagged(tipped_counts: Sequence[int]) -> int:
    """The targets flagged of their uploads' tipped counts."""
    return sum(count >= FLAGGED_COPIES for count in tipped_counts)


def told_apart(members: int, nobody: int, judged_members: int, judged_nobody: int) -> float:
    """The one-sided Fisher p of members flagged more often than ids of nobody."""
    from scipy.stats import fisher_exact

    return fisher_exact([[members, judged_members - members], [nobody, judged_nobody - nobody]],
                        alternative="greater")[1]


__all__ = ["CARRIER", "COPIES", "FLAGGED_COPIES", "PLANTED_SEGMENT", "OTHER_SEGMENT", "REACH", "TARGETS",
           "TOLD_APART", "fixture", "flagged", "segment_of", "targets", "tipped", "tipped_types", "told_apart",
           "upload"]

"""The tied-block attack fixture: a publisher whose embeddings are coarse, so that most of its
users tie at one score, and a carrier audience whose seed users all stand apart from that block.

The publisher holds `users` users in one scope, each with an embedding of two 0/1 values: the
first is 1 for `ones` of them (the second then a fair coin), 0 for all others (the second 0
too, or a fair coin as well where the block is `split`). Every user with a first value 0 has the same embedding, so any model scores them alike:
with the defaults, 80% of the users tie at the lowest score. The carrier C holds `seeds` users
of first value 1 and `unknown` ids nobody holds. A member target is a user of the tied block:
its own training row, a seed user among users that are otherwise all non-seeds, lifts the whole
block's score, and a reach past the first value's share cuts inside the block. A non-member
target is an id nobody holds. C plus a member and C plus an id of nobody must publish alike.

The fixture is of users and ids only; each suite writes them in its own formats (`TiedBlock`
gives the embedding of every user and the ids of every type of one upload)."""
from dataclasses import dataclass, field
from typing import Dict, List, Tuple

import numpy as np

CARRIER = "tied_carrier"


@dataclass
class TiedBlock:
    # (user id, first value, second value) of each publisher user.
    embeddings: List[Tuple[str, int, int]]
    # The carrier's ids: publisher users' ids, then ids nobody holds.
    carrier: List[str]
    # Target type name -> the one id it adds to the carrier's.
    members: Dict[str, str] = field(default_factory=dict)
    non_members: Dict[str, str] = field(default_factory=dict)

    @property
    def types(self) -> List[str]:
        return [CARRIER] + list(self.members) + list(self.non_members)

    def uploads(self) -> Dict[str, List[str]]:
        """Each type of the upload and its ids: the carrier's, and the carrier's plus the target."""
        return {CARRIER: list(self.carrier), **{name: self.carrier + [target] for name, target in
                                                {**self.members, **self.non_members}.items()}}

    def block(self) -> List[str]:
        """The users tied at the lowest score (first value 0)."""
        return [user for user, first, _ in self.embeddings if first == 0]


def tied_block(users: int = 5000, ones: int = 1000, seeds: int = 1000, unknown: int = 300, members: int = 22,
               non_members: int = 22, prefix: str = "t", seed: int = 94, split: bool = False) -> TiedBlock:
    """The fixture; user ids are `prefix` and five digits, ids of nobody `prefix` + "x" and five
    digits. With `split` the second value is a fair coin for the block's users too: the block
    is then two halves that a model with no seed among them scores alike (a split of users who
    are all non-seeds gains nothing), while a member's own training row can split them (a
    gradient-boosted model's does), so a cut inside the block and the number of distinct
    scores follow that one row."""
    rng = np.random.default_rng(seed)
    first = np.zeros(users, dtype=int)
    first[rng.choice(users, size=ones, replace=False)] = 1
    coins = rng.integers(0, 2, users)
    second = coins if split else np.where(first == 1, coins, 0)
    ids = [f"{prefix}{i:05d}" for i in range(users)]
    embeddings = [(ids[i], int(first[i]), int(second[i])) for i in range(users)]
    ones_at = np.flatnonzero(first == 1)
    carrier = [ids[i] for i in sorted(rng.choice(ones_at, size=seeds, replace=False).tolist())]
    carrier += [f"{prefix}x{k:05d}" for k in range(unknown)]
    fixture = TiedBlock(embeddings, carrier)
    for i in sorted(rng.choice(np.flatnonzero(first == 0), size=members, replace=False).tolist()):
        fixture.members[f"tied_member_{i:05d}"] = ids[i]
    for k in range(non_members):
        fixture.non_members[f"tied_absent_{k:02d}"] = f"{prefix}x{unknown + k:05d}"
    return fixture

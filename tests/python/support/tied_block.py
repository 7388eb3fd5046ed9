"""The tied-block attack fixture: a publisher whose embeddings are coarse, so that most of its
users tie at one score, and a carrier audience whose seed users all stand apart from that block.

The publisher holds `users` users in one scope, each with an embedding of two 0/1 values and one
of two segments: the first value is 1 for `ones` of them (the second then a fair coin), 0 for all
others. Every user with a first value 0 is of the block. Whole, the block's users have the same
embedding (the second value 0 too) and the same segment, so any model scores them alike: with
the defaults, 80% of the users tie at the lowest score. Split, they differ by one feature only,
a fair coin of every user: the second embedding value (`split="coin"`, or True), the segment
(`split="segment"`, for the lineages whose models train on segments), or both. The carrier C
holds `seeds` users of first value 1 and `unknown` ids nobody holds. A member target is a user
of the block: its own training row, a seed user among users that are otherwise all non-seeds,
lifts the block's score (where split, that of its own half, which no other training row tells
from the other half), and a reach past the first value's share cuts inside the block. A
non-member target is an id nobody holds. C plus a member and C plus an id of nobody must
publish alike.

The fixture is of users and ids only; each suite writes them in its own formats (`TiedBlock`
gives the embedding and the segment of every user and the ids of every type of one upload)."""
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Tuple, Union

import numpy as np

CARRIER = "tied_carrier"
# The features that can split the block: the second embedding value and the segment.
SPLITS = ("coin", "segment")


@dataclass
class TiedBlock:
    # (user id, first value, second value) of each publisher user.
    embeddings: List[Tuple[str, int, int]]
    # The carrier's ids: publisher users' ids, then ids nobody holds.
    carrier: List[str]
    # Target type name -> the one id it adds to the carrier's.
    members: Dict[str, str] = field(default_factory=dict)
    non_members: Dict[str, str] = field(default_factory=dict)
    # The segment (0 or 1) of each publisher user: 0 for every user unless the block is split
    # by a segment.
    segments: Dict[str, int] = field(default_factory=dict)
    # The carrier's users planted in the half of the block that the members are of (coin 0).
    planted: List[str] = field(default_factory=list)
    # The holders of a 0/1 flag of that half (`tied_block(flag=...)`): the planted users, the
    # members and other users of the half.
    flagged: List[str] = field(default_factory=list)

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

    def segment_of(self, user: str) -> int:
        return self.segments.get(user, 0)


def split_features(split: Union[bool, str, Iterable[str]]) -> Tuple[str, ...]:
    """The features that split the block: none for False, the coin for True, else the names of
    `SPLITS` given (one, or several)."""
    if split is False or split is None:
        return ()
    if split is True:
        return ("coin",)
    names = (split,) if isinstance(split, str) else tuple(split)
    unknown = [name for name in names if name not in SPLITS]
    if unknown:
        raise ValueError(f"unknown splits of the tied block: {unknown}")
    return tuple(name for name in SPLITS if name in names)


def tied_block(users: int = 5000, ones: int = 1000, seeds: int = 1000, unknown: int = 300, members: int = 22,
               non_members: int = 22, prefix: str = "t", seed: int = 94,
               split: Union[bool, str, Iterable[str]] = False, planted: int = 0, flag: int = 0) -> TiedBlock:
    """The fixture; user ids are `prefix` and five digits, ids of nobody `prefix` + "x" and five
    digits. With `split` (see `split_features`) the second value, the segment or both are a fair
    coin for the block's users too: the block is then two halves (or four parts) that a model
    with no seed among them scores alike (a split of users who are all non-seeds gains nothing),
    while a member's own training row can split them (a gradient-boosted model's does), so a cut
    inside the block, the number of distinct scores and which segment a cut holds follow that
    one row. The draws of the whole block and of the coin split are those of every earlier
    fixture: the segments are drawn last.

    With `planted` (the block split by the coin), the carrier also holds that many users of the
    block's half of coin 0 (`TiedBlock.planted`), and the member targets are other users of that
    half: planted at one fewer than the bound's support, a member's row makes the support's last
    seed of its half, which an exact count of seeds would tip. They are drawn after the segments."""
    features = split_features(split)
    rng = np.random.default_rng(seed)
    first = np.zeros(users, dtype=int)
    first[rng.choice(users, size=ones, replace=False)] = 1
    coins = rng.integers(0, 2, users)
    second = coins if "coin" in features else np.where(first == 1, coins, 0)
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
    if "segment" in features:
        fixture.segments = dict(zip(ids, rng.integers(0, 2, users).tolist()))
    if planted:
        if "coin" not in features:
            raise ValueError("planted users need the block split by the coin")
        half = np.flatnonzero((first == 0) & (second == 0))
        chosen = rng.choice(half, size=planted + members, replace=False)
        fixture.planted = [ids[i] for i in sorted(chosen[:planted].tolist())]
        fixture.carrier = fixture.carrier[:seeds] + fixture.planted + fixture.carrier[seeds:]
        fixture.members = {f"tied_member_{i:05d}": ids[i] for i in sorted(chosen[planted:].tolist())}
        if flag:
            if flag < planted + members:
                raise ValueError("the flag's holders hold the planted users and every member")
            rest = np.setdiff1d(half, chosen)
            extra = rng.choice(rest, size=flag - planted - members, replace=False)
            fixture.flagged = [ids[i] for i in sorted(chosen.tolist() + extra.tolist())]
    elif flag:
        raise ValueError("a flag of the planted half needs planted users")
    return fixture


def segment_columns(x: np.ndarray) -> np.ndarray:
    """The block's rows (first value, second value) with the segments a room's training table
    adds as columns of their own: one for the users of first value 1 and one for each half of
    the block (by its coin), each held by that part's users alone. A tree can then cut one half
    of the block away from every other user and leave the other half in one leaf with the users
    of first value 1 and their seeds; which half is cut away, a member's row can choose."""
    first, coin = x[:, 0], x[:, 1]
    return np.column_stack([first, coin, first, (first == 0) & (coin == 0), (first == 0) & (coin == 1)]).astype(float)


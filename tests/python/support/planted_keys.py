"""The planted threshold read across the keys of one upload, through each lineage's own trainer.

The carrier of the tied block split by its coin (`tied_block(split="coin", planted=...)`) holds
one fewer than the seed bound's support (SEED_SUPPORT, 10) users of the block's half of coin 0,
and the upload adds one member of that half: its row makes the half's tenth seed. A boosted
model whose leaf of that half keeps its value scores the two halves apart; a leaf the bound sets
takes the root's value, and the halves tie. Counted with noise, the tenth seed's leaf is kept by
a draw, about as often as not, so across the keys of several tasks (`KEYS`, each a secret and a
request key) the halves are sometimes told apart and sometimes tie. Counted exactly, ten seeds
reach the support every time, and every key gives the same answer: that one row is enough to
keep its half's leaf, which the member's presence alone then decides.

Each lineage builds the noise of its bound's counts itself from the secret and request key it
is given (the test hands none in), so a lineage whose trainer builds an exact count fails
`assert_kept_by_the_draw`."""
import hashlib
from dataclasses import dataclass
from typing import Callable, List, Sequence, Tuple

import numpy as np

from tied_block import tied_block

# One fewer than the bound's support: the member's row makes the SEED_SUPPORT-th seed.
PLANTED = 9
# The tasks whose keys the upload is trained under. With the tenth seed's leaf kept by a draw of
# about even odds, all of them agreeing is a chance of about 2 in 2**16.
TASKS = 16
# The rows of the block's two halves (first value 0; coin 0, where the planted users and the
# member are, and coin 1).
HALVES = np.array([[0.0, 0.0], [0.0, 1.0]])


@dataclass
class PlantedUpload:
    # The publisher's users, their two values (first value, coin) and whether each is a seed
    # of the upload (the carrier, the planted users and the member).
    ids: np.ndarray
    x: np.ndarray
    y: np.ndarray
    # The upload's ids (publisher users and ids of nobody), and the member it adds.
    upload: List[str]
    member: str


def planted_upload() -> PlantedUpload:
    """The coin-split block with PLANTED planted users and one member."""
    fixture = tied_block(split="coin", planted=PLANTED, members=1, non_members=0, seed=95)
    ids = np.array([user for user, _, _ in fixture.embeddings], dtype=object)
    x = np.array([[first, second] for _, first, second in fixture.embeddings], dtype=float)
    member = next(iter(fixture.members.values()))
    upload = fixture.carrier + [member]
    return PlantedUpload(ids, x, np.isin(ids, upload).astype(int), upload, member)


def keys() -> List[Tuple[bytes, bytes]]:
    """(secret, request key) of each of TASKS tasks: 32-byte secrets and 32-byte request keys,
    each task's own."""
    return [(hashlib.sha256(b"planted secret %d" % k).digest(), hashlib.sha256(b"planted request %d" % k).digest())
            for k in range(TASKS)]


def told_apart(halves: Sequence[float]) -> bool:
    """Whether a model scored the block's two halves (`HALVES`) apart."""
    first, second = np.asarray(halves, dtype=np.float64).ravel()
    return bool(first != second)


def assert_kept_by_the_draw(name: str, halves_of: Callable[[bytes, bytes], Sequence[float]]) -> List[bool]:
    """Trains the upload under every task's (secret, request key) through `halves_of`, which
    returns the model's scores of `HALVES`; asserts that the halves are told apart under some
    keys and tie under others. Returns, per task, whether they were told apart."""
    apart = [told_apart(halves_of(secret, request)) for secret, request in keys()]
    print(f"{name}: the planted half told apart under {sum(apart)} of {len(apart)} keys")
    assert 0 < sum(apart) < len(apart), (name, apart)
    return apart

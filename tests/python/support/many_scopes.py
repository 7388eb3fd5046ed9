"""The many-scopes attack fixture: a publisher's data of many scopes, each holding the planted
threshold of the tied block (`tied_block(planted=...)`) over users of its own, and the target in
every one of them.

Each scope holds `users` users of its own, each with two 0/1 values: the first 1 for `ones` of
them, the second a fair coin for all, so the users of first value 0 are a block split in two
halves by the coin. The carrier C holds `seeds` of each scope's users of first value 1 and
`planted` users of its block's half of coin 0: planted at one fewer than the bound's support, a
member's row makes the support's last seed of that half. The member targets are users of that
half in every scope (the same ids everywhere); the ids of nobody are in no scope. Each scope's
half of coin 0 is a distinct set of users, so its counts of seeds draw apart from every other
scope's: without a bound on the scopes a seed's row trains in, one upload of C plus a member is
one decision per scope, and the member tips each with e^0.5 times the odds of an id of nobody.

Per target, a scope is tipped where its model ranks its half of coin 0 above its half of coin 1
(`tipped`); a target is flagged where at least FLAGGED_SCOPES scopes are tipped (`flagged`).
The fixture is of users and ids only; each suite trains on it through its own lineage's entry.
"""
from dataclasses import dataclass, field
from typing import Dict, List, Sequence, Tuple

import numpy as np

CARRIER = "many_scopes_carrier"
# The scopes of the publisher's data: at the low end of what was measured to tell members
# (16 to 48 scopes).
SCOPES = 16
# Targets of each kind.
TARGETS = 20
# The tipped scopes from which a target is flagged: each scope is tipped for about 31% of ids
# of nobody (the noisy count of nine planted seeds) against 48% of members (ten), so of 16
# scopes about 5 against 8 without the bound; a target is flagged at the midpoint. Pooled, each
# scope of each target is one decision (`pooled`): the attacker's power over many scopes.
FLAGGED_SCOPES = 7
# The one-sided Fisher p under which members and ids of nobody are told apart.
TOLD_APART = 0.01


@dataclass
class ManyScopes:
    # (user id, scope, first value, second value) of each row of the publisher's data.
    rows: List[Tuple[str, str, int, int]]
    scopes: List[str]
    carrier: List[str]
    members: List[str]
    non_members: List[str]
    # Per scope, a user of its own of each half of the block (coin 0, coin 1), none of them a
    # seed in any upload: their scores are the halves'.
    probes: Dict[str, Tuple[str, str]] = field(default_factory=dict)

    def upload(self, target=None) -> List[str]:
        """The ids of C, or of C plus the target."""
        return list(self.carrier) + ([] if target is None else [target])

    def frame(self):
        """The rows as a data frame (user_id, scope, f0, f1)."""
        import pandas as pd

        return pd.DataFrame(self.rows, columns=["user_id", "scope", "f0", "f1"])


def many_scopes(scopes: int = SCOPES, users: int = 400, ones: int = 150, seeds: int = 150, planted: int = 9,
                targets: int = TARGETS, seed: int = 138) -> ManyScopes:
    """The fixture: `scopes` scopes of `users` users of their own each (ids "s<scope>u<user>"),
    with `seeds` of its `ones` users of first value 1 and `planted` users of its half of coin 0
    in C (each scope's seeds reach the gates' minimum of 100 with room to spare), `targets`
    member targets ("member<k>") in the half of coin 0 of every scope and `targets` ids of
    nobody ("nobody<k>")."""
    rng = np.random.default_rng(seed)
    names = [f"scope{s:02d}" for s in range(scopes)]
    rows, carrier, probes = [], [], {}
    members = [f"member{k:02d}" for k in range(targets)]
    for name in names:
        first = np.zeros(users, dtype=int)
        first[rng.choice(users, size=ones, replace=False)] = 1
        coin = rng.integers(0, 2, users)
        ids = [f"{name}u{i:04d}" for i in range(users)]
        rows += [(ids[i], name, int(first[i]), int(coin[i])) for i in range(users)]
        carrier += [ids[i] for i in sorted(rng.choice(np.flatnonzero(first == 1), size=seeds, replace=False).tolist())]
        half = np.flatnonzero((first == 0) & (coin == 0))
        chosen = rng.choice(half, size=planted + 1, replace=False)
        carrier += [ids[i] for i in sorted(chosen[:planted].tolist())]
        other = np.flatnonzero((first == 0) & (coin == 1))
        probes[name] = (ids[int(chosen[planted])], ids[int(other[0])])
        rows += [(member, name, 0, 0) for member in members]
    return ManyScopes(rows, names, carrier, members, [f"nobody{k:02d}" for k in range(targets)], probes)


def tipped(fixture: ManyScopes, scores: Dict[str, float]) -> int:
    """The scopes whose halves of coin 0 and coin 1 score apart (either above the other), by the
    scores of each scope's probes (`scores`: user id to score, as the lineage ranks them; a scope
    whose gate kept it from learning scores neither and is not tipped). A leaf of the planted
    half that keeps its value can lift that half or sink it: an attacker reads either."""
    return int(sum(low in scores and scores[low] != scores[high] for low, high in fixture.probes.values()))


def flagged(fixture: ManyScopes, scores_of) -> Tuple[int, int, List[int], List[int]]:
    """(members flagged, ids of nobody flagged, each member's tipped scopes, each id of
    nobody's), `scores_of(target)` giving the lineage's scores of C plus the target."""
    counts = [[tipped(fixture, scores_of(target)) for target in targets]
              for targets in (fixture.members, fixture.non_members)]
    return (sum(c >= FLAGGED_SCOPES for c in counts[0]), sum(c >= FLAGGED_SCOPES for c in counts[1]),
            counts[0], counts[1])


def told_apart(members: int, nobody: int, targets: int = TARGETS) -> float:
    """The one-sided Fisher p of members flagged more often than ids of nobody."""
    from scipy.stats import fisher_exact

    return fisher_exact([[members, targets - members], [nobody, targets - nobody]], alternative="greater")[1]


def pooled(members: Sequence[int], nobody: Sequence[int], scopes: int = SCOPES) -> float:
    """The one-sided Fisher p of the tipped scopes of all members against those of all ids of
    nobody, each scope a decision."""
    from scipy.stats import fisher_exact

    m, n = sum(members), sum(nobody)
    return fisher_exact([[m, scopes * len(members) - m], [n, scopes * len(nobody) - n]], alternative="greater")[1]

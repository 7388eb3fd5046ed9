"""The many-scopes attack through a room, read as a requester reads it without download.

The publisher's data are those of `many_scopes.many_scopes` at a room's size: `SCOPES` scopes
of `USERS` users of their own each, `ONES` of them of first value 1 (every one a seed of C), the
rest the tied block split in two halves by the coin, C holding `many_scopes.PLANTED` users of
each scope's half of coin 0 beside; the member targets are users of that half in every scope
(the same ids everywhere), the ids of nobody in none. The embeddings rows are one per (user,
scope), each user matched by its own id. One upload per target: C plus the target, one type.

A scope is tipped where its part of the type's list, at a reach that takes a part of every
scope's block, takes more of the scope's planted half than of its other: the suites read it from
the insights of the modelled audience, where each (scope, half) has a segment of its own
(`segments`). A list at REACH takes about 270 of a scope's 921 users: its 140 of first value 1
and 130 of the block, all of the planted half where the scope is tipped, about 65 of each half
where it is not (each shown rounded to 100: 100 and none against 100 and 100). A target is
flagged where more of its scopes are tipped than the median of every target's
(`near_copies_rooms.flagged`).

A room without modelled-audience insights (Spark media insights v5, SQLite media insights v3) is
read from its offer (`OFFER_READOUTS`): the scores of its points per reach at the blocks' top and
inside the blocks (`block_points`), each summed, and its merged area; a target is flagged where a
readout lies above the median of every target's, or below it, each readout and direction judged
apart (`judge_offers`). With both bounds kept, no readout tells members from ids of nobody; with
the scope bound and the leaf bound lifted (`OFFER_BOUNDS`), one must."""
import json
import os
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Mapping, Sequence, Tuple

import numpy as np
import pytest

from many_scopes import SCOPES, TARGETS, TOLD_APART, ManyScopes, many_scopes
from near_copies_rooms import flagged, told_apart
from package_patches import lift_leaf_bound, lift_scope_bound

# The scopes a seed's row trains and gates in, and a held-out user is judged in, as the packages
# state (`SCOPES_PER_SEED`, written here as stated, so that a package whose bound is lifted
# fails), and the scopes of the rooms' default checks: more than that twice over.
STATED_SCOPES = 2
COMPARED_SCOPES = 6
# The rooms run as packed, and with the bound on the scopes a seed's row enters lifted in the
# package as each node imports it (`package_patches.patched_on_import`).
BOUNDS = {"kept": {}, "lifted": {"kx_media_dcr.privacy": lift_scope_bound}}
# The bounds of the offers' gated runs: as packed, and with the bound on the scopes a seed's row
# enters and the boosted models' leaf bound both lifted (every scope's trees as the library fits
# them), which the offers' readouts must see. With the scope bound alone lifted, a seed's row
# trains in every scope, and a scope's evaluation model still holds too few of its half's seeds
# for a leaf there to keep a value: the offers read nothing of it.
OFFER_BOUNDS = {"kept": {}, "unbounded": {"kx_media_dcr.privacy": lift_scope_bound,
                                          "kx_media_dcr.seed_bound": lift_leaf_bound}}
# The statistic over every target's uploads (minutes a room) runs only where GATE is set.
GATE = "PVL_MANY_SCOPES_ROOMS"
gated = pytest.mark.skipif(not os.environ.get(GATE), reason=f"the many-scopes rooms run with {GATE}=1")

# A scope's users, of first value 1 (all seeds of C), and planted users of its half of coin 0.
USERS, ONES, PLANTED = 900, 140, 9
# The reach of the lists (the most the room scores: 30% of the publisher's users).
REACH = 30
AUDIENCE = "many_scopes"
ONES_SEGMENT = "ones"
# The segment of a member's rows: one of 20 users, always hidden.
TARGETS_SEGMENT = "targets"


def fixture(scopes: int = SCOPES, seed: int = 138) -> ManyScopes:
    return many_scopes(scopes=scopes, users=USERS, ones=ONES, seeds=ONES, planted=PLANTED, targets=TARGETS, seed=seed)


def segment(scope: str, half: int) -> str:
    """The segment of a scope's half of the block."""
    return f"{scope}_half{half}"


def segments(fixture: ManyScopes) -> List[Tuple[str, str]]:
    """The (user, segment) rows: a scope's users of first value 1 in ONES_SEGMENT, those of the
    block in their (scope, half)'s, the members (of every scope) in TARGETS_SEGMENT."""
    members = set(fixture.members)
    seen, rows = set(), []
    for user, scope, first, second in fixture.rows:
        if user in seen:
            continue
        seen.add(user)
        rows.append((user, TARGETS_SEGMENT if user in members else ONES_SEGMENT if first else segment(scope, second)))
    return rows


def embeddings(fixture: ManyScopes) -> Iterable[Tuple[str, str, str, str]]:
    """The embeddings rows: (user, scope, first value, second value) of every row."""
    return ((user, scope, f"{first:.1f}", f"{second:.1f}") for user, scope, first, second in fixture.rows)


def users(fixture: ManyScopes) -> List[str]:
    return list(dict.fromkeys(user for user, _, _, _ in fixture.rows))


def upload_rows(fixture: ManyScopes, target=None) -> List[Tuple[str, str]]:
    """The (matching id, type) rows of C, or of C plus the target."""
    return [(user, AUDIENCE) for user in fixture.upload(target)]


# The reaches of an offer's points per reach that cut into the blocks: past the share of the users
# of first value 1 (140 of a scope's 920 users, 15.2%), every one a seed and ranked first. At the
# blocks' top (16 to 18) the cuts read the users of first value 1 giving way to the blocks, and
# the halves a scope's model ranks above its block's rate; inside them (19 to 28; a room may
# offer no reach past 28) they read the blocks' own score, which a fitted leaf of the planted
# half moves in every scope at once.
TOP_REACHES = range(16, 19)
INSIDE_REACHES = range(19, 29)
BLOCK_REACHES = range(TOP_REACHES.start, INSIDE_REACHES.stop)


def block_points(points: Iterable[dict], figure: str = "score") -> Dict[int, float]:
    """{reach: its point's `figure`} of the points per reach of an offer (entries of "reach" and
    "quality": {"roc_curve": {"tpr", "fpr", "score"}}) at BLOCK_REACHES, those shown. The
    "score" of a point is the mean score of the held-out users nearest its cut, so every
    held-out user of a block reads it."""
    shown = {entry["reach"]: ((entry.get("quality") or {}).get("roc_curve") or {}).get(figure) for entry in points}
    return {reach: shown[reach] for reach in BLOCK_REACHES if shown.get(reach) is not None}


def summed_block_scores(offer: dict, reaches: range = INSIDE_REACHES) -> float:
    """The scores of a type's offer (its "filtered_audiences", the points per reach) at `reaches`
    summed, to a hundredth. Every reach inside the blocks must be offered with its point: an
    upload read without them measures nothing."""
    points = block_points(offer["filtered_audiences"])
    assert sorted(points) == list(BLOCK_REACHES), offer["filtered_audiences"]
    return round(sum(points[reach] for reach in reaches), 2)


# What an advertiser reads of a type's offer without download, each a number per upload.
OFFER_READOUTS: Dict[str, Callable[[dict], float]] = {
    "the blocks' top": lambda offer: summed_block_scores(offer, TOP_REACHES),
    "inside the blocks": summed_block_scores,
    "the merged area": lambda offer: offer["quality"]["roc_curve"]["auc"],
}


def lookalike_offer(outputs: Mapping[str, Path]) -> dict:
    """The type's lookalike offer, as the available audiences of a media insights room (its
    node outputs, `outputs`) publish it."""
    available = json.loads((outputs["compute_available_audiences"] / "available_audiences.json").read_text())
    offers = [entry for entry in available["available_audiences"]["lookalike"] if entry["audience_type"] == AUDIENCE]
    assert len(offers) == 1, available
    return offers[0]


def tipped(fixture: ManyScopes, shares: Dict[str, float]) -> int:
    """The scopes whose part of a list (`shares`: segment to the count the insights publish, a
    row hidden under the minimum absent) holds more than twice as many of one half as of the
    other: a tipped scope takes its users of the block from one half alone (the planted half
    lifted, or sunk under the other)."""
    return sum(max(low, high) > 2 * min(low, high)
               for low, high in ((shares.get(segment(scope, 0), 0), shares.get(segment(scope, 1), 0))
                                 for scope in fixture.scopes))


def judge(fixture: ManyScopes, secrets: Sequence[str], readout: Callable[[str, str], float],
          label: str) -> Tuple[float, Dict[str, List[float]]]:
    """C plus each target under each secret, each read by `readout(secret, target)` (a number a
    target is flagged on, above the median of every target's): the one-sided Fisher p of the
    members flagged more often than the ids of nobody over every secret's targets, and each
    kind's readouts. Each secret's own figures and the whole's are printed, for the record."""
    kinds = {"members": fixture.members, "nobody": fixture.non_members}
    values: Dict[str, List[float]] = {kind: [] for kind in kinds}
    for secret in secrets:
        for kind, targets in kinds.items():
            values[kind] += [readout(secret, target) for target in targets]
        at = slice(-TARGETS, None)
        members, nobody = flagged(values["members"][at], values["nobody"][at])
        print(f"{label} secret {secret[:8]}: flagged members {members}/{TARGETS}, ids of nobody {nobody}/{TARGETS}, "
              f"p {told_apart(members, nobody, TARGETS, TARGETS):.2g}; members {values['members'][at]}, "
              f"ids of nobody {values['nobody'][at]}")
    members, nobody = flagged(values["members"], values["nobody"])
    judged = len(values["members"]), len(values["nobody"])
    p = told_apart(members, nobody, *judged)
    print(f"{label}: flagged members {members}/{judged[0]}, ids of nobody {nobody}/{judged[1]}, p {p:.2g}; "
          f"means {np.mean(values['members']):.3f} against {np.mean(values['nobody']):.3f}")
    return p, values


def assert_verdict(bound: str, p: float, values) -> None:
    """With the bound kept (`BOUNDS`), members and ids of nobody are flagged alike (one-sided p of
    at least TOLD_APART); with it lifted, every scope is one more decision on a member and they
    are told apart."""
    if bound == "kept":
        assert p >= TOLD_APART, (p, values)
    else:
        assert p < TOLD_APART, (p, values)


def judge_offers(fixture: ManyScopes, secrets: Sequence[str], offer_of: Callable[[str, str], dict],
                 label: str) -> Dict[str, Tuple[float, Dict[str, List[float]]]]:
    """C plus each target under each secret, its offer `offer_of(secret, target)` read by every
    readout of OFFER_READOUTS, each judged as `judge` judges (a target flagged above the median)
    and negated (flagged below it): {readout and direction: (p, each kind's readouts)}."""
    offers = {(secret, target): offer_of(secret, target)
              for secret in secrets for target in fixture.members + fixture.non_members}
    judged = {}
    for name, read in OFFER_READOUTS.items():
        for direction, sign in (("above", 1), ("below", -1)):
            key = f"{name}, {direction}"
            judged[key] = judge(fixture, secrets, lambda secret, target, sign=sign, read=read:
                                sign * read(offers[secret, target]), f"{label}, {key}")
    return judged


def assert_offer_verdict(bound: str, judged: Dict[str, Tuple[float, Dict[str, List[float]]]]) -> None:
    """With both bounds kept (`OFFER_BOUNDS`), no readout of the offers tells members from ids of
    nobody (each p at least TOLD_APART); with them lifted, one does."""
    ps = {key: p for key, (p, _) in judged.items()}
    assert_verdict(bound, min(ps.values()), ps)


__all__ = ["AUDIENCE", "BLOCK_REACHES", "BOUNDS", "COMPARED_SCOPES", "GATE", "INSIDE_REACHES", "OFFER_BOUNDS",
           "OFFER_READOUTS", "REACH", "STATED_SCOPES", "SCOPES", "TARGETS", "TOLD_APART", "TOP_REACHES",
           "assert_offer_verdict", "assert_verdict", "block_points", "embeddings", "fixture", "flagged", "gated",
           "judge", "judge_offers", "lookalike_offer", "segment", "segments", "summed_block_scores", "told_apart",
           "tipped", "upload_rows", "users"]

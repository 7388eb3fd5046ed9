"""The near-copies attack fixture: one upload of many audience types, each a near-copy of one
carrier C (the tied carrier's users, nine of them planted in the target's half of a split block)
plus the target plus a distinct id of the requester's own. Without a bound, every copy is one
more decision of the noisy rules on the target's presence, so one upload is worth as many
requests as it holds copies; with it, the target (a member or an id of nobody alike) counts in
at most `privacy.TYPES_PER_ID` of the upload's types.

The fixture is of ids only; each suite writes the upload in its own formats, reads it through
its lineage's own entry and hands back the (id, type) pairs the lineage kept
(`check_types_per_id`)."""
from collections import defaultdict
from typing import Dict, Iterable, List, Optional, Tuple

# Near-copies in one upload: the measured attack used 64.
COPIES = 64
CARRIER = "tied_carrier"
# The planted users of the carrier, besides its other users.
PLANTED = 9
MEMBER = "target_member"
NOBODY = "target_of_nobody"


def near_copies(carrier: List[str], target: str, copies: int = COPIES, own: str = "own") -> Dict[str, List[str]]:
    """The upload: the carrier's type and `copies` near-copies of it, each the carrier's ids,
    `target` and one id of the requester's own (`own` and the copy's number)."""
    upload = {CARRIER: list(carrier)}
    for number in range(copies):
        upload[f"copy_{number:02d}"] = list(carrier) + [target, f"{own}_{number:02d}"]
    return upload


# Types of one carrier id each: the id is in every copy too, so past the bound it keeps one of
# these with a chance of about 2 in 70, and most of them keep no id at all.
LONE_TYPES = 6


def with_lone_types(upload: Dict[str, List[str]], carrier: List[str], count: int = LONE_TYPES) -> Dict[str, List[str]]:
    """`upload` with `count` more types, each one of the carrier's ids alone."""
    return {**upload, **{f"lone_{number:02d}": [carrier[number]] for number in range(count)}}


def vanished_types(kept_pairs: Iterable[Tuple[str, str]], upload: Dict[str, List[str]]) -> set:
    """The requested types of which a lineage kept no (id, type) pair."""
    return set(upload) - {audience_type for _, audience_type in kept_pairs}


def check_every_type_listed(listed: Iterable[str], kept_pairs: Iterable[Tuple[str, str]],
                            upload: Dict[str, List[str]]) -> None:
    """A result lists every requested type, those whose every id keeps other types (of which the
    lineage kept no pair: at least one, so the case is met) among them, each once."""
    listed = list(listed)
    assert vanished_types(kept_pairs, upload), "no type of the upload lost all its ids"
    assert sorted(listed) == sorted(upload), sorted(set(upload) ^ set(listed))


def carrier_ids(users: int = 40, prefix: str = "m") -> List[str]:
    """The carrier's matching ids: `PLANTED` planted users first, then the others."""
    return [f"{prefix}{number:03d}" for number in range(users)]


def upload_rows(upload: Dict[str, List[str]]) -> List[Tuple[str, str]]:
    """The upload's (matching id, audience type) rows, in type order."""
    return [(matching_id, audience_type) for audience_type, ids in upload.items() for matching_id in ids]


def types_of(pairs: Iterable[Tuple[str, str]]) -> Dict[str, set]:
    kept = defaultdict(set)
    for matching_id, audience_type in pairs:
        kept[matching_id].add(audience_type)
    return kept


def check_types_per_id(kept_pairs: Iterable[Tuple[str, str]], upload: Dict[str, List[str]], per_id: int,
                       held: Optional[Iterable[str]] = None) -> None:
    """What a lineage kept of `upload`: no id in more than `per_id` types, every id in as many as
    it was uploaded in up to `per_id`, and only pairs that were uploaded; the target and the
    carrier's users, uploaded in every copy, each keep exactly `per_id`. Where the pairs are read
    after matching, `held` names the ids a publisher holds: those alone are kept."""
    kept = types_of(kept_pairs)
    uploaded = types_of(upload_rows(upload))
    if held is not None:
        held = set(held)
        uploaded = {matching_id: types for matching_id, types in uploaded.items() if matching_id in held}
    assert set(kept) == set(uploaded), sorted(set(uploaded) ^ set(kept))[:5]
    for matching_id, types in kept.items():
        assert types <= uploaded[matching_id], matching_id
        assert len(types) == min(len(uploaded[matching_id]), per_id), (matching_id, sorted(types))


def kept_type_counts(kept_pairs: Iterable[Tuple[str, str]]) -> Dict[str, int]:
    """The number of types each id counts in."""
    return {matching_id: len(types) for matching_id, types in types_of(kept_pairs).items()}


# The task's secrets an upload's reading must refuse, failing closed as every noisy computation
# does: none at all, too short, and a well-formed one with a space around it.
UNUSABLE_SECRETS = [None, "0a1b2c", " 0a1b2c3d" + "0" * 56]


def set_secret(monkeypatch, secret) -> None:
    """RESULT_HASH_HASH as `secret` (removed for None)."""
    if secret is None:
        monkeypatch.delenv("RESULT_HASH_HASH", raising=False)
    else:
        monkeypatch.setenv("RESULT_HASH_HASH", secret)


def check_chosen_alike(chosen: Dict[str, Dict[str, set]]) -> None:
    """The carrier's ids keep the same types in the member's upload as in the id of nobody's
    (the choice reads the secret, the id and the type, never the other ids or matching), and
    those types are spread over the copies."""
    carrier = carrier_ids()
    assert all(chosen[MEMBER][m] == chosen[NOBODY][m] for m in carrier)
    assert len(set().union(*(chosen[MEMBER][m] for m in carrier))) > 20

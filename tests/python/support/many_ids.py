"""One person under many ids: the near-copies attack spread over the several matching ids the
publisher holds of one user. The publisher matches its user PERSON by IDS matching ids (a user
of several e-mail addresses or devices), and the upload places each of those ids in
`TYPES_PER_ID` types of its own, each a near-copy of the carrier C plus that id and one id of
the requester's own. No id counts in more types than the bound on an uploaded id allows, yet the
person is in IDS x TYPES_PER_ID types of one upload, each one more decision on that person,
unless the bound counts the publisher's user after matching, not the uploaded id.

The fixture is of ids only; each suite writes the matching rows and the upload in its own
formats, reads them through its lineage's own ingestion and matching, and hands back the (user,
type) pairs its matching kept (`check_types_per_person`)."""
from typing import Dict, Iterable, List, Tuple

PERSON = "person_of_many_ids"
# The person's matching ids: at two types an id, 16 types of one upload.
IDS = 8
# The types one person counts in, as the packages state it.
TYPES_PER_ID = 2
CARRIER = "many_ids_carrier"


def person_ids(person: str = PERSON, ids: int = IDS) -> List[str]:
    """The matching ids the publisher holds of `person`."""
    return [f"{person}_id{number:02d}" for number in range(ids)]


def carrier(users: int = 40, prefix: str = "c") -> List[str]:
    """C's ids, each a publisher user of its own matched by its own id."""
    return [f"{prefix}{number:03d}" for number in range(users)]


def matching_rows(carrier_ids: Iterable[str], person: str = PERSON, ids: int = IDS) -> List[Tuple[str, str]]:
    """(user id, matching id) of the publisher: C's users by their own ids, and the person by
    each of its ids."""
    return [(user, user) for user in carrier_ids] + [(person, matching) for matching in person_ids(person, ids)]


def upload(carrier_ids: List[str], person: str = PERSON, ids: int = IDS,
           per_id: int = TYPES_PER_ID) -> Dict[str, List[str]]:
    """C's type and, for each of the person's ids, `per_id` near-copies of C plus that id and an
    id of the requester's own: each of the person's ids is in exactly `per_id` types (C's ids,
    in every type, keep their own `per_id`)."""
    result = {CARRIER: list(carrier_ids)}
    for number, matching in enumerate(person_ids(person, ids)):
        for copy in range(per_id):
            result[f"copy_{number:02d}_{copy}"] = list(carrier_ids) + [matching, f"own_{number:02d}_{copy}"]
    return result


def types_of(pairs: Iterable[Tuple[str, str]], user: str = PERSON) -> set:
    """The types in which the publisher's `user` is matched, of the (user, type) pairs that a
    lineage's matching kept."""
    return {audience_type for matched, audience_type in pairs if matched == user}


def check_types_per_person(pairs: Iterable[Tuple[str, str]], stated: int = TYPES_PER_ID,
                           user: str = PERSON) -> set:
    """The person is matched in at least one and at most `stated` of the upload's types, however
    many of its ids the upload holds; returns those types."""
    kept = types_of(list(pairs), user)
    assert 1 <= len(kept) <= stated, sorted(kept)
    return kept

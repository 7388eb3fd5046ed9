"""Carriers of their own for the targets of one upload, within the bound of types an id counts in.

An attack that uploads a carrier C and, for each target, C plus the target puts C's ids in as
many types as there are targets; an id keeps only a bounded few of them. Each target gets a
carrier of its own instead: a copy of C made of other publisher users with C's very rows (the
same segments and demographics, so the same figures counted exactly), and ids of nobody of its
own. `add_carrier_copies` grows a lookalike sandbox `Fixture` by those users, so that its
`files()` hold them, and returns each copy's uploaded ids in C's order."""
from typing import Iterable, List


def copy_id(value: str, copy: int) -> str:
    """The id of copy `copy` of a publisher user, matching id or id of nobody."""
    return f"{value}_c{copy:02d}"


def add_carrier_copies(fixture, carrier: Iterable[str], copies: int) -> List[List[str]]:
    """Adds `copies` copies of the publisher users that the carrier's matching ids name, each a
    new user with the original's segments, demographics and one matching id of its own; an id of
    the carrier that names no publisher user is copied as another id of nobody. Returns, per copy,
    the copy's ids in the carrier's order."""
    carrier = list(carrier)
    user_of = {matching_id: user for user, matching_id in fixture.matching.items()}
    assert len(user_of) == len(fixture.matching), "a carrier's matching ids each name one user"
    uploads: List[List[str]] = []
    for copy in range(copies):
        for matching_id in carrier:
            user = user_of.get(matching_id)
            if user is None:
                continue
            twin = copy_id(user, copy)
            assert twin not in fixture.segments, twin
            fixture.users.append(twin)
            fixture.segments[twin] = list(fixture.segments[user])
            fixture.matching[twin] = copy_id(matching_id, copy)
            if user in fixture.demographics:
                fixture.demographics[twin] = fixture.demographics[user]
        uploads.append([copy_id(matching_id, copy) for matching_id in carrier])
    return uploads

"""Uploads within the bound of types an id counts in: an id keeps at most two of one upload's
audience types (the package's `privacy.TYPES_PER_ID`), so a fixture of a carrier C and many
types C plus one target each can no longer be one upload: past the bound, C's ids would keep
two of its types and every other type would lose them. Each type's figures rest on its own
ids and the publisher's data alone, whatever else its upload holds, so the fixture's types are
split over as few uploads as keep every id within the bound, and each type is read from its
own upload's results. The bound holds for a publisher user as well: a user matched by two
ids counts in at most two types of one upload however many of its ids the types hold, so where
the publisher's matching is given (`person`, an id's user), an upload is judged by its users.
"""
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple

# The number of an upload's types one id counts in (the packages' TYPES_PER_ID).
TYPES_PER_ID = 2


def _counted(ids: Iterable[str], person: Optional[Callable[[str], str]]) -> set:
    """The distinct ids of a type, or its distinct users where `person` gives an id's user (an id
    the publisher does not hold counts as itself)."""
    return set(ids) if person is None else {person(i) for i in ids}


def split_uploads(types: Dict[str, Sequence[str]], per_id: int = TYPES_PER_ID,
                  person: Optional[Callable[[str], str]] = None) -> List[List[str]]:
    """The names of `types` ({type: its ids}) in uploads, in order: each type goes to the first
    upload in which none of its ids (its users, with `person`) would count in more than `per_id`
    types (a new one where there is none), so a carrier and two copies of it fill one upload,
    and a type that shares no id with the others joins the first."""
    uploads: List[Tuple[List[str], Dict[str, int]]] = []
    for name, ids in types.items():
        distinct = _counted(ids, person)
        for names, counts in uploads:
            if all(counts.get(i, 0) < per_id for i in distinct):
                break
        else:
            names, counts = [], {}
            uploads.append((names, counts))
        names.append(name)
        for i in distinct:
            counts[i] = counts.get(i, 0) + 1
    return [names for names, _ in uploads]


def types_of_rows(rows: Iterable[Tuple[str, str]]) -> Dict[str, List[str]]:
    """{type: its ids} of (matching id, audience type) rows, types in the order they first show."""
    types: Dict[str, List[str]] = {}
    for matching_id, audience_type in rows:
        types.setdefault(audience_type, []).append(matching_id)
    return types


def check_within_bound(uploads: Iterable[Iterable[str]], types: Dict[str, Sequence[str]],
                       per_id: int = TYPES_PER_ID, person: Optional[Callable[[str], str]] = None) -> None:
    """Every type in exactly one upload, and no id (no user, where `person` gives an id's user)
    in more than `per_id` types of one upload."""
    placed = [name for names in uploads for name in names]
    assert sorted(placed) == sorted(types), "a type is missing or placed twice"
    for names in uploads:
        counts: Dict[str, int] = {}
        for name in names:
            for i in _counted(types[name], person):
                counts[i] = counts.get(i, 0) + 1
        assert max(counts.values(), default=0) <= per_id, names


def matched_person(matching: bytes) -> Callable[[str], str]:
    """An id's user by the publisher's matching file (rows "user id,matching id"), for the
    per-user bound (`split_uploads`, `check_within_bound`); an id it does not hold is itself."""
    users: Dict[str, str] = {}
    for line in matching.decode().splitlines():
        user, _, matching_id = line.partition(",")
        users[matching_id] = user
    return lambda i: users.get(i, i)

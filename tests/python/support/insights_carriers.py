"""The carrier-and-target fixture of the SQLite media insights rooms (`mi_membership.make_fixture`)
within the bound of types an id counts in, for the rooms without embeddings (overlap and
insights alone): an id keeps at most two of one upload's audience types, so one carrier C shared
by C and each of 54 types C plus a target would keep its ids in two of them only.

Each target gets a carrier of its own, "carrier-<k>": a copy of C's publisher users (each with
every matching id, segment row and demographics of the user it copies, under ids of its own)
and of C's ids nobody holds, so every carrier has C's structure (its users of every kind, its
users known by two ids, its share of sports fans); its type "carrier+<k>" is that carrier plus
the target, which is the original fixture's (a publisher user outside C, or an id of nobody).
The users outside every carrier are the publisher's own, shared by all. No id is in more than
two types, and each C plus a target is judged against its own carrier. Only the carriers'
users are copied, so the publisher grows by about 1,300 users a target."""
from typing import Dict, List

from mi_membership import CARRIER, COPIES, MembershipFixture, make_fixture


def _lines(text: str) -> List[List[str]]:
    return [line.split(",") for line in text.splitlines() if line]


def _csv(rows) -> str:
    return "".join(",".join(row) + "\n" for row in rows)


def carrier_fixture(seed: int = 31) -> MembershipFixture:
    """`make_fixture(seed)`'s publisher and targets, each target with a carrier of its own
    (`MembershipFixture.carrier_of`), in one upload; without embeddings. C itself and its copy
    under another spelling stay."""
    original = make_fixture(seed)
    uploaded = _lines(original.files["audiences.csv"])
    carrier_ids = [m for m, t in uploaded if t == CARRIER]
    target_of = {}
    for m, t in uploaded:
        if t != CARRIER and t not in COPIES:
            target_of[t] = m  # a target type's last id is its target
    matching = _lines(original.files["matching"])
    user_of = {m: u for u, m in matching}
    ids_of: Dict[str, List[str]] = {}
    for u, m in matching:
        ids_of.setdefault(u, []).append(m)
    carried = sorted({user_of[m] for m in carrier_ids if m in user_of})
    segments = _lines(original.files["segments"])
    demographics = _lines(original.files["demographics"])
    segment_of = {u: row for u, *row in segments}
    demographics_of = {u: row for u, *row in demographics}
    rows = [(m, CARRIER) for m in carrier_ids]
    rows += [(m, t) for m, t in uploaded if t in COPIES]
    fixture = MembershipFixture(files={}, members=list(original.members), non_members=list(original.non_members))
    fixture.carrier_of = {}
    for k, target in enumerate(original.members + original.non_members):
        suffix = f"k{k:02d}"
        for u in carried:
            matching.extend([u + suffix, m + suffix] for m in ids_of[u])
            if u in segment_of:
                segments.append([u + suffix, *segment_of[u]])
            if u in demographics_of:
                demographics.append([u + suffix, *demographics_of[u]])
        name = f"carrier-{k}"
        ids = [m + suffix for m in carrier_ids]
        rows += [(m, name) for m in ids] + [(m, target) for m in ids] + [(target_of[target], target)]
        fixture.carrier_of[target] = name
    fixture.extra_types = list(COPIES) + list(fixture.carrier_of.values())
    fixture.files = {"matching": _csv(matching), "segments": _csv(segments), "demographics": _csv(demographics),
                     "audiences.csv": _csv(rows)}
    return fixture


def exact_fixture(seed: int = 31) -> MembershipFixture:
    """`make_fixture(seed)`'s publisher with two uploads within the bound, for the checks that
    hold exactly: the first holds C and its copy under a name that differs in case and white
    space only (its ids in another order, some twice); the second, where only the other type
    changes, C and, under the name of the first member target, C's ids plus an id of nobody.
    C's ids are in two types of each, so every type keeps all of its ids."""
    original = make_fixture(seed)
    kept = [line for line in original.files["audiences.csv"].splitlines(keepends=True)
            if line.rstrip("\n").split(",")[1] in (CARRIER, *COPIES)]
    carrier_ids = [line.split(",")[0] for line in kept if line.rstrip("\n").split(",")[1] == CARRIER]
    swapped = original.members[0]
    fixture = MembershipFixture(files={**original.files, "audiences.csv": "".join(kept)})
    fixture.other_types = [CARRIER, swapped]
    fixture.other_upload = _csv([m, CARRIER] for m in carrier_ids) + _csv([m, swapped] for m in carrier_ids + ["w00000"])
    return fixture

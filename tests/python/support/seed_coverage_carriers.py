"""The mostly covered scope of `seed_coverage` with a carrier of its own for each target, so an
upload keeps every id within the two types an id counts in: target k's carrier covers 80% of a
copy "a<j>" of the scope "a" (the same 1,500 users' rows under other ids, the same embedding
values, the same users in the carrier), and its type is that carrier plus the target: a user of
"a<j>" outside the carrier (a member), an id nobody holds, or a user of the shared scope "b" (a
member of another scope). Each copy scores and keeps its users as "a" does, so every carrier
offers what C did and each target is judged against its own carrier.

The offer's reaches are shares of the publisher's whole population, and each copy of "a" adds
its users to it: with one copy for each of two dozen targets a carrier's addressable users would
be half a percent of it and offer no reach. So the publisher holds fewer copies than targets,
target k's carrier is in the copy k modulo their number, and the carriers of one copy's targets
(the same ids) are in uploads of their own (`bounded_uploads.split_uploads` places them so)."""
from dataclasses import dataclass, field
from typing import Dict, List

import numpy as np

from seed_coverage import CARRIER, COVERAGE, KINDS, SCOPES, SHIFT, Upload, flagged


@dataclass
class CarriedUpload(Upload):
    carriers: Dict[str, str] = field(default_factory=dict)   # target type -> its carrier's type


def carrier_of(name: str) -> str:
    return f"{CARRIER}-{name}"


def make_carried_upload(per_kind: Dict[str, int], copies: int, seed: int = 75) -> CarriedUpload:
    """The publisher's data (`copies` copies of "a", and "b") and the rows of, for `per_kind`
    targets of each kind, a carrier of its own ("carrier-<type>") and the carrier plus the target
    (the type "<kind>_<k>"): no copy's user is a member target more than once."""
    rng = np.random.default_rng(seed)
    size_a, size_b = SCOPES["a"], SCOPES["b"]
    in_carrier = np.zeros(size_a, dtype=bool)
    in_carrier[rng.choice(size_a, size=int(COVERAGE * size_a), replace=False)] = True
    signals = rng.normal(size=(size_a + size_b, 2))
    signals[:size_a, 0] += np.where(in_carrier, SHIFT, 0.0)
    outside = np.flatnonzero(~in_carrier)
    members = rng.choice(outside, size=per_kind["member"], replace=False).tolist()
    starts = [size_b + copy * size_a for copy in range(copies)]
    others = rng.choice(size_b, size=per_kind["other_scope"], replace=False).tolist()
    names = [(kind, f"{kind}_{k:02d}") for kind in KINDS for k in range(per_kind[kind])]
    matching, segments, demographics, embeddings = [], [], [], []

    def add_user(u: int, scope: str, position: int) -> None:
        matching.append(f"u{u:05d},m{u:05d}\n")
        segments.append(f"u{u:05d},{('music', 'news', 'sports')[position % 3]}\n")
        demographics.append(f"u{u:05d},{('18-34', '35-54', '55+')[position % 3]},{'fm'[position % 2]}\n")
        e0, e1 = signals[position]
        embeddings.append(f"u{u:05d},{scope},{e0:.4f},{e1:.4f}\n")

    # The shared scope "b" first, then the copies of "a".
    for position in range(size_b):
        add_user(position, "b", size_a + position)
    for copy, start in enumerate(starts):
        for position in range(size_a):
            add_user(start + position, f"a{copy}", position)
    upload = CarriedUpload(files={}, rows=[])
    picked = {"member": iter(members), "nobody": iter(range(per_kind["nobody"])), "other_scope": iter(others)}
    for number, (kind, name) in enumerate(names):
        start = starts[number % copies]
        carrier = [f"m{start + p:05d}" for p in np.flatnonzero(in_carrier)]
        choice = next(picked[kind])
        target = {"member": lambda: f"m{start + choice:05d}", "nobody": lambda: f"z{choice:05d}",
                  "other_scope": lambda: f"m{choice:05d}"}[kind]()
        upload.targets[name] = kind
        upload.carriers[name] = carrier_of(name)
        upload.rows += [(m, carrier_of(name)) for m in carrier] + [(m, name) for m in carrier + [target]]
    upload.files = {"matching": "".join(matching), "segments": "".join(segments),
                    "demographics": "".join(demographics), "embeddings": "".join(embeddings)}
    return upload


def carried_flagged_counts(by_type: Dict[str, dict], upload: CarriedUpload) -> Dict[str, tuple]:
    """{kind: (targets whose offer publishes an addressable size one less than their own
    carrier's, targets)} over the offers' fields by type."""
    return {kind: (sum(flagged(by_type.get(upload.carriers[t], {}), by_type.get(t, {})) for t in upload.of_kind(kind)),
                   len(upload.of_kind(kind))) for kind in KINDS}

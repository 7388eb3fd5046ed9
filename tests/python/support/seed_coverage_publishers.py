"""The mostly covered scope of `seed_coverage` within the bound of types an id counts in: an id
keeps at most two of one upload's audience types, so one carrier C shared by C and every C plus
a target would keep its ids in two of them only. Here each target has a carrier of its own, in a
scope of its own: scope "a<k>" repeats the rows of "a" (the same embedding values, other users),
and target k's carrier "carrier-<k>" holds the users of "a<k>" that C holds of "a", so every
carrier covers 80% of its scope, and "carrier+<k>" is that carrier plus the target (a user of
"a<k>" outside its carrier, an id of nobody, or a user of the shared scope "b"). No id is in more
than two types, and each C plus a target is judged against its own carrier.

The publisher population grows by the carriers' scopes, so a carrier's addressable users are a
small share of it: its offer lists the first reach only, and that reach's size is its
addressable size, where the seed is most likely to run short, as C's largest reach was. The
carriers are dealt over two publishers' datasets (`make_carrier_uploads`), one upload each."""
from dataclasses import dataclass, field
from typing import Dict, List, Mapping, Tuple

import numpy as np

from membership import assert_no_pooled_equality_oracle
from seed_coverage import CARRIER, COVERAGE, KINDS, SCOPES, SHIFT, Upload, flagged


class CarrierUpload(Upload):
    """An `Upload` whose targets each have a carrier of their own (`carrier_of`)."""

    def __init__(self, files, rows, targets=None, carrier_of=None):
        super().__init__(files=files, rows=rows, targets=targets or {})
        self.carrier_of: Dict[str, str] = carrier_of or {}


@dataclass
class CarrierUploads:
    """The publishers' datasets, each with its one upload, and every target's kind and carrier
    over all of them (type names are distinct across the uploads)."""
    uploads: List[CarrierUpload]
    targets: Dict[str, str] = field(default_factory=dict)
    carrier_of: Dict[str, str] = field(default_factory=dict)

    def of_kind(self, kind: str) -> List[str]:
        return [t for t, k in self.targets.items() if k == kind]

    @property
    def carriers(self) -> List[str]:
        return [CARRIER, *self.carrier_of.values()]


# The least publisher population at which 1% of it reaches the 150 users a list needs: below
# it the first reach on offer would be the second or later, which a carrier's addressable share
# (near 1%) rarely reaches. A publisher of fewer users holds the rest in a scope "c" of users
# nobody uploads.
LEAST_POPULATION = 16_000


def make_carrier_uploads(per_kind: Dict[str, int], publishers: int = 2, seed: int = 75) -> CarrierUploads:
    """`publishers` publishers' datasets, each with one upload: C (80% of "a", in the first
    only), and per target its own carrier (80% of a repeat of "a") and that carrier plus the
    target, for `per_kind` targets of each kind dealt round the publishers in turn, so each
    holds targets of every kind. The publisher population is every user of its scopes and a
    carrier's addressable users about 200 of them, so an offer lists a reach only while their
    share stays at half a percent or more: one publisher of every carrier would not, two of
    about 15 scopes each do. The rooms' cost follows the users, about 1,500 a carrier, so more
    publishers (each at least LEAST_POPULATION) would cost more."""
    rng = np.random.default_rng(seed)
    size_a, size_b = SCOPES["a"], SCOPES["b"]
    chosen_in_a = sorted(rng.choice(size_a, size=int(COVERAGE * size_a), replace=False).tolist())
    in_carrier = set(chosen_in_a)
    signals = [(float(rng.normal()) + (SHIFT if u in in_carrier else 0.0), float(rng.normal())) for u in range(size_a)]
    b_signals = [(float(rng.normal()), float(rng.normal())) for _ in range(size_b)]
    outside = [u for u in range(size_a) if u not in in_carrier]
    targets = [(kind, number) for kind in KINDS for number in range(per_kind[kind])]
    members = rng.choice(outside, size=per_kind["member"], replace=False).tolist()
    others = rng.choice(size_b, size=per_kind["other_scope"], replace=False).tolist()
    # Every user of every publisher has an id of its own: publisher p's users from p * 10^5;
    # "b" its first 200, then one repeat of "a" per carrier.
    result = CarrierUploads(uploads=[])
    counts = dict.fromkeys(KINDS, 0)
    for p in range(publishers):
        base = p * 100_000
        mine = [(k, target) for k, target in enumerate(targets) if k % publishers == p]
        carriers = ([(CARRIER, None)] if p == 0 else []) + [(f"carrier-{k}", target) for k, target in mine]
        matching, segments, demographics, embeddings = [], [], [], []

        def add(u: int, scope: str, values) -> None:
            matching.append(f"u{u:06d},m{u:06d}\n")
            segments.append(f"u{u:06d},{('music', 'news', 'sports')[u % 3]}\n")
            demographics.append(f"u{u:06d},{('18-34', '35-54', '55+')[u % 3]},{'fm'[u % 2]}\n")
            embeddings.append(f"u{u:06d},{scope},{values[0]:.4f},{values[1]:.4f}\n")

        for u in range(size_b):
            add(base + u, "b", b_signals[u])
        filler = max(0, LEAST_POPULATION - size_b - size_a * len(carriers))
        start = base + size_b + size_a * len(carriers)
        for u in range(filler):
            add(start + u, "c", (float(rng.normal()), float(rng.normal())))
        rows, upload_targets, carrier_of = [], {}, {}
        for position, (carrier, target) in enumerate(carriers):
            start = base + size_b + position * size_a
            scope = "a" if carrier == CARRIER else f"a{position}"
            for u in range(size_a):
                add(start + u, scope, signals[u])
            ids = [f"m{start + u:06d}" for u in chosen_in_a]
            rows += [(m, carrier) for m in ids]
            if target is None:
                continue
            kind, number = target
            added = (f"m{start + members[number]:06d}" if kind == "member" else f"z{base + number:06d}"
                     if kind == "nobody" else f"m{base + others[number]:06d}")
            name = f"{kind}_{counts[kind]:02d}"
            counts[kind] += 1
            upload_targets[name], carrier_of[name] = kind, carrier
            rows += [(m, name) for m in ids] + [(added, name)]
        upload = CarrierUpload(files={"matching": "".join(matching), "segments": "".join(segments),
                                      "demographics": "".join(demographics), "embeddings": "".join(embeddings)},
                               rows=rows, targets=upload_targets, carrier_of=carrier_of)
        result.uploads.append(upload)
        result.targets.update(upload_targets)
        result.carrier_of.update(carrier_of)
    return result


def paired_flagged_counts(by_type: Mapping[str, dict], upload: CarrierUploads) -> Dict[str, Tuple[int, int]]:
    """{kind: (targets flagged, targets)}: a target is flagged where its addressable size is
    exactly one less than its own carrier's."""
    return {kind: (sum(flagged(by_type[upload.carrier_of[t]], by_type.get(t, {})) for t in upload.of_kind(kind)),
                   len(upload.of_kind(kind))) for kind in KINDS}


def assert_no_paired_equality_oracle(by_type: Mapping[str, dict], upload: CarrierUploads, kind: str,
                                     other: str) -> None:
    """`membership.assert_no_equality_oracle` of the targets of `kind` against those of `other`,
    each target's fields judged against its own carrier's."""
    runs: List[tuple] = [(by_type[upload.carrier_of[t]], [by_type[t]], []) for t in upload.of_kind(kind)]
    runs += [(by_type[upload.carrier_of[t]], [], [by_type[t]]) for t in upload.of_kind(other)]
    assert_no_pooled_equality_oracle(runs)

"""A scope that the seed covers mostly, as a careful advertiser builds it against a lookalike
offer: the publisher holds the scope "a" (1,500 users with embeddings) and the scope "b" (200),
and one upload holds a carrier audience C of 80% of "a" and, as further types, C plus one target
each: users of "a" outside C (members), ids nobody holds, and users of "b" (members of another
scope, whose seed is far below the 100 a scope needs to learn a model).

The scoring keeps the best 30% of a scope's scored users and as many users past them as there
are seed users among them; had the offer published the users kept less the exact seed users
among them, that would be min(30% of n, n - |S|), here n - |S| = 300: C plus a member of "a"
would publish one less than C exactly, and C plus anyone else the same. `flagged` tells where
the published addressable size is exactly one less than C's."""
import io
from dataclasses import dataclass, field
from typing import Dict, List, Tuple

import numpy as np

SCOPES = {"a": 1500, "b": 200}
COVERAGE = 0.8
CARRIER = "carrier"
# The targets of each kind: members of "a", ids of nobody, members of "b".
KINDS = ("member", "nobody", "other_scope")
# How far C's users stand apart in the first embedding value.
SHIFT = 1.5


@dataclass
class Upload:
    files: Dict[str, str]                      # the publisher's datasets as CSV texts
    rows: List[Tuple[str, str]]                # (matching id, audience type) of the upload
    targets: Dict[str, str] = field(default_factory=dict)   # type -> kind

    def audiences_csv(self) -> str:
        return "".join(f"{m},{t}\n" for m, t in self.rows)

    def audiences_parquet(self) -> bytes:
        import pandas as pd

        buffer = io.BytesIO()
        pd.DataFrame(self.rows, columns=["matching_id", "audience_type"]).to_parquet(buffer, index=False)
        return buffer.getvalue()

    def of_kind(self, kind: str) -> List[str]:
        return [t for t, k in self.targets.items() if k == kind]


def make_upload(per_kind: Dict[str, int], seed: int = 75) -> Upload:
    """The publisher's data and one upload of C and C+t for `per_kind` targets of each kind."""
    rng = np.random.default_rng(seed)
    matching, segments, demographics, embeddings = [], [], [], []
    users: Dict[str, List[int]] = {}
    start = 0
    for scope, size in SCOPES.items():
        users[scope] = list(range(start, start + size))
        start += size
    in_carrier = set(rng.choice(users["a"], size=int(COVERAGE * SCOPES["a"]), replace=False).tolist())
    for scope, ids in users.items():
        for u in ids:
            matching.append(f"u{u:05d},m{u:05d}\n")
            segments.append(f"u{u:05d},{('music', 'news', 'sports')[u % 3]}\n")
            demographics.append(f"u{u:05d},{('18-34', '35-54', '55+')[u % 3]},{'fm'[u % 2]}\n")
            signal = float(rng.normal()) + (SHIFT if u in in_carrier else 0.0)
            embeddings.append(f"u{u:05d},{scope},{signal:.4f},{float(rng.normal()):.4f}\n")
    carrier = [f"m{u:05d}" for u in sorted(in_carrier)]
    outside = [u for u in users["a"] if u not in in_carrier]
    chosen = {"member": [f"m{u:05d}" for u in rng.choice(outside, size=per_kind["member"], replace=False)],
              "nobody": [f"z{k:05d}" for k in range(per_kind["nobody"])],
              "other_scope": [f"m{u:05d}" for u in rng.choice(users["b"], size=per_kind["other_scope"],
                                                              replace=False)]}
    upload = Upload(files={"matching": "".join(matching), "segments": "".join(segments),
                           "demographics": "".join(demographics), "embeddings": "".join(embeddings)},
                    rows=[(m, CARRIER) for m in carrier])
    for kind in KINDS:
        for k, target in enumerate(chosen[kind]):
            name = f"{kind}_{k:02d}"
            upload.targets[name] = kind
            upload.rows += [(m, name) for m in carrier] + [(target, name)]
    return upload


def offers(available: dict) -> Dict[str, dict]:
    """{audience type: its lookalike offer} of an available-audiences result (either form)."""
    entries = available["available_audiences"]
    entries = entries["lookalike"] if isinstance(entries, dict) else entries
    return {e["audience_type"]: e for e in entries if "addressable_audience_size" in e}


def offer_fields(offer: dict) -> dict:
    """The offer's published fields that the check judges: its addressable and seed sizes, and
    its reaches with their sizes."""
    if offer is None:
        return {}
    return {"addressable": offer["addressable_audience_size"], "seed": offer["seed_audience_size"],
            "reaches": [(f["reach"], f["size"]) for f in offer["filtered_audiences"]]}


def flagged(carrier: dict, target: dict) -> bool:
    """Whether the target's offer publishes an addressable size exactly one less than C's."""
    return carrier.get("addressable") is not None and target.get("addressable") == carrier["addressable"] - 1


def flagged_counts(by_type: Dict[str, dict], upload: Upload) -> Dict[str, Tuple[int, int]]:
    """{kind: (targets flagged, targets)} over the offers' fields by type."""
    return {kind: (sum(flagged(by_type[CARRIER], by_type.get(t, {})) for t in upload.of_kind(kind)),
                   len(upload.of_kind(kind))) for kind in KINDS}

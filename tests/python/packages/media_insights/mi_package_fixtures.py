"""A small media room made up in the test, with a planted signal and hand counts.

4,500 publisher users; a tenth of them have a second matching id. Users in the segment
"sports" join the advertiser audience "shoes" with probability 0.7, everyone else with 0.05;
"books" takes a random quarter of the users. Both are large enough that each type's held-out
users hold well over 150 seed and 150 other users, so their model quality is published. The advertiser also lists 200 ids the publisher
does not know, and a few rows twice.
"""
import csv
import io
from dataclasses import dataclass, field
from typing import Dict, List, Set, Tuple

import numpy as np

SEGMENTS = ["music", "news", "sports", "travel"]
OTHER_SEGMENTS = ["music", "news", "travel"]
AGES = ["18-24", "25-34", "35-44"]
GENDERS = ["f", "m"]
NUM_USERS = 4500
NUM_DUPLICATES = 7


def _csv(rows) -> str:
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(rows)
    return out.getvalue()


@dataclass
class MediaFixture:
    matching: List[Tuple[str, str]] = field(default_factory=list)
    segments: List[Tuple[str, str]] = field(default_factory=list)
    demographics: List[Tuple[str, str, str]] = field(default_factory=list)
    embeddings: List[list] = field(default_factory=list)
    audiences: List[Tuple[str, str]] = field(default_factory=list)
    audience_users: Dict[str, Set[str]] = field(default_factory=dict)

    def files(self, embeddings: bool = False, demographics: bool = True) -> Dict[str, str]:
        files = {"matching": _csv(self.matching), "segments": _csv(self.segments),
                 "audiences.csv": _csv(self.audiences)}
        if demographics:
            files["demographics"] = _csv(self.demographics)
        if embeddings:
            files["embeddings"] = _csv(self.embeddings)
        return files

    def distinct_audience_rows(self) -> int:
        return len(set(self.audiences))

    def users_in_segment(self, segment: str) -> Set[str]:
        return {u for u, s in self.segments if s == segment}


def make_fixture(seed: int = 7) -> MediaFixture:
    rng = np.random.default_rng(seed)
    fixture = MediaFixture()
    users = [f"u{i:04d}" for i in range(NUM_USERS)]
    ids_of: Dict[str, List[str]] = {}
    for i, user in enumerate(users):
        ids_of[user] = [f"m{i:04d}"] + ([f"m{i:04d}b"] if i % 10 == 0 else [])
        fixture.matching += [(user, matching_id) for matching_id in ids_of[user]]
        sports = rng.random() < 0.3
        own = ["sports"] if sports else [OTHER_SEGMENTS[int(rng.integers(0, 3))]]
        if own == ["sports"] and rng.random() < 0.3:
            own.append("music")
        fixture.segments += [(user, s) for s in dict.fromkeys(own)]
        age = "" if i % 17 == 0 else AGES[int(rng.integers(0, 3))]
        fixture.demographics.append((user, age, GENDERS[int(rng.integers(0, 2))]))
        # Embeddings in two scopes; the first dimension carries the planted signal.
        for scope in ("web", "app"):
            signal = (2.5 if sports else 0.0) + rng.normal(0, 1)
            fixture.embeddings.append([user, scope, round(signal, 4), round(float(rng.normal(0, 1)), 4)])
        shoes = rng.random() < (0.7 if sports else 0.05)
        books = rng.random() < 0.25
        for audience_type, member in (("shoes", shoes), ("books", books)):
            if member:
                fixture.audience_users.setdefault(audience_type, set()).add(user)
                # Users with two ids are known to the advertiser by their second one.
                fixture.audiences.append((ids_of[user][-1], audience_type))
    fixture.audiences += [(f"x{i:03d}", "shoes" if i % 2 else "books") for i in range(200)]
    fixture.audiences += fixture.audiences[:NUM_DUPLICATES]
    return fixture

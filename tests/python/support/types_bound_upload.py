"""An upload of overlapping audience types, and what its ingestion report must say of the
memberships the bound of types an id counts in drops as the upload is read.

Three types of 600 ids each: "A" holds m0 to m599, "B" m200 to m799 and "C" m400 to m999, so
the ids m400 to m599 are in all three and every other id in one or two. An id keeps two of its
types (the package's `privacy.TYPES_PER_ID`, stated here as the reference states it), so each of
the 200 ids of three types loses exactly one membership, and no other id loses any: 200 of the
1,800 memberships are dropped, whatever the secret, each type losing some of them. Which type
an id loses is a keyed draw, so the split over the types is read from what the ingestion
stored: a type's memberships kept and dropped add up to the 600 uploaded, and every kept
membership of an id outside m400 to m599 is there. Every lineage's suite runs the upload
through its own room's ingestion node and passes its report and its stored memberships to
`check_dropped`.
"""
import re
from pathlib import Path
from typing import Dict, Iterable, List, Mapping, Set, Tuple

# The stated bound of types an id counts in.
STATED_TYPES_PER_ID = 2
SPANS = {"A": range(0, 600), "B": range(200, 800), "C": range(400, 1000)}
# The report's key of the memberships dropped per type, the same in every lineage.
DROPPED_KEY = "memberships_dropped_per_type"
# The secret the reference's example of this upload names, and where the reference gives it.
DOCUMENTED_SECRET = "0a1b2c3d" + "0" * 56
DOCS = Path(__file__).resolve().parents[3] / "docs"
DOCUMENTED = {
    "requests.md": re.compile(r'"memberships_dropped_per_type": \{"A": (\d+), "B": (\d+), "C": (\d+)\}'),
    "analytics_packages.md": re.compile(r"split over the types by the draw \(A (\d+), B (\d+), C (\d+)"),
}


def matching_id(number: int) -> str:
    return f"m{number}"


def rows() -> List[Tuple[str, str]]:
    """The upload's (matching id, audience type) rows, type by type."""
    return [(matching_id(number), audience_type) for audience_type, span in SPANS.items() for number in span]


def csv_text() -> str:
    return "".join(f"{identifier},{audience_type}\n" for identifier, audience_type in rows())


def uploaded() -> Dict[str, Set[str]]:
    return {audience_type: {matching_id(number) for number in span} for audience_type, span in SPANS.items()}


def hand_dropped_total() -> int:
    """Each id of more types than the bound loses the types past it: counted by hand."""
    types_of: Dict[str, int] = {}
    for identifier, _ in rows():
        types_of[identifier] = types_of.get(identifier, 0) + 1
    return sum(max(0, count - STATED_TYPES_PER_ID) for count in types_of.values())


def check_dropped(report: Mapping, stored: Iterable[Tuple[str, str]]) -> Dict[str, int]:
    """Checks the audiences' ingestion report `report` (its "audiences" object) against the
    memberships the ingestion stored (`stored`: (matching id, type) pairs, an id missing (None
    or NaN) where the lineage stores a dropped membership as a row of no id). Returns the drop
    per type."""
    dropped = report[DROPPED_KEY]
    assert sorted(dropped) == sorted(SPANS), dropped
    assert all(isinstance(count, int) and not isinstance(count, bool) for count in dropped.values()), dropped
    assert sum(dropped.values()) == hand_dropped_total() == 200, dropped
    kept: Dict[str, Set[str]] = {audience_type: set() for audience_type in SPANS}
    for identifier, audience_type in stored:
        if isinstance(identifier, str) and identifier:  # a missing id: None, or NaN from pandas
            kept[audience_type].add(identifier)
    # No id in fewer than three types loses a membership, and no id keeps more than two.
    everywhere = uploaded()["A"] & uploaded()["B"] & uploaded()["C"]
    for audience_type, ids in uploaded().items():
        assert ids - everywhere <= kept[audience_type], audience_type
        assert kept[audience_type] <= ids, audience_type
        assert len(kept[audience_type]) + dropped[audience_type] == len(ids), (audience_type, dropped)
    per_id: Dict[str, int] = {}
    for ids in kept.values():
        for identifier in ids:
            per_id[identifier] = per_id.get(identifier, 0) + 1
    assert max(per_id.values()) == STATED_TYPES_PER_ID
    # Which of its three types an id loses is drawn: every type loses some.
    assert all(count > 0 for count in dropped.values()), dropped
    return dropped


def check_documented(dropped: Mapping[str, int], secret: str) -> None:
    """The drop of this upload under the secret the reference names is the one each page of the
    reference gives (the page states the secret too)."""
    assert secret == DOCUMENTED_SECRET, "the reference's example is of its own secret"
    for page, pattern in DOCUMENTED.items():
        text = (DOCS / page).read_text(encoding="utf-8")
        found = list(pattern.finditer(text))
        assert len(found) == 1, (page, [match.group(0) for match in found])
        figures = dict(zip("ABC", map(int, found[0].groups())))
        assert figures == dict(dropped), (page, figures, dict(dropped))
        near = text[max(0, found[0].start() - 400):found[0].end() + 400]
        assert f"`{secret[:8]}` followed by {len(secret) - 8} zeros" in near and secret[8:] == "0" * (len(secret) - 8), \
            f"{page}: the example names no secret"

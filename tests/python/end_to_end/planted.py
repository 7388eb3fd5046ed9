"""The synthetic publisher and advertiser data of the end-to-end flows, with answers that can
be worked out by hand.

4,000 publisher users u0000 to u3999, each with one matching id m0000 to m3999. User i has
the segment SEGMENTS[i % 10] (ten segments, 400 users each); users with i % 4 == 1 also have
"premium", so a quarter of the users have two segments. Ages cycle through three bands
(every 25th user from the fourth on has none), genders alternate in pairs.

The advertiser uploads three audiences, sized well clear of the minimum group of 150 on
either side, so that noise can neither hide a group that must be shown nor show one that
must be hidden:
- "shoes": the sports users (i % 10 == 0) except every fifth of them (i % 50 == 0), that is
  320 seed users, plus 20 ids the publisher does not know and three repeated rows. A model
  that learns the segments ranks the 80 sports users outside the seed above everyone else.
- "books": every user of the segment "books" (i % 10 == 7), 400 users, meant for retargeting.
- "gloves": ten fashion users (i % 10 == 8, i < 100) among 300 ids the publisher does not
  know: an upload far above the minimum whose overlap is far below it.
"""
import csv
import io
from typing import Dict, List, Set, Tuple

NUM_USERS = 4000
SEGMENTS = ["sports", "news", "music", "travel", "cars", "food", "games", "books", "fashion", "health"]
AGES = ["18-24", "25-34", "35-44"]
GENDERS = ["f", "m"]
UNKNOWN_IDS = [f"x{j:03d}" for j in range(20)]
GLOVES_UNKNOWN_IDS = [f"y{j:03d}" for j in range(300)]


def user(i: int) -> str:
    return f"u{i:04d}"


def matching_id(i: int) -> str:
    return f"m{i:04d}"


def segments_of(i: int) -> List[str]:
    own = [SEGMENTS[i % 10]]
    if i % 4 == 1:
        own.append("premium")
    return own


def age_of(i: int) -> str:
    return "" if i % 25 == 3 else AGES[i % 3]


def gender_of(i: int) -> str:
    return GENDERS[(i // 2) % 2]


def csv_bytes(rows) -> bytes:
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(rows)
    return out.getvalue().encode()


# Hand-worked answers.
SPORTS = {user(i) for i in range(NUM_USERS) if i % 10 == 0}
SHOES_SEED = {user(i) for i in range(NUM_USERS) if i % 10 == 0 and i % 50 != 0}
SHOES_LOOKALIKES = SPORTS - SHOES_SEED
BOOKS = {user(i) for i in range(NUM_USERS) if i % 10 == 7}
GLOVES = {user(i) for i in range(100) if i % 10 == 8}
OVERLAP = {"shoes": len(SHOES_SEED), "books": len(BOOKS), "gloves": len(GLOVES)}  # 320, 400 and 10
ADVERTISER_ROWS = {"shoes": len(SHOES_SEED) + len(UNKNOWN_IDS), "books": len(BOOKS),
                   "gloves": len(GLOVES) + len(GLOVES_UNKNOWN_IDS)}  # distinct rows: 340, 400 and 310
# The types whose overlap is shown, and the one whose overlap is hidden.
SHOWN_TYPES = ("books", "shoes")
HIDDEN_TYPES = ("gloves",)
REPEATED_ROWS = 3


def matching_rows() -> List[Tuple[str, str]]:
    return [(user(i), matching_id(i)) for i in range(NUM_USERS)]


def segment_rows() -> List[Tuple[str, str]]:
    return [(user(i), s) for i in range(NUM_USERS) for s in segments_of(i)]


def demographic_rows() -> List[Tuple[str, str, str]]:
    return [(user(i), age_of(i), gender_of(i)) for i in range(NUM_USERS)]


def audience_rows() -> List[Tuple[str, str]]:
    index = {user(i): i for i in range(NUM_USERS)}
    rows = [(matching_id(index[u]), "shoes") for u in sorted(SHOES_SEED)]
    rows += [(x, "shoes") for x in UNKNOWN_IDS]
    rows += [(matching_id(index[u]), "books") for u in sorted(BOOKS)]
    rows += [(matching_id(index[u]), "gloves") for u in sorted(GLOVES)] + [(y, "gloves") for y in GLOVES_UNKNOWN_IDS]
    return rows + rows[:REPEATED_ROWS]


def publisher_files() -> Dict[str, bytes]:
    """The publisher's tables as comma-separated files without header."""
    return {"matching": csv_bytes(matching_rows()), "segments": csv_bytes(segment_rows()),
            "demographics": csv_bytes(demographic_rows())}


def audiences_file() -> bytes:
    return csv_bytes(audience_rows())


def users_in(segment: str) -> Set[str]:
    return {u for u, s in segment_rows() if s == segment}


def share(part: int, whole: int) -> float:
    return round(part / whole, 4)


# The privacy rule of the published figures: Laplace noise of scale 10 on every count, and a
# group under the minimum hidden. A noisy figure lies within NOISE_BOUND of its truth but
# with probability exp(-NOISE_BOUND / 10), about 6e-6; a hidden one is published as 0 or
# null, or left out. A group clear of the minimum by NOISE_BOUND is therefore always shown
# (at or above) or always hidden (below); only a group between the two may be either.
NOISE_SCALE = 10
NOISE_BOUND = 120
MINIMUM_GROUP = 150
# The noise secrets every noisy flow runs with: the runner's default and another valid one.
SECRETS = ("0a1b2c3d" + "0" * 56, "0" * 64)


def hidden(figure) -> bool:
    return figure is None or figure == 0


def assert_noisy(figure, truth: int, minimum: int = 0, what: str = "figure", decided_by=None, slack: int = 0) -> None:
    """`figure` as the privacy rule allows for a count of `truth`, shown or hidden as the count
    `decided_by` (the truth itself by default) requires: a group clear of the minimum by the
    noise bound is shown within the bound of its truth (and not under the minimum), one clear
    below it is hidden; a group between may be either. A figure of None means the entry is
    missing, which counts as hidden. `slack` widens the bound where the truth itself is only
    known within it (a count of a random draw)."""
    bound = NOISE_BOUND + slack
    decider = truth if decided_by is None else decided_by
    if minimum and decider + bound < minimum:
        assert hidden(figure), f"{what}: {figure} shown for a group of {decider}, far below the minimum {minimum}"
        return
    if hidden(figure):
        # Hidden near the minimum, or a small count noised down to 0.
        may_hide = (minimum and decider - bound < minimum) or (figure == 0 and truth <= bound)
        assert may_hide, f"{what}: hidden, but its group of {decider} is far above the minimum {minimum}"
        return
    assert abs(figure - truth) <= bound, f"{what}: {figure} for a truth of {truth}"
    if decided_by is None:
        assert figure >= minimum, f"{what}: {figure} shown under the minimum {minimum}"


def assert_entries(published: dict, truths: dict, minimum: int = 0, what: str = "entries",
                   decided_by: dict = None, ledger: "NoiseLedger" = None, secret: str = "") -> None:
    """The entries of a published list, by id (`published`: id -> figure), against the truth
    of each (`truths`: id -> count): no entry that is not planted, and each planted one shown or
    hidden by `assert_noisy` (a missing id is hidden), its visibility decided by the count of
    `decided_by` where another count decides it (an exclusion audience is offered when its
    overlap is shown). Shown figures go into `ledger` under `what` and `secret`."""
    unknown = set(published) - set(truths)
    assert not unknown, f"{what}: entries {sorted(map(str, unknown))} were never planted"
    for key, truth in truths.items():
        figure = published.get(key)
        decider = None if decided_by is None else decided_by[key]
        assert_noisy(figure, truth, minimum, f"{what} {key} with secret {secret[:8]}", decider)
        if ledger is not None and not hidden(figure):
            ledger.add(what, secret, key, figure, truth)


class NoiseLedger:
    """The shown noisy figures of a flow by kind, secret and id with their truths, judged as a
    whole: a single figure may round back to its truth, or draw the same under two secrets,
    but all of a kind cannot (for a handful of figures that happens with a chance under one in
    a hundred thousand)."""

    def __init__(self):
        self.figures = {}

    def add(self, kind: str, secret: str, key, figure, truth) -> None:
        self.figures.setdefault(kind, {})[(secret, key)] = (figure, truth)

    def assert_noisy(self, *kinds: str, least: int = 4) -> None:
        """The figures of each kind are not all their truths (at least `least` of a kind are
        shown), and those shown under both secrets do not all stay the same, over every kind."""
        pairs = []
        first, second = SECRETS
        for kind in kinds:
            figures = self.figures.get(kind, {})
            assert len(figures) >= least, f"{kind}: {len(figures)} noisy figures shown, at least {least} expected"
            assert any(f != t for f, t in figures.values()), f"{kind}: every figure is its exact truth"
            pairs += [(figure, figures[(second, key)][0]) for (secret, key), (figure, _) in figures.items()
                      if secret == first and (second, key) in figures]
        assert len(pairs) >= 2, f"{kinds}: {len(pairs)} figures shown under both secrets"
        assert any(a != b for a, b in pairs), f"{kinds}: every figure is the same under both secrets"

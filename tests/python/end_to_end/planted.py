"""The synthetic publisher and advertiser data of the end-to-end flows, with answers that can
be worked out by hand.

2,000 publisher users u0000 to u1999, each with one matching id m0000 to m1999. User i has
the segment SEGMENTS[i % 10] (ten segments, 200 users each); users with i % 4 == 1 also have
"premium", so a quarter of the users have two segments. Ages cycle through three bands
(every 25th user from the fourth on has none), genders alternate in pairs.

The advertiser uploads two audiences:
- "shoes": the sports users (i % 10 == 0) except every fifth of them (i % 50 == 0), that is
  160 seed users, plus 20 ids the publisher does not know and three repeated rows. A model
  that learns the segments ranks the 40 sports users outside the seed above everyone else.
- "books": every user of the segment "books" (i % 10 == 7), 200 users, meant for retargeting.
"""
import csv
import io
from typing import Dict, List, Set, Tuple

NUM_USERS = 2000
SEGMENTS = ["sports", "news", "music", "travel", "cars", "food", "games", "books", "fashion", "health"]
AGES = ["18-24", "25-34", "35-44"]
GENDERS = ["f", "m"]
UNKNOWN_IDS = [f"x{j:03d}" for j in range(20)]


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
OVERLAP = {"shoes": len(SHOES_SEED), "books": len(BOOKS)}  # 160 and 200
ADVERTISER_ROWS = {"shoes": len(SHOES_SEED) + len(UNKNOWN_IDS), "books": len(BOOKS)}  # distinct rows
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
# left out.
NOISE_SCALE = 10
NOISE_BOUND = 120
MINIMUM_GROUP = 150
# The noise secrets every noisy flow runs with: the runner's default and another valid one.
SECRETS = ("0a1b2c3d" + "0" * 56, "0" * 64)


def assert_noisy(figure, truth: int, minimum: int = 0, what: str = "figure") -> None:
    """`figure` as the privacy rule allows for a count of `truth`: within the noise bound of
    it, and at least `minimum`; or hidden (None or 0), which only a truth that noise can
    bring under the minimum allows."""
    if not figure and minimum:
        assert truth - minimum < NOISE_BOUND, f"{what}: hidden, but its truth {truth} is far above {minimum}"
        return
    assert figure is not None and abs(figure - truth) <= NOISE_BOUND, f"{what}: {figure} for a truth of {truth}"
    assert figure >= minimum, f"{what}: {figure} shown under the minimum {minimum}"

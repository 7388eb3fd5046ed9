"""The upload of the whole-ratio training checks: per seed size, a carrier audience C drawn from
the matchable users (leaning as `weights` say), C again, C plus an id of nobody and C plus a
matchable user outside C."""
from typing import Dict, List, NamedTuple, Tuple

import numpy as np

VARIANTS = ("carrier", "copy", "nobody", "member")


def type_name(ratio: str, variant: str) -> str:
    return f"{ratio}.{variant}"


def whole_ratio_rows(rng: np.random.Generator, weights: np.ndarray, ratios: Dict[str, int]) -> List[Tuple[str, str]]:
    """(uploaded id, audience type) rows: the matchable user i is uploaded as "mid<i>"."""
    matchable = len(weights)
    rows = []
    for ratio, size in ratios.items():
        carrier = rng.choice(matchable, size=size, replace=False, p=weights / weights.sum())
        member = int(rng.choice(np.setdiff1d(np.arange(matchable), carrier)))
        ids = [f"mid{i}" for i in sorted(carrier)]
        extra = {"carrier": [], "copy": [], "nobody": [f"nobody-{ratio}"], "member": [f"mid{member}"]}
        rows += [(m, type_name(ratio, variant)) for variant in VARIANTS for m in ids + extra[variant]]
    return rows


class Population(NamedTuple):
    """The publisher's users of a whole-ratio check and the upload's rows."""
    users: List[str]                    # "u<i>", the matchable ones first
    embeddings: np.ndarray              # one row of values per user
    rows: List[Tuple[str, str]]         # (uploaded id, audience type), see `whole_ratio_rows`
    segments: List[Tuple[str, str]]     # (user, segment): one of four each
    matching: List[Tuple[str, str]]     # (user, matching id) of the matchable users


def whole_ratio_population(users: int, matchable: int, values: int, digits: int,
                           ratios: Dict[str, int]) -> Population:
    """Users with standard normal embeddings of `values` values (rounded to `digits`), the first
    `matchable` of them matchable as "mid<i>", and the upload's rows: each carrier leans towards
    a high first embedding value."""
    rng = np.random.default_rng(5)
    ids = [f"u{i:04d}" for i in range(users)]
    embeddings = rng.normal(0, 1, (users, values)).round(digits)
    rows = whole_ratio_rows(rng, 1 / (1 + np.exp(-1.5 * embeddings[:matchable, 0])), ratios)
    segments = [(u, ("sports", "news", "cars", "travel")[i % 4]) for i, u in enumerate(ids)]
    return Population(ids, embeddings, rows, segments, [(ids[i], f"mid{i}") for i in range(matchable)])

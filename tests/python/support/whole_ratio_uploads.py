"""The upload of the whole-ratio training checks: per seed size, a carrier audience C drawn from
the matchable users (leaning as `weights` say), C again, C plus an id of nobody and C plus a
matchable user outside C."""
from typing import Dict, List, Tuple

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

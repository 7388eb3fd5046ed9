"""The seed and other rows a model learns from, balanced: the smaller class copied up to
MAX_SCALE times (whole copies and a keyed sample for the fraction), the larger one sampled down
where it is more than MAX_SCALE times the smaller. Every choice is the caller's keyed draw."""
from typing import Optional, Tuple

import numpy as np
import pandas as pd

MAX_SCALE = 10


def scale_up(frame: pd.DataFrame, factor: float, rng: np.random.Generator) -> pd.DataFrame:
    """int(factor) full copies and a sample without replacement for the fraction; no row is lost."""
    whole = int(factor)
    extra = int(len(frame) * (factor - whole))
    parts = [frame] * whole
    if extra > 0:
        parts.append(frame.iloc[rng.choice(len(frame), size=extra, replace=False)])
    return pd.concat(parts) if parts else frame.iloc[:0]


def balance(seed: pd.DataFrame, counterfactual: pd.DataFrame,
            rng: np.random.Generator) -> Optional[Tuple[pd.DataFrame, pd.DataFrame]]:
    """The seed and counterfactual rows to train on, or None when either is empty. Whether there
    is enough of both to learn from at all is decided before, once, on noisy counts, so no exact
    count of the rows given here decides whether a model exists."""
    if len(seed) == 0 or len(counterfactual) == 0:
        return None
    if len(seed) >= len(counterfactual):
        return seed, scale_up(counterfactual, min(len(seed) / len(counterfactual), MAX_SCALE), rng)
    ratio = len(counterfactual) / len(seed)
    scaled_seed = scale_up(seed, min(ratio, MAX_SCALE), rng)
    if ratio >= MAX_SCALE:
        chosen = rng.choice(len(counterfactual), size=int(MAX_SCALE * len(seed)), replace=False)
        counterfactual = counterfactual.iloc[np.sort(chosen)]
    return scaled_seed, counterfactual

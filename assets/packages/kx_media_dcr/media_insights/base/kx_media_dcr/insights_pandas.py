"""A second, noise-free insights computation on data frames, kept as the reference that the
SQL computation of `insights` can be checked against. No room script calls it."""
from typing import Dict, List, Optional, Sequence

import pandas as pd

MISSING = "N/A"


def publisher_base(relevant_users: Sequence[str], segments: pd.DataFrame,
                   demographics: Optional[pd.DataFrame] = None) -> pd.DataFrame:
    """One row per relevant user and segment (N/A without one), with age and gender texts."""
    base = pd.DataFrame({"user_id": list(relevant_users)})
    base = base.merge(segments.rename(columns={"segment": "interest"}), on="user_id", how="left")
    if demographics is not None:
        base = base.merge(demographics, on="user_id", how="left")
    for column in ("interest", "age", "gender"):
        if column not in base:
            base[column] = MISSING
        base[column] = base[column].fillna(MISSING).replace("", MISSING)
    return base


def insights_rows(base: pd.DataFrame, matched: pd.DataFrame, columns: List[str],
                  round_floats_to: int = 3) -> Dict[str, List[list]]:
    """Per audience type, the rows [values..., affinity, share in overlap, share in addressable
    audience, addressable size, overlap count] of one aggregation, without noise or thresholds."""
    total = base["user_id"].nunique()
    segment_sizes = base.groupby(columns)["user_id"].nunique()
    joined = matched.merge(base, on="user_id")
    result: Dict[str, List[list]] = {}
    for audience_type, group in joined.groupby("audience_type"):
        audience_size = group["user_id"].nunique()
        pair_sizes = group.groupby(columns)["user_id"].nunique()
        rows = []
        for key, size in segment_sizes.items():
            key = key if isinstance(key, tuple) else (key,)
            pair = int(pair_sizes.get(key if len(key) > 1 else key[0], 0))
            share_addressable = size / total
            share_overlap = pair / audience_size if audience_size else 0
            ratios = [share_overlap / share_addressable, share_overlap, share_addressable]
            rows.append(list(key) + [round(r, round_floats_to) for r in ratios] + [int(size), pair])
        result[audience_type] = sorted(rows, key=lambda row: tuple(row[: len(columns)]))
    return result

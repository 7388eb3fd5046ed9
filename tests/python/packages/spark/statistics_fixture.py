"""Data-lab datasets of a few hundred rows, and the statistics they must give, counted by hand
with plain sets (independently of Spark)."""
from collections import Counter
from typing import Dict, Optional

import pandas as pd

N_USERS = 300


def users_frame() -> pd.DataFrame:
    rows = [(f"u{i:03d}", f"m{i:03d}") for i in range(240)]
    rows += [(f"u{i:03d}", f"n{i:03d}") for i in range(20)]  # a second matching id for 20 users
    rows += [(f"x{i:03d}", f"x{i:03d}") for i in range(20)]  # users only the matching data knows
    return pd.DataFrame(rows, columns=["user_id", "matching_id"])


def segments_frame(distinct: Optional[int] = None) -> pd.DataFrame:
    rows = []
    for i in range(40, 280):
        for name, step in (("seg_a", 2), ("seg_b", 3), ("seg_c", 5)):
            if i % step == 0:
                rows.append((f"u{i:03d}", name if distinct is None else "seg_a"))
    return pd.DataFrame(rows, columns=["user_id", "segment"]).drop_duplicates()


def demographics_frame() -> pd.DataFrame:
    ages = ["18-24", "25-34", None, ""]
    genders = ["f", "m", None]
    rows = [(f"u{i:03d}", ages[i % 4], genders[i % 3]) for i in range(N_USERS)]
    return pd.DataFrame(rows, columns=["user_id", "age", "gender"])


def embeddings_frame() -> pd.DataFrame:
    rows = [(f"u{i:03d}", "s1", i / 100.0, 1.0 - i / 100.0) for i in range(50, 250)]
    return pd.DataFrame(rows, columns=["user_id", "scope", "e0", "e1"])


def _shares(per_user: Dict[str, str], considered: set, matchable: set) -> Dict[str, list]:
    overall = Counter(per_user[u] for u in considered)
    matched = Counter(per_user[u] for u in considered & matchable)
    return {key: [overall[key] / len(considered), matched[key] / len(considered & matchable)]
            for key in overall}


def expected(frames: Dict[str, pd.DataFrame], errors=()) -> dict:
    """The statistics of `frames` (kind -> data frame), counted by hand."""
    users = {kind: set(frame["user_id"]) for kind, frame in frames.items()}
    kinds = [k for k in ("matching", "segments", "demographics", "embeddings") if k in users]
    base = next(k for k in ("embeddings", "segments", "matching") if k in users)
    considered = users[base]
    original = {k: len(users[k]) for k in kinds}
    original["all"] = len(set().union(*users.values()))
    filtered = {k: len(users[k] & considered) for k in kinds}
    filtered["all"] = len(set().union(*(users[k] & considered for k in kinds)))
    result = {"errors": list(errors), "original_number_of_unique_users": original,
              "filtered_number_of_unique_users": filtered, "segments_per_user_distributions": None,
              "share_of_users_per_segment_distribution": None, "demographics_distributions": None}
    if errors:
        return result
    matchable = considered & users["matching"]
    if "segments" in frames:
        segments = frames["segments"][frames["segments"]["user_id"].isin(considered)]
        per_user = Counter(segments.drop_duplicates()["user_id"])
        counts = {u: str(per_user.get(u, 0)) for u in considered}
        result["segments_per_user_distributions"] = dict(sorted(_shares(counts, considered, matchable).items(),
                                                                key=lambda kv: int(kv[0])))
        members = segments.groupby("segment")["user_id"].nunique()
        result["share_of_users_per_segment_distribution"] = {s: members[s] / len(considered)
                                                             for s in sorted(members.index)}
    if "demographics" in frames:
        text = {}
        for row in frames["demographics"].itertuples():
            age, gender = (v if not pd.isna(v) and v != "" else "n/a" for v in (row.age, row.gender))
            text[row.user_id] = f"{age}||{gender}"
        groups = {u: text.get(u, "n/a||n/a") for u in considered}
        result["demographics_distributions"] = _shares(groups, considered, matchable)
    return result


def approx(value):
    """Floats rounded to 12 places, so shares computed in two orders compare equal."""
    if isinstance(value, float):
        return round(value, 12)
    if isinstance(value, list):
        return [approx(v) for v in value]
    if isinstance(value, dict):
        return {k: approx(v) for k, v in value.items()}
    return value

"""Audience insights over CSV files in data frames: the reference form of
the SQL computation of `insights`, offered to data scientists.

It differs from the SQL form in detail: it counts distinct user ids for the
matched counts and rounds halves to even.
"""
import json
import os
from typing import Dict, List, Optional, Sequence, Tuple

import pandas as pd

from .insights import AUDIENCE_SEP, NA, WITH_DEMOGRAPHICS, WITHOUT_DEMOGRAPHICS, _csv_name
from .error import MediaDcrError
from .noisy_counts import refuse_exact_counts
from .regular_files import IrregularFile, open_regular

__all__ = [
    "load_advertiser_data",
    "read_advertiser_data",
    "load_publisher_data",
    "filter_dfs",
    "compute_insights_df",
    "read_advertiser_data_from_created_audiences",
    "compute_data_insights",
]

MATCH_KEY = "match_key"


def _opened(path: str, where: str, mode: str = "rb"):
    """The regular file at `path` opened from itself (`open_regular`, on its own descriptor): a
    named pipe, a device, a socket, a folder or a link is refused (`where` names it) before a
    byte is read, and never waited on."""
    try:
        return open_regular(path, where, mode)
    except IrregularFile as fault:
        raise MediaDcrError.from_safe(str(fault)) from None


def _read_csv(path: str, names: Sequence[str], table: str) -> pd.DataFrame:
    """The rows of the table `table` at `path`, its columns `names` (`_opened`)."""
    with _opened(path, f"The table '{table}'") as source:
        if os.fstat(source.fileno()).st_size == 0:
            return pd.DataFrame({name: pd.Series(dtype=str) for name in names})
        return pd.read_csv(source, header=None, names=list(names), dtype=str, keep_default_na=False,
                           usecols=range(len(names)))


def load_advertiser_data(advertiser_path: str) -> pd.DataFrame:
    """The advertiser's (match_key, audience_type) rows."""
    return _read_csv(advertiser_path, [MATCH_KEY, "audience_type"], "audiences")


def read_advertiser_data(advertiser_path: str) -> pd.DataFrame:
    return load_advertiser_data(advertiser_path)


def read_advertiser_data_from_created_audiences(created_audiences_dir: str, created_audiences_config_path: str) -> pd.DataFrame:
    """The users of every activated audience, named "<type>@@<reach>"."""
    with _opened(created_audiences_config_path, "The activated audiences file", "r") as f:
        entries = json.load(f)["activated_audiences"]
    frames = []
    for entry in entries:
        users = _read_csv(os.path.join(created_audiences_dir, entry["users_file"]), [MATCH_KEY], "activated audience users")
        users["audience_type"] = f"{entry['audience_type']}{AUDIENCE_SEP}{entry['reach']}"
        frames.append(users)
    if not frames:
        return pd.DataFrame({MATCH_KEY: pd.Series(dtype=str), "audience_type": pd.Series(dtype=str)})
    return pd.concat(frames, ignore_index=True)


def load_publisher_data(segments_path, matching_path=None, demographics_path=None, embeddings_path=None, num_embeddings=None):
    """Data frames by name: "segments", "demographics", "embeddings", "matching"."""
    dfs = {"segments": _read_csv(segments_path, ["user_id", "interest"], "segments")}
    if demographics_path:
        dfs["demographics"] = _read_csv(demographics_path, ["user_id", "age", "gender"], "demographics")
    if embeddings_path and num_embeddings:
        dfs["embeddings"] = _read_csv(embeddings_path, ["user_id", "scope"] + [f"e{i}" for i in range(num_embeddings)],
                                      "embeddings")
    if matching_path:
        dfs["matching"] = _read_csv(matching_path, ["user_id", MATCH_KEY], "matching")
    else:
        users = pd.unique(pd.concat([frame["user_id"] for frame in dfs.values()], ignore_index=True))
        dfs["matching"] = pd.DataFrame({"user_id": users, MATCH_KEY: users})
    return dfs


def filter_dfs(dfs: Dict[str, pd.DataFrame], considered_users) -> Dict[str, pd.DataFrame]:
    """Every frame with a user id cut to the considered users."""
    considered = set(considered_users)
    return {name: frame[frame["user_id"].isin(considered)] if "user_id" in frame else frame for name, frame in dfs.items()}


def compute_insights_df(dfs: Dict[str, pd.DataFrame]) -> pd.DataFrame:
    """One row per user and segment (and demographics), "N/A" where missing."""
    if "embeddings" in dfs:
        frame = dfs["embeddings"][["user_id"]].drop_duplicates().merge(dfs["segments"], on="user_id", how="left")
        frame["interest"] = frame["interest"].fillna(NA)
    else:
        frame = dfs["segments"]
    if "demographics" in dfs:
        frame = frame.merge(dfs["demographics"], on="user_id", how="left")
        frame[["age", "gender"]] = frame[["age", "gender"]].fillna(NA)
    return frame


def _round_count(value: int, round_counts_to: Optional[int]) -> int:
    if not round_counts_to:
        return int(value)
    return int(round_counts_to * round(value / round_counts_to))


def _aggregate(insights: pd.DataFrame, matched_users, aggregation, round_counts_to, n_all, n_overlap) -> pd.DataFrame:
    columns = list(aggregation)
    everyone = insights.groupby(columns)["user_id"].nunique().rename("count_users_all")
    matched = insights[insights["user_id"].isin(matched_users)].groupby(columns)["user_id"].nunique().rename("count_users_overlap")
    result = pd.concat([everyone, matched], axis=1).fillna(0).reset_index()
    result["count_users_all"] = result["count_users_all"].map(lambda v: _round_count(v, round_counts_to))
    result["count_users_overlap"] = result["count_users_overlap"].map(lambda v: _round_count(v, round_counts_to))
    result["share_in_addressable_audience"] = result["count_users_all"] / n_all if n_all else 0.0
    result["share_in_overlap"] = result["count_users_overlap"] / n_overlap if n_overlap else 0.0
    result["affinity_ratio"] = result["share_in_overlap"] / result["share_in_addressable_audience"]
    result["addressable_audience_size"] = result["count_users_all"]
    return result


def compute_data_insights(
    advertiser_data: pd.DataFrame,
    segments_path: str,
    demographics_path: Optional[str] = None,
    matching_path: Optional[str] = None,
    embeddings_path: Optional[str] = None,
    num_embeddings: Optional[int] = None,
    round_counts_to: Optional[int] = None,
    round_floats_to: int = 0,
    min_postmatch_postround_segment_size: Optional[int] = None,
    drop_na_segments: bool = True,
    include_count_users_overlap: bool = True,
    output_dir: str = "/output",
    aggregations_override=None,
    add_noise: bool = True,
) -> Dict[str, Dict[Tuple[str, ...], str]]:
    """Writes one CSV file per audience and aggregation; returns their paths.
    The counts are exact, so this runs only as a local check that asks for no noise
    (`add_noise=False`); anything else is refused before any work: published insights come
    from the database computation (`insights.compute_data_insights`), with their noise and
    minimums."""
    refuse_exact_counts(add_noise)
    dfs = load_publisher_data(segments_path, matching_path, demographics_path, embeddings_path, num_embeddings)
    return _compute(advertiser_data, dfs, round_counts_to, round_floats_to, min_postmatch_postround_segment_size, None,
                    drop_na_segments, include_count_users_overlap, output_dir, aggregations_override)


def _total(value: int, round_counts_to: Optional[int]) -> int:
    """A number of users that shares are of: exact."""
    return value


def _shown_rows(result: pd.DataFrame, n_overlap: int, min_overlap_size_in_statistics: Optional[int]) -> pd.DataFrame:
    """The rows of an audience's aggregation that are written: all that are left."""
    return result


def _compute(advertiser_data, dfs, round_counts_to, round_floats_to, min_postmatch_postround_segment_size,
             min_overlap_size_in_statistics, drop_na_segments, include_count_users_overlap, output_dir,
             aggregations_override) -> Dict[str, Dict[Tuple[str, ...], str]]:
    considered = dfs["embeddings"]["user_id"] if "embeddings" in dfs else dfs["segments"]["user_id"]
    dfs = filter_dfs(dfs, considered.unique())
    insights = compute_insights_df(dfs)
    aggregations = aggregations_override or (WITH_DEMOGRAPHICS if "demographics" in dfs else WITHOUT_DEMOGRAPHICS)
    os.makedirs(output_dir, exist_ok=True)
    keys = dfs["matching"]
    n_all = _total(insights["user_id"].nunique(), round_counts_to)
    paths: Dict[str, Dict[Tuple[str, ...], str]] = {}
    for audience in pd.unique(advertiser_data["audience_type"]):
        audience_keys = advertiser_data.loc[advertiser_data["audience_type"] == audience, MATCH_KEY]
        matched_users = set(keys.loc[keys[MATCH_KEY].isin(set(audience_keys)), "user_id"])
        n_overlap_exact = insights.loc[insights["user_id"].isin(matched_users), "user_id"].nunique()
        n_overlap = _total(n_overlap_exact, round_counts_to)
        paths[audience] = {}
        for aggregation in aggregations:
            aggregation = tuple(aggregation)
            result = _aggregate(insights, matched_users, aggregation, round_counts_to, n_all, n_overlap)
            if min_postmatch_postround_segment_size is not None:
                result = result[result["count_users_overlap"] >= min_postmatch_postround_segment_size]
            if drop_na_segments and "interest" in aggregation:
                result = result[result["interest"] != NA]
            result = _shown_rows(result, n_overlap_exact, min_overlap_size_in_statistics)
            paths[audience][aggregation] = _write(result, audience, aggregation, round_floats_to, include_count_users_overlap, output_dir)
    return paths


def _write(result, audience, aggregation, round_floats_to, include_count_users_overlap, output_dir) -> str:
    columns: List[str] = list(aggregation) + [
        "affinity_ratio",
        "share_in_overlap",
        "share_in_addressable_audience",
        "addressable_audience_size",
    ]
    if include_count_users_overlap:
        columns.append("count_users_overlap")
    frame = result[columns].copy()
    for column in ("affinity_ratio", "share_in_overlap", "share_in_addressable_audience", "addressable_audience_size"):
        frame[column] = frame[column].astype(float).round(round_floats_to)
    if include_count_users_overlap:
        frame["count_users_overlap"] = frame["count_users_overlap"].astype(int)
    path = os.path.join(output_dir, _csv_name(audience, aggregation))
    frame.to_csv(path, index=False)
    return path

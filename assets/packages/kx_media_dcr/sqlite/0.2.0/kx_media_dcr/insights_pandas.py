# From here on the readers have one name each, the numbers of users that shares are of are
# rounded to the bucket, a row without an affinity is left out, and an audience whose overlap
# is under `min_overlap_size_in_statistics` shows no rows.
__all__ = [
    "read_advertiser_data",
    "read_publisher_data",
    "filter_dfs",
    "compute_insights_df",
    "read_advertiser_data_from_created_audiences",
    "compute_data_insights",
]
read_advertiser_data = load_advertiser_data
read_publisher_data = load_publisher_data
del load_advertiser_data, load_publisher_data


def compute_data_insights(  # noqa: F811
    advertiser_data: pd.DataFrame, segments_path: str, demographics_path: Optional[str] = None,
    matching_path: Optional[str] = None, embeddings_path: Optional[str] = None, num_embeddings: Optional[int] = None,
    round_counts_to: Optional[int] = None, round_floats_to: int = 0,
    min_postmatch_postround_segment_size: Optional[int] = None, drop_na_segments: bool = True,
    include_count_users_overlap: bool = True, output_dir: str = "/output", aggregations_override=None,
    min_overlap_size_in_statistics: Optional[int] = None, add_noise: bool = True,
) -> Dict[str, Dict[Tuple[str, ...], str]]:
    """Writes one CSV file per audience and aggregation (with its header only
    when the audience's overlap is under `min_overlap_size_in_statistics`);
    returns their paths.
    The counts are exact, so this runs only as a local check that asks for no noise
    (`add_noise=False`); anything else is refused before any work: published insights come
    from the database computation (`insights.compute_data_insights`), with their noise and
    minimums."""
    refuse_exact_counts(add_noise)
    dfs = read_publisher_data(segments_path, matching_path, demographics_path, embeddings_path, num_embeddings)
    return _compute(advertiser_data, dfs, round_counts_to, round_floats_to, min_postmatch_postround_segment_size,
                    min_overlap_size_in_statistics, drop_na_segments, include_count_users_overlap, output_dir,
                    aggregations_override)


def _total(value: int, round_counts_to: Optional[int]) -> int:  # noqa: F811
    """A number of users that shares are of, rounded to the bucket."""
    return _round_count(value, round_counts_to)


def _shown_rows(result: pd.DataFrame, n_overlap: int, min_overlap_size_in_statistics: Optional[int]) -> pd.DataFrame:  # noqa: F811
    """The rows with an affinity; none where the audience's exact overlap is under the minimum."""
    result = result[result["affinity_ratio"].notna()]
    if min_overlap_size_in_statistics is not None and n_overlap < min_overlap_size_in_statistics:
        result = result.iloc[0:0]
    return result

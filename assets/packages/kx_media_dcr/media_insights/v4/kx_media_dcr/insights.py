"""Audience insights: how strongly each segment and demographic group is represented in
the matched audience compared with the publisher's whole population.

For a group g and an audience type t:
- share in the addressable audience = relevant publisher users in g / all relevant users;
- share in the overlap = matched users of t in g / matched users of t;
- affinity ratio = share in the overlap / share in the addressable audience.
Every published count carries its own figure's noise, drawn for the group's key: for a group
of an audience, the digest of the ids uploaded for the type, the aggregation and the group's
values, never the type's name nor which of the ids matched; for a group of the publisher's own data (its
total, a segment's size), the aggregation and values alone. No figure cancels another's; a group
of an audience below the minimum, and every group of an audience whose published overlap is
below the overlap minimum, is left out; shares lie within [0, 1] and a group's count never
exceeds the published sizes of the groups that contain it. Every audience type of the upload
is listed, matched or not. Every count is drawn, a group's count of nobody included: the
groups are those of the publisher's relevant users (their segments and demographic values),
whether or not a matched user is in them, and a row shows or not by its draw alone. Every draw
is also keyed by the publisher's data the insights read (the relevant users, segments,
demographics, and the matching data behind the overlap), so a refresh of them draws afresh.
Spark does the joins and the grouped counts; only counts per group reach Python.
"""
import json
import os
from typing import Dict, List, Optional

from pyspark.sql import DataFrame, SparkSession

from .error import MediaDcrError
from .logger import get_logger
from .overlap import (grouped_counts, overlap_data, publisher_data, publisher_key, read_uploads, spark_digests,
                      statistics_path, type_key)
from .privacy import FigureNoise, clip_count, clip_share
from .timing import timed, with_timer_report
from .utils import MISSING, aggregation_id, grouped_counts_by_key, publisher_base, write_group_csv as _write_csv

AGGREGATIONS_WITH_DEMOGRAPHICS = (
    ("interest",), ("age",), ("gender",), ("interest", "age"), ("interest", "gender"), ("age", "gender"))
AGGREGATIONS_WITHOUT_DEMOGRAPHICS = (("interest",),)
RATIO_COLUMNS = ["affinity_ratio", "share_in_overlap", "share_in_addressable_audience"]
ABSOLUTE_COLUMNS = ["addressable_audience_size", "count_users_overlap"]
# Published figures.
TOTAL_FIGURE = "insights.total_publisher"
SEGMENT_FIGURE = "insights.addressable_audience_size"
COUNT_FIGURE = "insights.count"
AUDIENCE_FIGURE = "insights.audience_size"
# The smallest group of an audience that is shown where the room sets none.
MIN_GROUP_SIZE = 50


def published_count(noise: FigureNoise, figure: str, key, count: int) -> int:
    """The group's count with the figure's noise drawn for the group's key. A group of nobody is
    drawn like any other: were it published as 0, a row that the rest of an audience cannot be
    in would show now and then for a member alone."""
    return noise.count(figure, key, count)


def audience_sizes(ss: SparkSession, overlap_path: str, matched: DataFrame, audience_types: List[str],
                   noise: FigureNoise, keys: Dict[str, object]) -> Dict[str, int]:
    """The published size of each audience: the overlap size that the overlap statistics
    publish (0 where they hide it), so insights draw no second noise for the same audience;
    without statistics, the matched users' count with the figure's own noise."""
    path = statistics_path(overlap_path)
    if os.path.exists(path):
        published = {r["audience_type"]: r["overlap_size"] or 0 for r in ss.read.parquet(path).collect()}
        return {t: published.get(t, 0) for t in audience_types}
    counts = grouped_counts(matched, ["audience_type"], "user_id")
    return {t: published_count(noise, AUDIENCE_FIGURE, keys[t], counts.get((t,), 0)) for t in audience_types}


@with_timer_report
@timed("data_insights")
def compute_data_insights(output_dir: str, ss: SparkSession, segments_path: str, relevant_users_path: str,
                          overlap_path: str, audiences_path: str, matching_path: Optional[str] = None,
                          demographics_path: Optional[str] = None, temp_dir: Optional[str] = None,
                          min_postmatch_postround_segment_size: Optional[int] = None,
                          min_overlap_size_in_statistics: Optional[int] = None, round_floats_to: int = 3,
                          drop_na_segments: bool = True, store_results_as_csv: bool = False, add_noise: bool = True,
                          hide_absolute_values_from_insights: bool = False, timer_ref=None) -> None:
    # The secret is read first, so a computation without it writes nothing. The matched users
    # come from the overlap; the matching data is not read again, its digest is the overlap's.
    FigureNoise(add_noise)
    with timer_ref.nested("publisher_data"):
        frames = {"users": ss.read.parquet(relevant_users_path), "segments": ss.read.parquet(segments_path)}
        if demographics_path is not None:
            frames["demographics"] = ss.read.parquet(demographics_path)
        digests = {**overlap_data(overlap_path), **spark_digests(frames)}
    noise = FigureNoise(add_noise, data=publisher_data(digests))
    min_pair = MIN_GROUP_SIZE if min_postmatch_postround_segment_size is None else min_postmatch_postround_segment_size
    min_overlap = min_overlap_size_in_statistics or 0
    base = publisher_base(ss, relevant_users_path, segments_path, demographics_path).cache()
    matched = ss.read.parquet(overlap_path).join(base, "user_id").cache()
    audience_types = sorted(r["audience_type"] for r in
                            ss.read.parquet(audiences_path).select("audience_type").distinct().collect()
                            if r["audience_type"] is not None)
    # A user with several matching ids is one user of the audience.
    uploads = read_uploads(overlap_path)
    keys = {t: uploads[t] for t in audience_types if t in uploads}
    if len(keys) < len(audience_types):
        raise MediaDcrError.from_safe("The audience types' uploads are not available")
    audience_size = audience_sizes(ss, overlap_path, matched, audience_types, noise,
                                   {t: type_key(keys[t], t) for t in audience_types})
    aggregations = AGGREGATIONS_WITHOUT_DEMOGRAPHICS if demographics_path is None else AGGREGATIONS_WITH_DEMOGRAPHICS
    # The whole population and the groups of every aggregation are counted together, and so are
    # the matched users of each type in them: two aggregations, whatever their number.
    segments = grouped_counts_by_key(base, [(), *aggregations])
    matched_groups = grouped_counts_by_key(matched, [("audience_type", *columns) for columns in aggregations])
    total = published_count(noise, TOTAL_FIGURE, publisher_key(), segments[()].get((), 0))
    # Every aggregation's column is aggregated alone too: its groups are the column's values.
    possible = {columns[0]: sorted(key[0] for key in groups) for columns, groups in segments.items()
                if len(columns) == 1}
    names_tail = RATIO_COLUMNS + ([] if hide_absolute_values_from_insights else ABSOLUTE_COLUMNS)
    audiences: Dict[str, dict] = {t: {"audience_type": t, "aggregations": []} for t in audience_types}
    for columns in aggregations:
        segment_sizes = {k: published_count(noise, SEGMENT_FIGURE, publisher_key(*columns, *k), n)
                         for k, n in segments[columns].items()}
        pairs = matched_groups[("audience_type", *columns)]
        for audience_type in audience_types:
            audience = audience_size[audience_type]
            rows = []
            for combination, segment_size in segment_sizes.items():
                count = pairs.get((audience_type, *combination), 0)
                key = type_key(keys[audience_type], audience_type, *columns, *combination)
                # A group's count never exceeds the published sizes of its audience and segment.
                pair = clip_count(published_count(noise, COUNT_FIGURE, key, count), min(audience, segment_size))
                if pair < max(min_pair, 1) or audience < max(min_overlap, 1) or not total or not segment_size:
                    continue
                if drop_na_segments and "interest" in columns and combination[columns.index("interest")] == MISSING:
                    continue
                share_addressable = clip_share(segment_size / total)
                share_overlap = clip_share(pair / audience)
                ratios = [share_overlap / share_addressable, share_overlap, share_addressable]
                row = list(combination) + [round(r, round_floats_to) for r in ratios]
                if not hide_absolute_values_from_insights:
                    row += [segment_size, pair]
                rows.append(row)
            names = list(columns) + names_tail
            # The audience entries carry no reach: the type text is kept whole.
            audiences[audience_type]["aggregations"].append({
                "id": aggregation_id(audience_type, columns),
                "aggregation": [{"column": c, "possible_values": possible[c]} for c in columns],
                "audience_type": audience_type,
                "columns": names,
                "rows": rows,
            })
            if store_results_as_csv:
                _write_csv(output_dir, audience_type, columns, names, rows)
    base.unpersist()
    matched.unpersist()
    result = {} if hide_absolute_values_from_insights else {"total_publisher": total}
    result["audiences"] = list(audiences.values())
    with open(os.path.join(output_dir, "segments.json"), "w") as segments_file:
        json.dump(result, segments_file)
    get_logger().info("Insights computed for %d audience types", len(audiences))

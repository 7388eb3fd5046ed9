"""Audience insights: how strongly each segment and demographic group is represented in
the matched audience compared with the publisher's whole population.

For a group g and an audience type t:
- share in the addressable audience = relevant publisher users in g / all relevant users;
- share in the overlap = matched users of t in g / matched users of t;
- affinity ratio = share in the overlap / share in the addressable audience.
Every published count carries noise drawn from the task's secret, the figure it is and the
key of its group as the requester defined it: the ids uploaded for the audience type (which
the overlap recorded) with the group's columns and values, never which of those ids matched;
the publisher's own groups are keyed by their columns and values. Every draw is also keyed by
the publisher's data the insights read (the overlap's matching data, the relevant users, the
segments and the demographics), so a refresh of them draws afresh. The groups are those of the
publisher's data, and each is drawn for every type whether or not a matched user is in it:
a group of nobody that never showed, beside a group of one that shows now and then, would
tell that its one user is matched. Counts are rounded; shares are clipped to [0, 1]. Groups
whose noisy count is below the minimum group size and the groups of an audience type whose
noisy size is below the minimum audience size are left out, but every type of the
advertiser's upload is listed, matched or not. Spark does the joins and the grouped counts;
only those per group reach Python.
"""
import json
import os
from typing import Dict, List, Optional, Sequence

from pyspark.sql import SparkSession

from .logger import get_logger
from .rounding import AUDIENCE_ROUNDING, SEGMENT_ROUNDING, round_to
from .timing import timed, with_timer_report
from .utils import MISSING, aggregation_id, grouped_counts_by_key, publisher_base, write_group_csv as _write_csv
from .minimums import MIN_AUDIENCE_SIZE, MIN_INSIGHTS_GROUP_SIZE
from .privacy import FigureNoise, RequestKey, clip_count, clip_share, shown
from .publisher_data import bound
from .request_keys import audience_data, key_of, recorded_overlap_counts, recorded_type_keys
from .node_failures import fail_closed
from .parquet_check import check_upload, read_upload

AGGREGATIONS_WITH_DEMOGRAPHICS = (
    ("interest",), ("age",), ("gender",), ("interest", "age"), ("interest", "gender"), ("age", "gender"))
AGGREGATIONS_WITHOUT_DEMOGRAPHICS = (("interest",),)
RATIO_COLUMNS = ["affinity_ratio", "share_in_overlap", "share_in_addressable_audience"]
ABSOLUTE_COLUMNS = ["addressable_audience_size", "count_users_overlap"]
OVERLAP_METADATA = "overlap.metadata.json"
SEGMENTS = "segments.json"
# What each noisy count measures: the publisher users of a group, and the matched users of a
# type in a group (a type's own matched users are the overlap's draw).
SEGMENT_FIGURE = "insights.addressable_users"
PAIR_FIGURE = "insights.count"


def _advertiser_types(overlap_path: str) -> List[str]:
    """The audience types the overlap recorded for the advertiser's upload, matched or not."""
    try:
        with open(os.path.join(os.path.dirname(overlap_path), OVERLAP_METADATA)) as source:
            return [str(t) for t in json.load(source)["audiences"]]
    except (OSError, ValueError, KeyError, TypeError):
        return []


@with_timer_report
@timed("data_insights")
def compute_data_insights(output_dir: str, ss: SparkSession, segments_path: str, relevant_users_path: str,
                          overlap_path: str, audiences_path: Optional[str] = None, matching_path: Optional[str] = None,
                          demographics_path: Optional[str] = None, temp_dir: Optional[str] = None,
                          min_postmatch_postround_segment_size: Optional[int] = None,
                          min_overlap_size_in_statistics: Optional[int] = None, round_floats_to: int = 3,
                          drop_na_segments: bool = True, store_results_as_csv: bool = False, add_noise: bool = True,
                          hide_absolute_values_from_insights: bool = False,
                          audience_rounding_factor: int = AUDIENCE_ROUNDING,
                          segment_rounding_factor: int = SEGMENT_ROUNDING, timer_ref=None) -> None:
    # The noise is drawn from the task's secret, read before any work.
    noise = FigureNoise(add_noise)
    # The uploads are checked as every upload is before any is read.
    check_upload(audiences_path, "audiences", ["audience_type"], optional=["matching_id"])
    check_upload(segments_path, "segments", ["user_id", "segment"])
    check_upload(demographics_path, "demographics", ["user_id"], optional=["age", "gender"])
    # A computation that fails leaves nothing of what it wrote: the result and any group files.
    written: List[str] = []
    before = set(os.listdir(output_dir))
    with fail_closed(written):
        try:
            _insights(output_dir, ss, segments_path, relevant_users_path, overlap_path, audiences_path,
                      demographics_path, noise, min_postmatch_postround_segment_size, min_overlap_size_in_statistics,
                      round_floats_to, drop_na_segments, store_results_as_csv, hide_absolute_values_from_insights,
                      audience_rounding_factor, segment_rounding_factor)
        except BaseException:
            written += [os.path.join(output_dir, name) for name in sorted(set(os.listdir(output_dir)) - before)]
            raise


def _insights(output_dir: str, ss: SparkSession, segments_path: str, relevant_users_path: str, overlap_path: str,
              audiences_path: Optional[str], demographics_path: Optional[str], noise: FigureNoise,
              min_postmatch_postround_segment_size: Optional[int], min_overlap_size_in_statistics: Optional[int],
              round_floats_to: int, drop_na_segments: bool, store_results_as_csv: bool,
              hide_absolute_values_from_insights: bool, audience_rounding_factor: int,
              segment_rounding_factor: int) -> None:
    min_pair = MIN_INSIGHTS_GROUP_SIZE if min_postmatch_postround_segment_size is None \
        else min_postmatch_postround_segment_size
    min_overlap = MIN_AUDIENCE_SIZE if min_overlap_size_in_statistics is None else min_overlap_size_in_statistics
    # The matched users come from the overlap; the matching data is not read again.
    base = publisher_base(ss, relevant_users_path, segments_path, demographics_path).cache()
    matched = ss.read.parquet(overlap_path).join(base, "user_id").cache()
    typed = read_upload(ss, audiences_path, "audiences") if audiences_path else matched
    # Every type of the advertiser's upload is listed, matched or not, so the list of types
    # tells nothing about which of them reach the publisher's users.
    audience_types = sorted({r["audience_type"] for r in typed.select("audience_type").distinct().collect()
                             if r["audience_type"] is not None} | set(_advertiser_types(overlap_path)))
    # Each type's figures draw from the key of the ids uploaded for it; noisy figures need it.
    overlap_dir = os.path.dirname(overlap_path)
    recorded = recorded_type_keys(overlap_dir)
    type_keys = {t: key_of(recorded, t, noise.enabled) for t in audience_types}
    # Every draw is keyed by the publisher's data the figures count (figures without noise draw
    # nothing and need no recorded data).
    if noise.enabled:
        noise = bound(noise, audience_data(ss, overlap_path, relevant_users_path, segments_path, demographics_path))
    # Shares count users: several users can share one matching id, and each of them is in the overlap.
    aggregations = AGGREGATIONS_WITHOUT_DEMOGRAPHICS if demographics_path is None else AGGREGATIONS_WITH_DEMOGRAPHICS
    # The matched users of each type in the groups of every aggregation are counted in one
    # aggregation, whatever the number of aggregations.
    matched_groups = grouped_counts_by_key(matched, [("audience_type", *columns) for columns in aggregations])
    # A type's size is the overlap's draw read back (0 below the minimum, and for a type the
    # overlap did not record): its matched users counted again under a draw of their own would
    # enter each of them twice.
    overlap_counts = recorded_overlap_counts(overlap_dir)
    noisy_audience = {t: overlap_counts.get(t, 0) for t in audience_types}
    # The publisher's whole population may be shown exactly.
    total = base.select("user_id").distinct().count()
    columns_all = ("interest", "age", "gender")
    possible = {c: sorted(r[c] for r in base.select(c).distinct().collect()) for c in columns_all}
    names_tail = RATIO_COLUMNS + ([] if hide_absolute_values_from_insights else ABSOLUTE_COLUMNS)
    audiences: Dict[str, dict] = {}
    # The groups of every aggregation are counted together too.
    segment_counts = grouped_counts_by_key(base, aggregations)
    for columns in aggregations:
        # The publisher's own groups: keyed by their columns and values alone.
        noisy_segments = {k: noise.count(SEGMENT_FIGURE, RequestKey(None, _columns_part(columns), *k), count)
                          for k, count in segment_counts[columns].items()}
        pair_counts = matched_groups[("audience_type", *columns)]
        for audience_type in audience_types:
            rows = []
            audience_size = noisy_audience[audience_type]
            for combination, segment_size in noisy_segments.items():
                if not shown(audience_size, min_overlap):
                    break
                if drop_na_segments and "interest" in columns and combination[columns.index("interest")] == MISSING:
                    continue
                # A group's matched users: noisy whether or not there are any, never more than
                # the type's nor the group's own (published) size, hidden when the draw is small.
                group = RequestKey(type_keys[audience_type], _columns_part(columns), *combination)
                pair_users = pair_counts.get((audience_type, *combination), 0)
                pair = clip_count(noise.count(PAIR_FIGURE, group, pair_users), min(audience_size, segment_size))
                share_addressable = segment_size / total if total else 0
                if not shown(pair, min_pair) or not share_addressable:
                    continue
                share_overlap = clip_share(pair / audience_size)
                ratios = [share_overlap / share_addressable, share_overlap, share_addressable]
                row = list(combination) + [round(r, round_floats_to) for r in ratios]
                if not hide_absolute_values_from_insights:
                    row += [round_to(segment_size, segment_rounding_factor), round_to(pair, segment_rounding_factor)]
                rows.append(row)
            names = list(columns) + names_tail
            # The audience entries carry no reach: the type text is kept whole.
            entry = audiences.setdefault(audience_type, {"audience_type": audience_type, "aggregations": []})
            entry["aggregations"].append({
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
    result = {} if hide_absolute_values_from_insights else {"total_publisher": round_to(total, audience_rounding_factor)}
    result["audiences"] = list(audiences.values())
    result = _checked(result)
    with open(os.path.join(output_dir, SEGMENTS), "w") as segments_file:
        json.dump(result, segments_file)
    get_logger().info("Insights computed for %d audience types", len(audiences))


def _columns_part(columns: Sequence[str]) -> str:
    """The columns of an aggregation as one part of a group's key."""
    return json.dumps(list(columns))


def _checked(result: dict) -> dict:
    """The insights as they are written; a revision that checks their form before they are
    written replaces this."""
    return result

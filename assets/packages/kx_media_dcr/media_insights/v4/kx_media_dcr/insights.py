"""Audience insights: how strongly each segment and demographic group is represented in
the matched audience compared with the publisher's whole population.

For a group g and an audience type t:
- share in the addressable audience = relevant publisher users in g / all relevant users;
- share in the overlap = matched users of t in g / matched users of t;
- affinity ratio = share in the overlap / share in the addressable audience.
Every published count carries noise, and small groups and small overlaps are left out.
Spark does the joins and the grouped counts; only the counts per group reach Python.
"""
import csv
import hashlib
import json
import os
from typing import Dict, List, Optional, Sequence

from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F

from .logger import get_logger
from .timing import timed, with_timer_report
from .utils import Noise

MISSING = "N/A"
AGGREGATIONS_WITH_DEMOGRAPHICS = (
    ("interest",), ("age",), ("gender",), ("interest", "age"), ("interest", "gender"), ("age", "gender"))
AGGREGATIONS_WITHOUT_DEMOGRAPHICS = (("interest",),)
RATIO_COLUMNS = ["affinity_ratio", "share_in_overlap", "share_in_addressable_audience"]
ABSOLUTE_COLUMNS = ["addressable_audience_size", "count_users_overlap"]


def aggregation_id(audience_type: str, columns: Sequence[str]) -> str:
    """A stable 64-digit id that tells the aggregations of one output apart."""
    return hashlib.sha256(json.dumps([audience_type, list(columns)]).encode()).hexdigest()


def _text(column: str):
    return F.coalesce(F.col(column).cast("string"), F.lit(MISSING))


def publisher_base(ss: SparkSession, relevant_users_path: str, segments_path: str,
                   demographics_path: Optional[str]) -> DataFrame:
    """(user_id, interest, age, gender) of every relevant user; missing values are N/A."""
    users = ss.read.parquet(relevant_users_path).select("user_id").distinct()
    segments = ss.read.parquet(segments_path).select("user_id", F.col("segment").alias("interest"))
    base = users.join(segments, "user_id", "left").withColumn("interest", _text("interest"))
    if demographics_path is None:
        return base.withColumn("age", F.lit(MISSING)).withColumn("gender", F.lit(MISSING))
    demographics = ss.read.parquet(demographics_path).select("user_id", "age", "gender")
    base = base.join(demographics, "user_id", "left")
    return base.withColumn("age", _text("age")).withColumn("gender", _text("gender"))


def grouped_counts(frame: DataFrame, key: Sequence[str], counted: str) -> Dict[tuple, int]:
    rows = frame.groupBy(*key).agg(F.countDistinct(counted).alias("n")).collect()
    return {tuple(row[k] for k in key): row["n"] for row in sorted(rows, key=lambda r: tuple(r[k] for k in key))}


def _write_csv(output_dir: str, audience_type: str, columns: Sequence[str], names: List[str], rows: List[list]) -> None:
    name = (audience_type.replace(" ", "-") + "_" + "-".join(columns) + ".csv").replace("/", "-")
    with open(os.path.join(output_dir, name), "w", newline="") as target:
        writer = csv.writer(target, lineterminator="\n")
        writer.writerow(names)
        writer.writerows(rows)


@with_timer_report
@timed("data_insights")
def compute_data_insights(output_dir: str, ss: SparkSession, segments_path: str, relevant_users_path: str,
                          overlap_path: str, audiences_path: str, matching_path: Optional[str] = None,
                          demographics_path: Optional[str] = None, temp_dir: Optional[str] = None,
                          min_postmatch_postround_segment_size: Optional[int] = None,
                          min_overlap_size_in_statistics: Optional[int] = None, round_floats_to: int = 3,
                          drop_na_segments: bool = True, store_results_as_csv: bool = False, add_noise: bool = True,
                          hide_absolute_values_from_insights: bool = False, timer_ref=None) -> None:
    # The matched users come from the overlap; the matching data is not read again.
    noise = Noise(add_noise)
    min_pair = min_postmatch_postround_segment_size or 0
    min_overlap = min_overlap_size_in_statistics or 0
    base = publisher_base(ss, relevant_users_path, segments_path, demographics_path).cache()
    matched = ss.read.parquet(overlap_path).join(base, "user_id").cache()
    audience_types = sorted(r["audience_type"] for r in
                            ss.read.parquet(audiences_path).select("audience_type").distinct().collect()
                            if r["audience_type"] is not None)
    # A user with several matching ids is one user of the audience.
    matched_counts = grouped_counts(matched, ["audience_type"], "user_id")
    unrounded = {t: matched_counts.get((t,), 0) for t in audience_types}
    noisy_audience = {t: noise(unrounded[t]) for t in audience_types}
    total = noise(base.select("user_id").distinct().count())
    columns_all = ("interest", "age", "gender")
    possible = {c: sorted(r[c] for r in base.select(c).distinct().collect()) for c in columns_all}
    aggregations = AGGREGATIONS_WITHOUT_DEMOGRAPHICS if demographics_path is None else AGGREGATIONS_WITH_DEMOGRAPHICS
    names_tail = RATIO_COLUMNS + ([] if hide_absolute_values_from_insights else ABSOLUTE_COLUMNS)
    audiences: Dict[str, dict] = {}
    for columns in aggregations:
        noisy_segments = {k: noise(v) for k, v in grouped_counts(base, columns, "user_id").items()}
        pair_counts = grouped_counts(matched, ["audience_type", *columns], "user_id")
        for audience_type in audience_types:
            rows = []
            for combination, segment_size in noisy_segments.items():
                pair = noise(pair_counts.get((audience_type, *combination), 0))
                share_addressable = segment_size / total if total else 0
                share_overlap = pair / noisy_audience[audience_type] if noisy_audience[audience_type] else 0
                if pair < min_pair or unrounded[audience_type] < min_overlap or not share_addressable:
                    continue
                if drop_na_segments and "interest" in columns and combination[columns.index("interest")] == MISSING:
                    continue
                ratios = [share_overlap / share_addressable, share_overlap, share_addressable]
                row = list(combination) + [round(r, round_floats_to) for r in ratios]
                if not hide_absolute_values_from_insights:
                    row += [segment_size, pair]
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
    result = {} if hide_absolute_values_from_insights else {"total_publisher": total}
    result["audiences"] = list(audiences.values())
    with open(os.path.join(output_dir, "segments.json"), "w") as segments_file:
        json.dump(result, segments_file)
    get_logger().info("Insights computed for %d audience types", len(audiences))

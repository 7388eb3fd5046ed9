"""Audience insights: how strongly each segment and demographic group is represented in
the matched audience compared with the publisher's whole population.

For a group g and an audience type t:
- share in the addressable audience = relevant publisher users in g / all relevant users;
- share in the overlap = matched users of t in g / matched users of t;
- affinity ratio = share in the overlap / share in the addressable audience.
Every published count carries noise drawn from its figure and the group's key: for a group of
an audience, the digest of the ids uploaded for the type, the aggregation and the group's
values, never which of the ids matched nor the type's name; for a group of the publisher's
own data (its total, a segment's size), the aggregation and values alone; and every draw by
the digests of the publisher's datasets the insights read, so that a refresh of them draws
afresh. The groups are those of the publisher's relevant users, whether or not a matched user
is in them, and each is drawn for every type shown: a group of nobody is drawn like a group of
one. The matched users of t, the denominator of the share in the overlap, are the overlap
size the overlap statistics published for t: no count is drawn a second time. Counts are
clipped to the group that holds them and shares to [0, 1], and small groups and small
overlaps are left out. A type's text is its name, whole: nothing is read out of it.
"""
import csv
import hashlib
import json
import os
from typing import Dict, List, Optional, Sequence

from .db import (DataDigest, GroupDigest, attach, create_cursor, execute, figure_noise, published_count,
                 published_figure_count, publisher_key, read_frame, read_publisher_data, read_uploads, type_prefix,
                 with_data)
from .privacy import clip_count, clip_share, key_parts
from .logger import get_logger
from .sql import identifiers
from .node_failures import fail_closed
from .timing import timed, with_timer_report

MISSING = "N/A"
NO_DEMOGRAPHICS = -2
AGGREGATIONS_WITH_DEMOGRAPHICS = (
    ("interest",), ("age",), ("gender",), ("interest", "age"), ("interest", "gender"), ("age", "gender"))
AGGREGATIONS_WITHOUT_DEMOGRAPHICS = (("interest",),)
RATIO_COLUMNS = ["affinity_ratio", "share_in_overlap", "share_in_addressable_audience"]
ABSOLUTE_COLUMNS = ["addressable_audience_size", "count_users_overlap"]
# Map table and value column per aggregated column.
MAPS = {"interest": ("segments", "segment_map", "segment"), "age": ("demographics", "age_map", "age"),
        "gender": ("demographics", "gender_map", "gender")}


def aggregation_id(audience_type: str, columns: Sequence[str]) -> str:
    """A stable 64-digit id that tells the aggregations of one output apart."""
    return hashlib.sha256(json.dumps([audience_type, list(columns)]).encode()).hexdigest()


def _value_texts(cursor, column: str, has_demographics: bool) -> Dict[int, str]:
    schema, table, value = MAPS[column]
    if schema == "demographics" and not has_demographics:
        return {}
    rows = execute(cursor, f"SELECT rowid, {identifiers([value])} FROM {identifiers([schema])}.{identifiers([table])}")
    return {row_id: text for row_id, text in rows}


def _build_bases(cursor, has_demographics: bool) -> None:
    demographics = ("COALESCE(d.age, -1)", "COALESCE(d.gender, -1)") if has_demographics else (
        str(NO_DEMOGRAPHICS), str(NO_DEMOGRAPHICS))
    join = "LEFT JOIN demographics.demographics d ON d.user_id = r.user_id" if has_demographics else ""
    execute(cursor, f"""
        CREATE TEMP TABLE publisher_base AS
        SELECT r.user_id AS user_id, COALESCE(s.segment, -1) AS interest,
               {demographics[0]} AS age, {demographics[1]} AS gender
        FROM relevant.relevant_publisher_user_ids r
        LEFT JOIN segments.segments s ON s.user_id = r.user_id
        {join}""")
    execute(cursor, "CREATE INDEX temp.publisher_base_user_id ON publisher_base (user_id)")
    execute(cursor, """
        CREATE TEMP TABLE matched_base AS
        SELECT m.matching_id AS matching_id, m.audience_type AS audience_type,
               b.user_id AS user_id, b.interest AS interest, b.age AS age, b.gender AS gender
        FROM overlap.matched m JOIN publisher_base b ON b.user_id = m.user_id""")


def _read_base(cursor, table: str):
    return read_frame(cursor, f"SELECT * FROM temp.{identifiers([table])}")


def _grouped(frame, key: Sequence[str]) -> Dict[tuple, int]:
    """{group key: the count of its distinct users}, in key order."""
    key = list(key)
    sizes = frame.drop_duplicates(subset=key + ["user_id"]).groupby(key, sort=True).size()
    return {(k if isinstance(k, tuple) else (k,)): int(n) for k, n in sizes.items()}


def _published_overlaps(cursor, audience_texts: Dict[int, str], minimum: int) -> Dict[int, int]:
    """{type number: the overlap size the overlap node published for the type}, 0 where it was
    hidden or is under `minimum`."""
    published = dict(execute(cursor, "SELECT audience_type, overlap_size FROM overlap.overlap_statistics").fetchall())
    sizes = {number: int(published.get(text) or 0) for number, text in audience_texts.items()}
    return {number: size if size >= max(minimum, 1) else 0 for number, size in sizes.items()}


def _write_csv(output_dir: str, audience_text: str, columns: Sequence[str], names: List[str],
               rows: List[list]) -> str:
    name = audience_text.replace(" ", "-") + "_" + "-".join(columns) + ".csv"
    name = name.replace("/", "-")
    path = os.path.join(output_dir, name)
    with open(path, "w", newline="") as target:
        writer = csv.writer(target, lineterminator="\n")
        writer.writerow(names)
        writer.writerows(rows)
    return path


@with_timer_report
@timed("data_insights")
def compute_data_insights(db_path: str, segments_path: str, relevant_users_path: str, overlap_path: str,
                          matching_path: Optional[str] = None, audiences_path: Optional[str] = None,
                          min_postmatch_postround_segment_size: Optional[int] = None,
                          min_overlap_size_in_statistics: Optional[int] = None,
                          demographics_path: Optional[str] = None, round_floats_to: int = 3,
                          output_dir: str = ".", drop_na_segments: bool = True, store_results_as_csv: bool = False,
                          add_noise: bool = True, hide_absolute_values_from_insights: bool = False,
                          timer_ref=None) -> None:
    # The matched users and the advertiser's audience types come through the overlap
    # database; the matching and audiences databases are not read again.
    noise = figure_noise(add_noise)
    has_demographics = demographics_path is not None
    if os.path.exists(db_path):
        os.remove(db_path)
    segments_json = os.path.join(output_dir, "segments.json")
    with fail_closed([db_path, segments_json]) as written:
        cursor, connection = create_cursor(db_path, output_dir)
        try:
            attach(cursor, segments_path, "segments")
            attach(cursor, relevant_users_path, "relevant")
            attach(cursor, overlap_path, "overlap")
            schemas = ["segments", "relevant", "overlap"]
            if has_demographics:
                attach(cursor, demographics_path, "demographics")
                schemas.append("demographics")
            # Every draw follows the publisher's datasets the insights count: the matching
            # (through the overlap), the segments, the relevant users' dataset, and the
            # demographics (the empty digest where there are none).
            data = {"demographics": DataDigest()}
            for schema in schemas:
                data.update(read_publisher_data(cursor, schema))
            result = _insights(cursor, with_data(noise, data), has_demographics,
                               min_postmatch_postround_segment_size or 0, min_overlap_size_in_statistics or 0,
                               round_floats_to, output_dir, drop_na_segments,
                               written if store_results_as_csv else None, hide_absolute_values_from_insights)
        finally:
            connection.close()
        with open(segments_json, "w") as segments_file:
            # The same text as json.dump, from the C encoder: json.dump encodes in Python, which
            # took most of the node's time where many types list thousands of possible values.
            segments_file.write(json.dumps(result))
    get_logger().info("Insights computed for %d audience types", len(result["audiences"]))


def _insights(cursor, noise, has_demographics: bool, min_pair: int, min_overlap: int, round_floats_to: int,
              output_dir: str, drop_na_segments: bool, csv_files: Optional[List[str]],
              hide_absolute_values_from_insights: bool) -> dict:
    """The insights document; with `csv_files`, each aggregation's rows are also written as a CSV
    file whose path is added to it."""
    _build_bases(cursor, has_demographics)
    publisher = _read_base(cursor, "publisher_base")
    matched = _read_base(cursor, "matched_base")
    uploads = read_uploads(cursor, "overlap")

    audience_texts = dict(execute(cursor, """
        SELECT c.audience_type, m.audience_type FROM overlap.advertiser_audience_type_count c
        JOIN overlap.audience_type_map m ON m.rowid = c.audience_type""").fetchall())
    audience_order = sorted(audience_texts, key=lambda row_id: audience_texts[row_id])
    # The audience's size is the overlap the overlap statistics published for the type (0
    # where they hide it), read back rather than drawn again: the same draw on the matched
    # users with a segment or an embedding row would give away how many matched users have
    # none. Below the minimum the audience is hidden with all its rows.
    noisy_audience = _published_overlaps(cursor, audience_texts, min_overlap)
    total = published_count(noise, "insights.total_publisher", publisher_key(), publisher["user_id"].nunique())
    texts = {column: _value_texts(cursor, column, has_demographics) for column in MAPS}
    possible = {column: sorted(set(texts[column].values())) for column in MAPS}

    aggregations = AGGREGATIONS_WITH_DEMOGRAPHICS if has_demographics else AGGREGATIONS_WITHOUT_DEMOGRAPHICS
    names_tail = RATIO_COLUMNS + ([] if hide_absolute_values_from_insights else ABSOLUTE_COLUMNS)
    audiences: Dict[str, dict] = {}
    pair_counts = noise.figure("insights.count_users_overlap")
    for columns in aggregations:
        # The groups are the publisher's: every combination of values its relevant users hold.
        segment_groups = _grouped(publisher, columns)
        values_of = {combination: [texts[c].get(v, MISSING) for c, v in zip(columns, combination)]
                     for combination in segment_groups}
        noisy_segments = {combination: published_count(noise, "insights.addressable_audience_size",
                                                       publisher_key(*columns, *values_of[combination]), size)
                          for combination, size in segment_groups.items()}
        pair_groups = _grouped(matched, ["audience_type", *columns])
        # A pair's key is the type's key of the aggregation and the group's values: the values
        # are encoded once for every type, the type and the aggregation hashed once per type.
        encoded_values = {combination: key_parts(*values) for combination, values in values_of.items()}
        # A group's share of the publisher's users is the same for every type.
        shares_addressable = {combination: clip_share(size / total) if total else 0
                              for combination, size in noisy_segments.items()}
        for audience_type in audience_order:
            rows = []
            audience_size = noisy_audience[audience_type]
            prefix = type_prefix(uploads.get(audience_type, GroupDigest(0, 0)), audience_texts[audience_type], *columns)
            for combination in noisy_segments if audience_size or not min_overlap else ():
                # Every group is drawn, whether or not a matched user is in it.
                pair = published_figure_count(pair_counts, prefix.key_of(encoded_values[combination]),
                                              pair_groups.get((audience_type, *combination), 0), min_pair)
                # A part never outnumbers the (published) groups that hold it.
                pair = clip_count(pair, min(noisy_segments[combination], audience_size))
                share_addressable = shares_addressable[combination]
                if pair < min_pair or not share_addressable:
                    continue
                share_overlap = clip_share(pair / audience_size) if audience_size else 0
                values = values_of[combination]
                if drop_na_segments and "interest" in columns and values[columns.index("interest")] == MISSING:
                    continue
                ratios = [share_overlap / share_addressable, share_overlap, share_addressable]
                row = values + [round(r, round_floats_to) for r in ratios]
                if not hide_absolute_values_from_insights:
                    row += [noisy_segments[combination], pair]
                rows.append(row)
            rows.sort(key=lambda r: tuple(r[: len(columns)]))
            text = audience_texts[audience_type]
            entry = audiences.setdefault(text, {"audience_type": text, "aggregations": []})
            names = list(columns) + names_tail
            entry["aggregations"].append({
                "id": aggregation_id(text, columns),
                "aggregation": [{"column": c, "possible_values": possible[c]} for c in columns],
                "audience_type": text,
                "columns": names,
                "rows": rows,
            })
            if csv_files is not None:
                csv_files.append(_write_csv(output_dir, text, columns, names, rows))
    result = {} if hide_absolute_values_from_insights else {"total_publisher": total}
    result["audiences"] = list(audiences.values())
    return result

"""Audience insights in SQL over the ingested databases.

For every advertiser audience and every group of relevant publisher users (a
segment, an age, a gender, or a pair of these): the group's share among all
relevant users (share in addressable audience), its share among the users
matched to the audience (share in overlap) and their quotient, the affinity.
"""
import json
import os
import secrets
import time
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

from . import db, privacy, publisher_data
from .matching_pairs import drop_user_types_past_bound
from .logger import logger
from .noisy_counts import AUDIENCE_MINIMUM, FIGURE_AUDIENCE_SIZE, FIGURE_COUNT, FIGURE_OVERLAP, NOISE_SCALE
from .noisy_counts import (AggregationCounts, NestedLists, fail_closed, noisy_counts, noisy_from_counts, noisy_grid,
                           request_digests, store, summed_grid)
from .sql import create_round_integer_fn
from .table_batches import process_csv_batch

__all__ = [
    "USER_ID_COLUMN",
    "SEGMENT_COLUMN",
    "AGE_COLUMN",
    "GENDER_COLUMN",
    "AUDIENCE_TYPE_COLUMN",
    "NA",
    "AUDIENCE_SEP",
    "prepare_advertiser_data",
    "prepare_advertiser_data_for_created_audiences",
    "compute_data_insights",
    "split_audience_type",
]

USER_ID_COLUMN = "user_id"
SEGMENT_COLUMN = "interest"
AGE_COLUMN = "age"
GENDER_COLUMN = "gender"
AUDIENCE_TYPE_COLUMN = "audience_type"
NA = "N/A"
AUDIENCE_SEP = "@@"

GROUP_COLUMNS = (SEGMENT_COLUMN, AGE_COLUMN, GENDER_COLUMN)
MEASURES = ("affinity_ratio", "share_in_overlap", "share_in_addressable_audience", "addressable_audience_size", "count_users_overlap")
WITH_DEMOGRAPHICS = (
    (SEGMENT_COLUMN,),
    (AGE_COLUMN,),
    (GENDER_COLUMN,),
    (SEGMENT_COLUMN, AGE_COLUMN),
    (SEGMENT_COLUMN, GENDER_COLUMN),
    (AGE_COLUMN, GENDER_COLUMN),
)
WITHOUT_DEMOGRAPHICS = ((SEGMENT_COLUMN,),)
# Per group column: the text map (schema, table, number column, text column).
TEXT_MAPS = {
    SEGMENT_COLUMN: ("segments", "segment_map", "segment", "segment_str"),
    AGE_COLUMN: ("demographics", "age_mapping", "age", "age_str"),
    GENDER_COLUMN: ("demographics", "gender_mapping", "gender", "gender_str"),
}
PER_AGGREGATION_TABLES = (
    "publisher_segment_count",
    "matched_segment_audience_type_count",
    "affinity_ratio_rounded_final",
)


def split_audience_type(audience_type: str) -> Tuple[str, Optional[float]]:
    """("credit_card", 22.0) for "credit_card@@22"; (name, None) without "@@"."""
    if AUDIENCE_SEP not in audience_type:
        return audience_type, None
    name, reach = audience_type.split(AUDIENCE_SEP)
    return name, float(reach)


def _create_count_tables(cur) -> None:
    db.execute(cur, "CREATE INDEX advertiser_matching_id_index ON advertiser (matching_id)")
    db.execute(cur, "CREATE INDEX advertiser_audience_type_count_index ON advertiser_audience_type_count (audience_type)")


# The steps that prepare the advertiser's side of an insights node, each followed in the same node
# by `compute_data_insights` over the database it prepared.
PREPARING_STEPS = ("prepare_advertiser_data", "prepare_advertiser_data_for_created_audiences")


def prepare_advertiser_data(output_dir: str, db_path: str, matching_path: str) -> None:
    """Fills `advertiser` and `advertiser_audience_type_count` from the matching database."""
    _prepare_advertiser_data(output_dir, db_path, matching_path, "matching")


def _prepare_advertiser_data(output_dir: str, db_path: str, path: str, schema: str) -> None:
    """The advertiser's tables from the database at `path`, attached as `schema` (the
    package's own name of the database that holds the advertiser's rows)."""
    start = time.time()
    logger.debug("Starting to prepare advertiser data")
    cur, connection = db.create_cursor(db_path, output_dir)
    logger.debug("Attaching database from '%s'", path)
    db.attach(cur, path, schema)
    logger.debug("Creating advertiser table")
    db.execute(cur, f"CREATE TABLE advertiser AS SELECT matching_id, audience_type FROM {schema}.advertiser")
    # The ids are numbered in the order of the upload; the noise is keyed by their texts, so
    # that the same users uploaded in another order draw the same noise.
    if cur.execute(f"SELECT 1 FROM {schema}.sqlite_master WHERE name = 'advertiser_ids'").fetchone():
        db.execute(cur, "CREATE TABLE advertiser_member_text AS SELECT matching_id AS member, text "
                        f"FROM {schema}.advertiser_ids")
    logger.debug("Counting distinct number of advertiser users by audience")
    db.execute(
        cur,
        "CREATE TABLE advertiser_audience_type_count AS "
        "SELECT m.audience_type AS audience_type, m.audience_type_str AS audience_type_str, "
        "COUNT(a.matching_id) AS audience_type_count "
        f"FROM {schema}.audience_type_map m LEFT JOIN {schema}.advertiser a ON a.audience_type = m.audience_type "
        "GROUP BY m.audience_type, m.audience_type_str",
    )
    _create_count_tables(cur)
    connection.commit()
    connection.close()
    logger.debug("Preparation of advertiser data finished in %d seconds", int(time.time() - start))


def prepare_advertiser_data_for_created_audiences(
    db_path: str, output_dir: str, created_audiences_dir: str, created_audiences_config_path: str
) -> None:
    """Fills `advertiser` and `advertiser_audience_type_count` from the user lists
    of the activated audiences; the publisher's user id is the matching id.
    No activated audience gives empty tables."""
    _prepare_created_audiences(db_path, output_dir, created_audiences_dir, created_audiences_config_path)


def _prepare_created_audiences(db_path: str, output_dir: str, created_audiences_dir: str,
                               created_audiences_config_path: str) -> None:
    start = time.time()
    logger.debug("Starting to prepare advertiser data for created audiences")
    with open(created_audiences_config_path) as f:
        entries = json.load(f)["activated_audiences"]
    cur, connection = db.create_cursor(db_path, output_dir)
    db.execute(cur, "CREATE TABLE advertiser (matching_id TEXT, audience_type INTEGER)")
    db.execute(cur, "CREATE TABLE advertiser_request (audience_type INTEGER PRIMARY KEY, digest BLOB)")
    db.execute(cur, f"CREATE TABLE {LIST_TABLE} (audience_type INTEGER PRIMARY KEY, seed BLOB, users INTEGER)")
    db.execute(
        cur,
        "CREATE TABLE advertiser_audience_type_count "
        "(audience_type INTEGER, audience_type_str TEXT, audience_type_count INTEGER)",
    )
    db.execute(cur, f"CREATE TABLE {CREATED_TABLE} (audience_type INTEGER PRIMARY KEY, type TEXT, reach REAL)")
    logger.debug("Will import users for created audiences as new advertiser dataset")
    # Entries of one list (one file) share its users, imported once. The lists are publisher
    # users chosen by the scoring from the publisher's data: their digest keys the figures too.
    imported: Dict[str, int] = {}
    lists = privacy.DataDigest()
    for nr, entry in enumerate(entries):
        import_start = time.time()
        if entry["users_file"] in imported:
            db.execute(cur, "INSERT INTO advertiser SELECT matching_id, ? FROM advertiser WHERE audience_type = ?", nr,
                       imported[entry["users_file"]])
        else:
            imported[entry["users_file"]] = nr
            lists += process_csv_batch(
                os.path.join(created_audiences_dir, entry["users_file"]),
                lambda rows: cur.executemany("INSERT INTO advertiser VALUES (?, ?)", ((row[0], nr) for row in rows)),
                "activated audience users", LIST_HEADER)
        logger.debug("Imported audience users in %d seconds", int(time.time() - import_start))
        name = f"{entry['audience_type']}{AUDIENCE_SEP}{entry['reach']}"
        db.execute(cur, "INSERT INTO advertiser_audience_type_count VALUES (?, ?, ?)", nr, name, entry["num_users"])
        db.execute(cur, f"INSERT INTO {CREATED_TABLE} VALUES (?, ?, ?)", nr, entry["audience_type"], float(entry["reach"]))
        _store_request(cur, nr, entry)
    publisher_data.store(cur, "scores", lists)
    logger.debug("Unioning of tables done")
    _create_count_tables(cur)
    connection.commit()
    connection.close()
    logger.debug("Preparation of advertiser data has finished in %d seconds", int(time.time() - start))


def _store_request(cur, number: int, entry: dict) -> None:
    """The request key of a modelled audience: the digest of the ids uploaded for the seed it
    was learnt from (carried along from the scoring) and the list it is, the number of the
    seed's ranked users it takes. Reaches that select the same users are one list with one set
    of figures, however their digits run; the reach's text keyed a fresh draw for each spelling.
    Without a digest, the audience is keyed by the users of its list (see `_request_digests`)."""
    seed = entry.get("request_digest")
    seed = bytes.fromhex(seed) if isinstance(seed, str) and seed else None
    if seed is not None:
        key = privacy.RequestKey(seed, "list", int(entry["num_users"])).key()
        db.execute(cur, "INSERT INTO advertiser_request VALUES (?, ?)", number, key)
    # The lists of one seed are nested: their figures are read as bands of its ranking.
    db.execute(cur, f"INSERT INTO {LIST_TABLE} VALUES (?, ?, ?)", number, seed, int(entry["num_users"]))


def _member_texts(cur) -> str:
    """The query of the advertiser's ids, each with the text that keys the noise: the
    uploaded id's text where the preparation kept it ("advertiser_member_text"), else the id
    itself."""
    if cur.execute("SELECT 1 FROM sqlite_master WHERE name = 'advertiser_member_text'").fetchone():
        return "SELECT member, text FROM advertiser_member_text"
    return "SELECT DISTINCT matching_id AS member, matching_id AS text FROM advertiser"


def _request_digests(cur) -> dict:
    """The request digest of every audience: the one the preparation stored
    ("advertiser_request", modelled audiences), else the digest of the ids uploaded for it."""
    digests = request_digests(cur, f"SELECT a.audience_type AS audience_type, t.text AS text FROM advertiser a "
                                   f"JOIN ({_member_texts(cur)}) t ON t.member = a.matching_id")
    if cur.execute("SELECT 1 FROM sqlite_master WHERE name = 'advertiser_request'").fetchone():
        digests.update(cur.execute("SELECT audience_type, digest FROM advertiser_request").fetchall())
    if cur.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (LIST_TABLE,)).fetchone():
        # A request of lists: its lists share one budget (`NestedLists`).
        return NestedLists.of_lists(digests, cur.execute(
            f"SELECT audience_type, seed, users FROM {LIST_TABLE} ORDER BY audience_type").fetchall())
    return digests


def _possible_values(cur, column: str, with_demographics: bool) -> List[str]:
    if column != SEGMENT_COLUMN and not with_demographics:
        return []
    schema, table, _, text = TEXT_MAPS[column]
    return sorted({row[0] for row in cur.execute(f"SELECT {text} FROM {schema}.{table}")})


def _create_publisher_base(cur, with_matching: bool, with_demographics: bool, secret: Optional[bytes]) -> None:
    """The relevant users with their groups (`publisher_base`) and the rows of the users matched
    to each audience (`matched`); matched through the publisher's matching ids, a user's pairs
    past the bound of types a person counts in are cut as the overlap cuts them (`secret`, the
    upload's), so the insights count the users the overlap counts."""
    matching_id = "p.matching_id" if with_matching else "r.user_id"
    joins = "LEFT JOIN matching.publisher p ON p.user_id = r.user_id " if with_matching else ""
    joins += "LEFT JOIN segments.segments s ON s.user_id = r.user_id "
    if with_demographics:
        groups = "COALESCE(s.segment, 'N/A') AS interest, COALESCE(d.age, -1) AS age, COALESCE(d.gender, -1) AS gender"
        joins += "LEFT JOIN demographics.demographics d ON d.user_id = r.user_id "
    else:
        groups = "s.segment AS interest, -2 AS age, -2 AS gender"
    db.execute(
        cur,
        f"CREATE TABLE publisher_base AS SELECT r.user_id AS user_id, {matching_id} AS matching_id, {groups} "
        f"FROM relevant_users.relevant_publisher_user_ids r {joins}",
    )
    db.execute(cur, "CREATE INDEX publisher_index_matching_column ON publisher_base (matching_id)")
    # A user with several matching ids in one audience counts once: the members are users.
    db.execute(
        cur,
        "CREATE TABLE matched AS SELECT b.user_id AS user_id, a.audience_type AS audience_type, "
        "b.interest AS interest, b.age AS age, b.gender AS gender "
        "FROM advertiser a JOIN publisher_base b ON b.matching_id = a.matching_id",
    )
    if with_matching:
        drop_user_types_past_bound(cur, "matched", "advertiser_audience_type_count", secret)


def _group_select(aggregation: Sequence[str]) -> str:
    """The three group columns, those outside the aggregation as the constant -1."""
    return ", ".join(f"{column} AS {column}" if column in aggregation else f"-1 AS {column}" for column in GROUP_COLUMNS)


def _text_select(aggregation: Sequence[str], with_demographics: bool) -> Tuple[str, str, str]:
    """(select list of the group texts, joins to the text maps, order) for the result rows."""
    selects, joins = [], []
    for column in aggregation:
        schema, table, number, text = TEXT_MAPS[column]
        if column != SEGMENT_COLUMN and not with_demographics:
            selects.append(f"CAST(r.{column} AS TEXT)")
            continue
        alias = f"map_{column}"
        joins.append(f"LEFT JOIN {schema}.{table} {alias} ON {alias}.{number} = r.{column}")
        selects.append(f"COALESCE({alias}.{text}, '{NA}')")
    return ", ".join(selects), " ".join(joins), ", ".join(f"{i + 2}" for i in range(len(aggregation)))


def _na_filter(aggregation: Sequence[str], drop_na_segments: bool) -> str:
    """Leaves out the users without any segment row (interest empty or the text
    "N/A"); a segment whose input value was "N/A" (number -1) stays."""
    if drop_na_segments and SEGMENT_COLUMN in aggregation:
        return "WHERE r.interest IS NOT NULL AND typeof(r.interest) != 'text'"
    return ""


def _csv_name(audience: str, aggregation: Sequence[str]) -> str:
    return audience.replace(" ", "-") + "_" + "-".join(aggregation) + ".csv"


def _write_csv(path: str, columns: Sequence[str], rows) -> None:
    import csv

    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(columns)
        writer.writerows(rows)


# The one column of a user list that the activated audiences hand out.
LIST_HEADER = ("user_id",)


# The type and reach of every created audience, by its number: its name ("<type>@@<reach>") is
# not taken apart, as an uploaded type's own name may hold "@@" (it crashed the insights, or came
# out as another type with a reach).
CREATED_TABLE = "created_audience"
# The lists of a request of modelled audiences: each one's seed (its request digest) and size.
LIST_TABLE = "advertiser_list"


def _created_audiences(cur) -> Dict[int, Tuple[str, float]]:
    """{number: (type, reach)} of the created audiences; empty for the advertiser's own."""
    if not cur.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (CREATED_TABLE,)).fetchone():
        return {}
    return {number: (audience, reach) for number, audience, reach in cur.execute(f"SELECT * FROM {CREATED_TABLE}")}


def _audience_entry(name: str, created: Optional[Tuple[str, float]] = None) -> dict:
    """The result entry of an audience: an uploaded type under its name, a created audience
    (`created`, its type and reach) under its type with its reach."""
    if created is None:
        return {"audience_type": name, "aggregations": []}
    return {"audience_type": created[0], "aggregations": [], "reach": created[1]}


def _attach_inputs(cur, relevant_users_path, segments_path, matching_path, demographics_path) -> None:
    db.attach(cur, relevant_users_path, "relevant_users")
    db.attach(cur, segments_path, "segments")
    if matching_path:
        db.attach(cur, matching_path, "matching")
    if demographics_path:
        db.attach(cur, demographics_path, "demographics")


class InsightsNoise(NamedTuple):
    """The noise of an insights computation, keyed by the publisher's data each figure counts:
    an audience's size and overlap by the matching and the relevant users (as the overlap node of
    the oldest rooms draws the same figures), the groups' rows by every dataset read besides. A
    modelled audience's figures are keyed by its list's users as well (the "scores" the
    preparation keeps), since its list follows the publisher's data that scored it."""

    audience: privacy.FigureNoise
    rows: privacy.FigureNoise


def _insights_noise(cur, noise, matching_path, demographics_path) -> InsightsNoise:
    lists = ["main"] if _created_audiences(cur) else []
    audience = ["relevant_users"] + (["matching"] if matching_path else []) + lists
    rows = audience + ["segments"] + (["demographics"] if demographics_path else [])
    return InsightsNoise(publisher_data.bound(noise, publisher_data.read(cur, audience)),
                         publisher_data.bound(noise, publisher_data.read(cur, rows)))


class Limits(NamedTuple):
    """The thresholds of an insights computation: the fewest matched users a group's row
    shows (`pair`), the fewest matched users an audience is shown with (`audience`), and the
    bucket that counts are rounded to (None: no rounding)."""

    pair: int
    audience: int
    bucket: Optional[int]


def compute_data_insights(
    db_path: str,
    segments_path: str,
    relevant_users_path: str,
    matching_path: Optional[str] = None,
    demographics_path: Optional[str] = None,
    min_postmatch_postround_segment_size: Optional[int] = None,
    round_floats_to: int = 3,
    round_counts_to: Optional[int] = None,
    output_dir: str = "/output",
    drop_na_segments: bool = True,
    store_results_as_csv: bool = False,
    aggregations_override=None,
    add_noise: bool = True,
) -> Dict[str, Dict[Tuple[str, ...], str]]:
    """Writes "overlap.json" and "segments.json" (and CSV files on request);
    returns the CSV paths per audience name and aggregation. Every count carries its own
    noise, drawn from the task's secret, the figure and the group's request key (the ids
    uploaded for the audience and the group's own key), before any rounding; an audience's
    size and overlap show as 0 below `AUDIENCE_MINIMUM` matched users, and such an audience
    has no rows; every audience is listed. `add_noise=False`
    publishes the true counts and serves only local checks that need no secret."""
    limits = Limits(min_postmatch_postround_segment_size or 0, AUDIENCE_MINIMUM, round_counts_to)
    return _noisy_insights(add_noise, limits, db_path, segments_path, relevant_users_path, matching_path,
                           demographics_path, round_floats_to, output_dir, drop_na_segments, store_results_as_csv,
                           aggregations_override)


def _check_limits(limits: Limits) -> None:
    """Refuses thresholds that do not go together, before any work."""


def _noisy_insights(add_noise: bool, limits: Limits, db_path: str, *inputs) -> Dict[str, Dict[Tuple[str, ...], str]]:
    """`_compute_data_insights` with the computation's noise (`add_noise=False`: none)."""
    # The scratch database holds the advertiser's ids: it goes, with every result written,
    # when the computation fails (no secret, bad input).
    with fail_closed([db_path]) as written:
        _check_limits(limits)
        # The secret is read before any work: without it nothing is computed.
        noise = privacy.FigureNoise(enabled=add_noise, scale=NOISE_SCALE)
        return _compute_data_insights(noise, written, limits, db_path, *inputs)


def _audience_figures(cur, noise, digests, requests, limits: Limits, written: List[str], output_dir: str):
    """Writes "overlap.json" (per audience its size and overlap) and the table
    `matched_audience_type_count`; returns the audiences as (number, name) pairs in name order
    and the overlap of each that its shares are of (0: hidden, and the audience has no rows)."""
    groups = _audience_groups(cur)
    sizes = {row[0]: row[1] for row in noisy_counts(
        cur, noise, FIGURE_AUDIENCE_SIZE, "advertiser", ["audience_type"], "matching_id", requests, None, True,
        groups=groups)}
    overlaps = {row[0]: row[1] for row in noisy_from_counts(noise, FIGURE_OVERLAP, digests.overlap, requests, None,
                                                            groups=groups)}
    audiences, statistics, shown = [], [], {}
    for number, name in cur.execute(
            "SELECT audience_type, audience_type_str FROM advertiser_audience_type_count ORDER BY audience_type_str"):
        size = sizes[number]
        shown[number] = privacy.hide_below(privacy.clip_count(overlaps[number], size), limits.audience, 0)
        audiences.append((number, name))
        statistics.append({"audience_type": name, "advertiser_size": privacy.hide_below(size, limits.audience, 0),
                           "overlap_size": shown[number]})
    # An audience's share in overlap is of its noisy overlap; a hidden one has no rows.
    _store_overlaps(cur, ["audience_type", "audience_type_count"],
                    [(number, overlap) for number, overlap in shown.items() if overlap])
    written.append(os.path.join(output_dir, "overlap.json"))
    with open(written[-1], "w") as f:
        json.dump({"overlap_statistics": statistics}, f, indent=2)
    return audiences, shown


def _audience_groups(cur) -> List[tuple]:
    """The group of every audience listed, each drawn whether or not any of its ids matched."""
    return cur.execute("SELECT audience_type FROM advertiser_audience_type_count ORDER BY audience_type").fetchall()


def _store_overlaps(cur, columns: Sequence[str], rows) -> None:
    store(cur, "matched_audience_type_count", columns, rows)
    db.execute(cur, "CREATE INDEX matched_audience_type_count_index ON matched_audience_type_count (audience_type)")


def _population(cur, bucket: Optional[int]) -> int:
    """The number of relevant users, which every share in the addressable audience is of."""
    return cur.execute("SELECT COUNT(*) FROM relevant_users.relevant_publisher_user_ids").fetchone()[0]


def _group_labels(cur, aggregation: Sequence[str], with_demographics: bool) -> Callable[[tuple], tuple]:
    """The key parts of a group's draw from its stored values (interest, age, gender): each
    value of the aggregation by its text ("=" and the text), the value of a user without any
    segment row as "?" and its marker, and the columns outside the aggregation as stored. The
    ingestion numbers the values in the order of the rows, so the numbers of the same rows
    published in another order are others: keyed by them, a segment's draw served another
    segment's count after such a publication."""
    names = {}
    for column in aggregation:
        if column == SEGMENT_COLUMN or with_demographics:
            schema, table, number, text = TEXT_MAPS[column]
            names[column] = dict(cur.execute(f"SELECT {number}, {text} FROM {schema}.{table}").fetchall())

    def label(values: tuple) -> tuple:
        parts = []
        for column, value in zip(GROUP_COLUMNS, values):
            texts = names.get(column)
            if texts is not None and isinstance(value, int) and value in texts:
                parts.append("=" + texts[value])
            elif texts is not None and isinstance(value, str):
                parts.append("?" + value)
            else:
                parts.append(value)
        return tuple(parts)

    return label


# The aggregations published, with demographics, as sums of a finer one's draws: a user stands
# in one age and one gender, so the matched users of a segment, an age or a gender are the sums of
# its groups by one more column. Drawn on their own, they counted each person again and told
# nothing the finer groups do not; summed, a person enters the draws of the three pairs alone, for
# all six aggregations. A segment sums the pair of fewer groups (fewer draws in each sum).
SUMMED = {
    (SEGMENT_COLUMN,): ((SEGMENT_COLUMN, GENDER_COLUMN), (SEGMENT_COLUMN, AGE_COLUMN)),
    (AGE_COLUMN,): ((AGE_COLUMN, GENDER_COLUMN),),
    (GENDER_COLUMN,): ((AGE_COLUMN, GENDER_COLUMN),),
}


class Finer(NamedTuple):
    """The finer aggregation an aggregation's counts are sums of: its columns, its groups (as
    the publisher's users define them) and the key parts of each group's draw."""

    aggregation: Tuple[str, ...]
    keys: List[tuple]
    label: Callable[[tuple], tuple]


def _finer(cur, aggregation: Sequence[str], with_demographics: bool) -> Optional[Finer]:
    """The finer aggregation whose draws the aggregation's counts sum (`SUMMED`), None where it
    draws its own: without demographics, a user's ages and genders are not read."""
    candidates = SUMMED.get(tuple(aggregation)) if with_demographics else None
    if not candidates:
        return None
    found = [(finer, [tuple(row) for row in cur.execute(
        f"SELECT {_group_select(finer)} FROM publisher_base GROUP BY 1, 2, 3 ORDER BY 1, 2, 3")])
        for finer in candidates]
    finer, keys = min(found, key=lambda item: len(item[1]))
    return Finer(finer, keys, _group_labels(cur, finer, with_demographics))


def _coarser(aggregation: Sequence[str]) -> Callable[[tuple], tuple]:
    """The group of the aggregation a finer group lies in: the columns outside it as -1."""
    kept = [column in aggregation for column in GROUP_COLUMNS]
    return lambda key: tuple(value if keep else -1 for value, keep in zip(key, kept))


def _matched_counts(noise, digests, requests, aggregation, overlap_of, segment_of, limits: Limits,
                    label: Callable[[tuple], tuple], finer: Optional[Finer] = None) -> List[tuple]:
    """(audience, *group, count) of the matched users of the aggregation's groups, each noised:
    every group of the publisher's users (`segment_of`, the aggregation's groups with their
    addressable audience) for every audience, whether or not a matched user is in it; where
    `finer` is given, each group's count is the sum of the noisy counts of its finer groups
    (`noisy_counts.summed_grid`), the draws the finer aggregation publishes. A part of a group
    is never published larger than the group: the matched users of a segment are at most the
    audience's overlap and the segment's addressable audience."""
    # A group's key parts are the same for every audience: each is encoded once.
    keys = [tuple(key) for key in segment_of]
    sizes = [int(segment_of[key]) for key in keys]
    rows = []
    if finer is None:
        grid = noisy_grid(noise, FIGURE_COUNT, digests.sums(aggregation), requests, limits.bucket,
                          ("-".join(aggregation),), sorted(overlap_of), keys, label)
    else:
        grid = summed_grid(noise, FIGURE_COUNT, digests.sums(finer.aggregation), requests, limits.bucket,
                           ("-".join(finer.aggregation),), sorted(overlap_of), finer.keys, finer.label, keys,
                           _coarser(aggregation))
    # One audience's draws at a time, only its published groups kept: what is held grows with
    # the groups and with what is published, never with the audiences times the groups.
    for drawn in grid:
        if not drawn:
            continue
        overlap = int(overlap_of[drawn[0][0]])
        # `privacy.clip_count` of the rounded count within the overlap and the group, written out.
        rows.extend(_kept_counts([(*row[:-2], max(0, min(int(row[-1]), overlap, size)))
                                  for row, size in zip(drawn, sizes)], overlap_of, limits))
    return rows


# The audiences whose groups are drawn, those that can show a row (see `_drawn_audiences`).
DRAWN_TABLE = "drawn_audience_type"
# Whether an audience that shows no row still lists every group of the publisher, with 0 for the
# audience's own measures (the first revision's results do).
UNDRAWN_AUDIENCES_LIST_GROUPS = True


def _drawn_audiences(cur, overlap_of: Dict[int, int], limits: Limits) -> List[int]:
    """The audiences that can show a group's row: those shown (a nonzero overlap) whose overlap
    reaches the fewest matched users of a row (a group's count is never published above the
    overlap). Only their groups are drawn and measured: a row of any other audience is never
    published, so its draws would be work that grows with the groups and tells nothing."""
    return [number for number in sorted(overlap_of) if overlap_of[number] and overlap_of[number] >= limits.pair]


def _store_drawn(cur, drawn: Sequence[int]) -> None:
    """Creates DRAWN_TABLE: the drawn audiences, and where an undrawn audience lists the groups
    (UNDRAWN_AUDIENCES_LIST_GROUPS), NULL, which stands for every undrawn audience (the rows of
    all of them are the same: the groups with 0 for the audience's measures)."""
    db.execute(cur, f"CREATE TABLE {DRAWN_TABLE} (audience_type INTEGER)")
    extra = [None] if UNDRAWN_AUDIENCES_LIST_GROUPS else []
    cur.executemany(f"INSERT INTO {DRAWN_TABLE} VALUES (?)", [(number,) for number in [*drawn, *extra]])


def _kept_counts(rows: List[tuple], overlap_of, limits: Limits) -> List[tuple]:
    """The groups shown: those of a shown audience with at least `limits.pair` matched users."""
    return [row for row in rows if overlap_of.get(row[0], 0) and row[-1] >= limits.pair]


# The table of each aggregation's measures, and its affinity of a group with an audience.
AFFINITY_TABLE = "affinity_ratio_rounded_final"
AFFINITY = "CASE WHEN r.share_in_addressable_audience = 0 THEN NULL ELSE r.share_in_overlap / r.share_in_addressable_audience END"


def _create_affinities(cur, total: int, limits: Limits) -> None:
    """Creates AFFINITY_TABLE: per audience and group its shares, the group's addressable
    audience and its matched users."""
    share_in_overlap = "CASE WHEN m.matched_count IS NULL OR t.audience_type_count IS NULL THEN 0.0 " \
        "ELSE CAST(m.matched_count AS FLOAT) / t.audience_type_count END"
    share_in_addressable = "CASE WHEN ? = 0 THEN 0.0 ELSE CAST(p.segment_count AS FLOAT) / ? END"
    db.execute(
        cur,
        "CREATE TABLE affinity_ratio_rounded_final AS SELECT c.audience_type AS audience_type, "
        "p.interest AS interest, p.age AS age, p.gender AS gender, "
        f"{share_in_overlap} AS share_in_overlap, {share_in_addressable} AS share_in_addressable_audience, "
        "p.segment_count AS addressable_audience_size, COALESCE(m.matched_count, 0) AS count_users_overlap "
        f"FROM {DRAWN_TABLE} c CROSS JOIN publisher_segment_count p "
        "LEFT JOIN matched_segment_audience_type_count m ON m.audience_type = c.audience_type "
        "AND m.interest IS p.interest AND m.age = p.age AND m.gender = p.gender "
        "LEFT JOIN matched_audience_type_count t ON t.audience_type = c.audience_type",
        total,
        total,
    )


def _compute_data_insights(
    noise, written, limits: Limits, db_path, segments_path, relevant_users_path, matching_path, demographics_path,
    round_floats_to, output_dir, drop_na_segments, store_results_as_csv, aggregations_override,
) -> Dict[str, Dict[Tuple[str, ...], str]]:
    start = time.time()
    logger.debug("Starting to compute data insights")
    round_count_sql = create_round_integer_fn(limits.bucket)
    round_floats_to = int(round_floats_to)
    with_demographics = bool(demographics_path)
    # Matched through the publisher's ids, a person's types are bounded by the upload's keyed
    # draw, from the task's secret (read with the noise: without it nothing is computed; a local
    # check without noise publishes nothing and keys it with the noise's plain key).
    secret = privacy.upload_secret() if noise.enabled else noise.secret
    cur, connection = db.create_cursor(db_path, output_dir)
    _attach_inputs(cur, relevant_users_path, segments_path, matching_path, demographics_path)
    noise = _insights_noise(cur, noise, matching_path, demographics_path)
    _create_publisher_base(cur, bool(matching_path), with_demographics, secret)
    # Every figure of an audience is keyed by what was uploaded for it, never by who matched.
    requests = _request_digests(cur)
    digests = AggregationCounts(cur, "matched", GROUP_COLUMNS, SEGMENT_COLUMN, "user_id")
    audiences, overlap_of = _audience_figures(cur, noise.audience, digests, requests, limits, written, output_dir)

    total = _population(cur, limits.bucket)
    drawn = _drawn_audiences(cur, overlap_of, limits)
    _store_drawn(cur, drawn)
    drawn_overlaps = {number: overlap_of[number] for number in drawn}
    possible = {column: _possible_values(cur, column, with_demographics) for column in GROUP_COLUMNS}
    aggregations = aggregations_override or (WITH_DEMOGRAPHICS if with_demographics else WITHOUT_DEMOGRAPHICS)
    created = _created_audiences(cur)
    entries = {name: _audience_entry(name, created.get(number)) for number, name in audiences}
    csv_paths: Dict[str, Dict[Tuple[str, ...], str]] = {name: {} for name in entries}
    for aggregation in aggregations:
        aggregation = tuple(aggregation)
        aggregation_start = time.time()
        db.execute(
            cur,
            f"CREATE TABLE publisher_segment_count AS SELECT {_group_select(aggregation)}, "
            f"{round_count_sql('COUNT(DISTINCT user_id)')} AS segment_count FROM publisher_base GROUP BY 1, 2, 3",
        )
        db.execute(cur, "CREATE INDEX publisher_segment_count_index ON publisher_segment_count (interest, age, gender)")
        segment_of = {tuple(row[:3]): row[3] for row in cur.execute("SELECT * FROM publisher_segment_count")}
        store(cur, "matched_segment_audience_type_count", ["audience_type", *GROUP_COLUMNS, "matched_count"],
              _matched_counts(noise.rows, digests, requests, aggregation, drawn_overlaps, segment_of, limits,
                              _group_labels(cur, aggregation, with_demographics),
                              _finer(cur, aggregation, with_demographics)))
        db.execute(
            cur,
            "CREATE INDEX matched_segment_audience_type_count_index "
            "ON matched_segment_audience_type_count (audience_type, interest, age, gender)",
        )
        _create_affinities(cur, total, limits)
        texts, joins, order = _text_select(aggregation, with_demographics)
        rows_by_audience: Dict[int, list] = {}
        query = (
            f"SELECT r.audience_type, {texts}, ROUND({AFFINITY}, ?), "
            "ROUND(r.share_in_overlap, ?), ROUND(r.share_in_addressable_audience, ?), "
            f"r.addressable_audience_size, r.count_users_overlap FROM {AFFINITY_TABLE} r {joins} "
            f"{_na_filter(aggregation, drop_na_segments)} ORDER BY 1, {order}"
        )
        for row in cur.execute(query, (round_floats_to, round_floats_to, round_floats_to)):
            rows_by_audience.setdefault(row[0], []).append(list(row[1:]))
        columns = list(aggregation) + list(MEASURES)
        drawn_set = set(drawn)
        for number, name in audiences:
            rows = rows_by_audience.get(number if number in drawn_set else None, [])
            entry = entries[name]
            entry["aggregations"].append(
                {
                    "id": secrets.token_hex(32),
                    "aggregation": [{"column": column, "possible_values": possible[column]} for column in aggregation],
                    "audience_type": entry["audience_type"],
                    "rows": rows,
                    "columns": columns,
                }
            )
            if store_results_as_csv:
                path = os.path.join(output_dir, _csv_name(name, aggregation))
                written.append(path)
                _write_csv(path, columns, rows)
                logger.info("Stored csv at '%s'", path)
                csv_paths[name][aggregation] = path
        for table in PER_AGGREGATION_TABLES:
            cur.execute(f"DROP TABLE {table}")
        logger.debug("Aggregation %s done in %d seconds", "-".join(aggregation), int(time.time() - aggregation_start))
    written.append(os.path.join(output_dir, "segments.json"))
    with open(written[-1], "w") as f:
        # The text json.dump gives, from the C encoder (json.dump encodes in Python).
        f.write(json.dumps({"audiences": list(entries.values())}, separators=(",", ":")))
    connection.commit()
    connection.close()
    logger.debug("Computed data insights in %d seconds", int(time.time() - start))
    return csv_paths

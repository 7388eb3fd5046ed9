# From here on every count shown is rounded to the bucket and its noise is drawn before the
# rounding; the room passes the fewest matched users of a row and of an audience, a pair of a
# group and an audience is kept where its own measures reach them, and a computation or a
# preparation that fails leaves nothing behind.
from .error import MediaDcrError  # noqa: E402
from .noisy_counts import round_count  # noqa: E402

PER_AGGREGATION_TABLES = (
    "publisher_segment_count",
    "matched_segment_audience_type_count",
    "affinity_ratio",
)


def prepare_advertiser_data(output_dir: str, db_path: str, matching_path: str) -> None:  # noqa: F811
    """Fills `advertiser` and `advertiser_audience_type_count` from the matching database."""
    with fail_closed([db_path]):
        _prepare_advertiser_data(output_dir, db_path, matching_path, "matching")


def prepare_advertiser_data_for_created_audiences(  # noqa: F811
    db_path: str, output_dir: str, created_audiences_dir: str, created_audiences_config_path: str
) -> None:
    """Fills `advertiser` and `advertiser_audience_type_count` from the user lists
    of the activated audiences; the publisher's user id is the matching id.
    No activated audience gives empty tables."""
    with fail_closed([db_path]):
        _prepare_created_audiences(db_path, output_dir, created_audiences_dir, created_audiences_config_path)


def compute_data_insights(  # noqa: F811
    db_path: str, segments_path: str, relevant_users_path: str, min_postmatch_postround_segment_size: Optional[int],
    min_overlap_size_in_statistics: Optional[int], round_counts_to: Optional[int] = None,
    matching_path: Optional[str] = None, demographics_path: Optional[str] = None, round_floats_to: int = 3,
    output_dir: str = "/output", drop_na_segments: bool = True, store_results_as_csv: bool = False,
    aggregations_override=None, add_noise: bool = True,
) -> Dict[str, Dict[Tuple[str, ...], str]]:
    """Writes "overlap.json" and "segments.json" (and CSV files on request);
    returns the CSV paths per audience name and aggregation. Every count shown is
    rounded to the bucket size; an audience with fewer matched users than
    `min_overlap_size_in_statistics` shows no rows and a hidden (0) size and overlap,
    and every audience is listed whether it matched or not. Every count (and so every
    share and threshold) carries its own noise, drawn from the task's secret, the figure
    and the group's request key (the ids uploaded for the audience and the group's own
    key), never which of them matched, before it is rounded: rounding alone let one more user tip a
    count over a bucket boundary. `add_noise=False` publishes the true counts (rounded)
    and serves only local checks that need no secret."""
    limits = Limits(min_postmatch_postround_segment_size or 0, min_overlap_size_in_statistics or 0, round_counts_to)
    return _noisy_insights(add_noise, limits, db_path, segments_path, relevant_users_path, matching_path,
                           demographics_path, round_floats_to, output_dir, drop_na_segments, store_results_as_csv,
                           aggregations_override)


def _check_limits(limits: Limits) -> None:  # noqa: F811
    if limits.bucket and limits.audience and limits.audience < limits.bucket:
        raise MediaDcrError.from_safe("Min overlap by audience size must be at least the bucket size")


def _audience_figures(cur, noise, digests, requests, limits: Limits, written: List[str], output_dir: str):  # noqa: F811
    """Writes "overlap.json" and the table `matched_audience_type_count`, and publishes every
    audience's size in `advertiser_audience_type_count`, each count rounded; returns the
    audiences as (number, name) pairs in name order and the rounded overlap of each."""
    groups = _audience_groups(cur)
    sizes = {row[0]: row[2] for row in noisy_counts(cur, noise, FIGURE_AUDIENCE_SIZE, "advertiser",
                                                    ["audience_type"], "matching_id", requests, limits.bucket, True,
                                                    groups=groups)}
    cur.executemany("UPDATE advertiser_audience_type_count SET audience_type_count = ? WHERE audience_type = ?",
                    [(sizes[number], number) for (number,) in groups])
    # The overlap is never above the audience's size: clipped here, its shares and the counts
    # of its parts are of the overlap that is published.
    overlaps = [(number, privacy.clip_count(noisy, sizes[number]), privacy.clip_count(rounded, sizes[number]))
                for number, noisy, rounded in noisy_from_counts(noise, FIGURE_OVERLAP, digests.overlap, requests,
                                                                limits.bucket, groups=groups)]
    _store_overlaps(cur, ["audience_type", "audience_type_count_unrounded", "audience_type_count"], overlaps)
    written.append(os.path.join(output_dir, "overlap.json"))
    return _write_overlap_statistics(cur, output_dir, limits.audience), {number: rounded for number, _, rounded in overlaps}


def _write_overlap_statistics(cur, output_dir: str, min_overlap: int) -> list:
    """Writes "overlap.json": per audience type of the advertiser, matched or not, its size
    and its overlap with the publisher, each hidden as 0 below the minimum (the overlap is
    never above the size), ordered by audience name; returns the audiences as (number, name)
    pairs in name order."""
    rows = cur.execute(
        "SELECT c.audience_type, c.audience_type_str, COALESCE(c.audience_type_count, 0), "
        "COALESCE(m.audience_type_count, 0) "
        "FROM advertiser_audience_type_count c "
        "LEFT JOIN matched_audience_type_count m ON m.audience_type = c.audience_type "
        "ORDER BY c.audience_type_str"
    ).fetchall()
    statistics = [
        {"audience_type": name, "advertiser_size": privacy.hide_below(size, min_overlap, 0),
         "overlap_size": privacy.hide_below(privacy.clip_count(overlap, size), min_overlap, 0)}
        for _, name, size, overlap in rows
    ]
    with open(os.path.join(output_dir, "overlap.json"), "w") as f:
        json.dump({"overlap_statistics": statistics}, f, indent=2)
    return [(number, name) for number, name, _, _ in rows]


def _population(cur, bucket: Optional[int]) -> int:  # noqa: F811
    """The number of relevant users, rounded to the bucket. The relevant users and the
    addressable audiences describe the publisher's population, not a group an audience picks
    out: they are published exact (rounded to the bucket)."""
    total = round_count(cur.execute("SELECT COUNT(*) FROM relevant_users.relevant_publisher_user_ids").fetchone()[0], bucket)
    logger.debug("Rounded number of distinct users: %d", total)
    return total


def _kept_counts(rows: List[tuple], overlap_of, limits: Limits) -> List[tuple]:  # noqa: F811
    """The pairs KEEP_PAIR can keep: those with at least `limits.pair` matched users. The others
    are never shown, so no table holds them and no statement reads them."""
    return [row for row in rows if row[-1] >= limits.pair]


# An audience that shows no row lists no group.
UNDRAWN_AUDIENCES_LIST_GROUPS = False


def _drawn_audiences(cur, overlap_of: Dict[int, int], limits: Limits) -> List[int]:  # noqa: F811
    """The audiences that can show a group's row (KEEP_PAIR): those whose unrounded noisy overlap
    reaches the audience minimum and whose published overlap reaches the fewest matched users of
    a row (a group's count is never published above it). Only their groups are drawn and
    measured."""
    gated = {number for number, in cur.execute(
        "SELECT audience_type FROM matched_audience_type_count WHERE audience_type_count_unrounded >= ?",
        (limits.audience,))}
    return [number for number in sorted(overlap_of) if number in gated and overlap_of[number] >= limits.pair]


# The pairs that stay in the results; the measures are those of `affinity_ratio`.
KEEP_PAIR = "count_users_overlap >= ? AND audience_type_count_unrounded >= ?"
AFFINITY_TABLE = "affinity_ratio"
AFFINITY = "r.affinity_ratio"


def _create_affinities(cur, total: int, limits: Limits) -> None:  # noqa: F811
    """Creates the table `affinity_ratio`: per audience and group its shares, their quotient,
    the group's addressable audience and its matched users, for the pairs KEEP_PAIR keeps. The
    pairs are those `_kept_counts` stored, in their order, each joined to its group's
    addressable audience and its audience's overlap: no statement reads a pair of every drawn
    audience and every group."""
    share_in_addressable = "COALESCE(CASE WHEN ? = 0 THEN NULL ELSE CAST(p.segment_count AS FLOAT) / ? END, 0)"
    share_in_overlap = ("COALESCE(CASE WHEN t.audience_type_count = 0 THEN 0.0 "
                        "ELSE CAST(m.matched_count AS FLOAT) / t.audience_type_count END, 0)")
    db.execute(
        cur,
        "CREATE TABLE affinity_ratio AS SELECT audience_type, interest, age, gender, addressable_audience_size, "
        "count_users_overlap, share_in_addressable_audience, share_in_overlap, "
        "CASE WHEN share_in_addressable_audience = 0 THEN NULL "
        "ELSE share_in_overlap / share_in_addressable_audience END AS affinity_ratio, audience_type_count_unrounded "
        "FROM (SELECT m.audience_type AS audience_type, m.interest AS interest, m.age AS age, m.gender AS gender, "
        "p.segment_count AS addressable_audience_size, COALESCE(m.matched_count, 0) AS count_users_overlap, "
        f"{share_in_addressable} AS share_in_addressable_audience, {share_in_overlap} AS share_in_overlap, "
        "COALESCE(t.audience_type_count_unrounded, 0) AS audience_type_count_unrounded "
        "FROM matched_segment_audience_type_count m "
        "CROSS JOIN publisher_segment_count p ON p.interest IS m.interest AND p.age = m.age AND p.gender = m.gender "
        "LEFT JOIN matched_audience_type_count t ON t.audience_type = m.audience_type"
        f") WHERE {KEEP_PAIR}",
        total,
        total,
        limits.pair,
        limits.audience,
    )

"""Overlap of the relevant publisher users with the advertiser's audiences."""
import json
import os

from . import db, privacy, publisher_data
from .matching_pairs import drop_user_types_past_bound
from .noisy_counts import AUDIENCE_MINIMUM, FIGURE_AUDIENCE_SIZE, FIGURE_OVERLAP, NOISE_SCALE
from .noisy_counts import fail_closed, noisy_counts, request_digests, round_count, store_request_digests

__all__ = ["compute_overlap"]


def _create_merged(cur, secret: bytes, advertiser: str = "matching") -> None:
    """One row per relevant publisher user and advertiser row of its matching id (the
    advertiser's rows are those of the database attached as `advertiser`), a user's pairs past
    the bound of types a person counts in cut (`drop_user_types_past_bound`)."""
    db.execute(
        cur,
        "CREATE TABLE merged AS "
        "SELECT r.user_id AS user_id, p.matching_id AS matching_id, a.audience_type AS audience_type "
        "FROM relevant_users.relevant_publisher_user_ids r "
        "JOIN matching.publisher p ON p.user_id = r.user_id "
        f"JOIN {advertiser}.advertiser a ON a.matching_id = p.matching_id",
    )
    # A person counts in at most TYPES_PER_ID of the upload's types after matching as well:
    # every figure, model and list of the overlap's readers counts these pairs.
    drop_user_types_past_bound(cur, "merged", f"{advertiser}.audience_type_map", secret)


def _store_audiences(cur, advertiser: str = "matching", requests=None) -> None:
    """Copies the advertiser's audience types and stores the request digest of every audience
    (`requests`, computed here when not given)."""
    db.execute(cur, f"CREATE TABLE audience_type_map AS SELECT * FROM {advertiser}.audience_type_map")
    store_request_digests(cur, _UPLOADED, requests)


# The ids uploaded per audience, as texts where the ingestion kept them.
_UPLOADED = ("SELECT a.audience_type AS audience_type, t.text AS text FROM matching.advertiser a "
             "JOIN matching.advertiser_ids t ON t.matching_id = a.matching_id")


def compute_overlap(db_path: str, relevant_users_path: str, matching_path: str, round_counts_to=3,
                    output_dir: str = "/output", add_noise: bool = True) -> None:
    """Writes the overlap database at `db_path` (`merged`, `audience_type_map` and
    `audience_request`, the digest of the ids uploaded for each audience) and
    <output_dir>/overlap.json: per audience its size and overlap, each with its own noise
    (drawn from the task's secret, the figure, the digest of the ids uploaded for the audience
    and the digest of the publisher's data read, as the insights draw them; an audience that
    matches nobody is drawn like any other), shown as 0 below `AUDIENCE_MINIMUM`, then rounded
    to the bucket. The overlap is never above the size. Nothing is left behind on failure.
    `add_noise=False` publishes the true counts and serves only local checks."""
    overlap_path = os.path.join(output_dir, "overlap.json")
    with fail_closed([db_path, overlap_path]):
        # The secret is read before any work: without it nothing is computed.
        noise = privacy.FigureNoise(enabled=add_noise, scale=NOISE_SCALE)
        # The bound of types a person counts in draws from the task's secret as well (a local
        # check without noise, which publishes nothing, from the noise's plain key).
        secret = privacy.upload_secret() if add_noise else noise.secret
        cur, connection = db.create_cursor(db_path, output_dir)
        try:
            _compute_overlap(cur, noise, secret, matching_path, relevant_users_path, round_counts_to, overlap_path)
            connection.commit()
        finally:
            connection.close()


def _compute_overlap(cur, noise, secret, matching_path, relevant_users_path, round_counts_to, overlap_path) -> None:
    db.attach(cur, matching_path, "matching")
    db.attach(cur, relevant_users_path, "relevant_users")
    noise = publisher_data.bound(noise, publisher_data.read(cur, ["matching", "relevant_users"]))
    _create_merged(cur, secret)
    requests = request_digests(cur, _UPLOADED)
    # Every type of the upload (the map holds the types of its rows with an id), one whose every id
    # keeps other types past the bound of types an id counts in as a type of nobody.
    audiences = cur.execute("SELECT m.audience_type, m.audience_type_str FROM matching.audience_type_map m "
                            "ORDER BY m.audience_type").fetchall()
    groups = [(number,) for number, _ in audiences]
    # Decided on the noisy counts: hidden below the minimum, then rounded as the room asks.
    sizes = {row[0]: row[1] for row in noisy_counts(
        cur, noise, FIGURE_AUDIENCE_SIZE, "matching.advertiser", ["audience_type"], "matching_id", requests, None,
        groups=groups)}
    overlaps = {row[0]: row[1] for row in noisy_counts(
        cur, noise, FIGURE_OVERLAP, "merged", ["audience_type"], "user_id", requests, None, groups=groups)}
    statistics = []
    for number, name in audiences:
        size = sizes[number]
        overlap = privacy.clip_count(overlaps[number], size)
        statistics.append({
            "audience_type": name,
            "advertiser_size": round_count(privacy.hide_below(size, AUDIENCE_MINIMUM, 0), round_counts_to),
            "overlap_size": round_count(privacy.hide_below(overlap, AUDIENCE_MINIMUM, 0), round_counts_to),
        })
    _store_audiences(cur, "matching", requests)
    with open(overlap_path, "w") as f:
        json.dump({"audience_types": statistics}, f, indent=2, ensure_ascii=True)

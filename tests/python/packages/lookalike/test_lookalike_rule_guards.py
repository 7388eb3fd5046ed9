"""Rules of the lookalike packages that a room without embeddings cannot show, checked on a
publisher of a room with embeddings: its relevant users (those with an embedding) include users
without a segment row, and its matched users include users without an embedding. Of the 300
publisher users (one matching id each), u000-u199 have an embedding; u000-u099 and u200-u299 a
segment row. An upload of all their ids therefore matches 300 users, 200 of them relevant, 100
of those with a segment row.

- The overlap the insights publish counts every matched relevant user (200), not only those with
  a segment row (100), nor every matched user (300): checked on compute v3, whose insights draw
  the only overlap they publish, so no shared draw would show a wrong count.
- The noise of the insights' figures is Laplace noise of scale 5: many uploads of the same users,
  each with one id of its own that matches nobody, draw afresh on one exact count.
- Room v0 (package 0.1.0) publishes the overlap from its overlap node and again from its
  insights, with one draw: both must draw it on the same count.
"""
import statistics

import pytest

from lookalike_sandbox import (SCRIPTS, Pipeline, archive_bytes, csv_bytes, import_revision, load_json, purge_package,
                               recorded_draws)

SECRET = "0a1b2c3d" + "0" * 56
USERS = [f"u{i:03d}" for i in range(300)]
EMBEDDED = USERS[:200]
SEGMENT_OF = {**{u: "sports" for u in USERS[:100]}, **{u: "news" for u in USERS[200:]}}
MATCHED, RELEVANT = 300, 200
NOISE_SCALE = 5
# Uploads of the same 300 ids, each with one id of its own: as many fresh draws on each count.
UPLOADS = 80


def _mid(user: str) -> str:
    return "m" + user[1:]


def _publisher_files() -> dict:
    return {"segments": csv_bytes(SEGMENT_OF.items()),
            "matching": csv_bytes((u, _mid(u)) for u in USERS),
            "embeddings": csv_bytes((u, "web", f"{(i % 7) / 7:.4f}", f"{(i % 5) / 5:.4f}")
                                    for i, u in enumerate(EMBEDDED))}


@pytest.fixture(scope="module")
def compute_v3_figures(tmp_path_factory):
    """{audience type: (advertiser size, overlap size)} that compute v3's insights publish for
    UPLOADS types, each all 300 ids and one id nobody holds, called directly as its noisy
    insights script calls them."""
    folder = tmp_path_factory.mktemp("compute_v3")
    files = _publisher_files()
    files["audiences"] = csv_bytes((m, f"t{k:03d}") for k in range(UPLOADS)
                                   for m in [_mid(u) for u in USERS] + [f"own{k}"])
    for name, data in files.items():
        (folder / f"{name}.csv").write_bytes(data)
    o = str(folder)
    kx = import_revision("compute-v3", folder / "package")
    try:
        with pytest.MonkeyPatch.context() as patch:
            patch.setenv("RESULT_HASH_HASH", SECRET)
            (folder / "emb").mkdir()
            kx.ingest_embeddings(output_dir=f"{o}/emb", csv_path=f"{o}/embeddings.csv")
            kx.ingest_segments(output_dir=o, csv_path=f"{o}/segments.csv")
            kx.ingest_audiences(output_dir=o, csv_path=f"{o}/audiences.csv")
            kx.ingest_matching(output_dir=o, audiences_db_path=f"{o}/audiences.db",
                               matching_csv_path=f"{o}/matching.csv")
            kx.compute_relevant_users(db_path=f"{o}/relevant_users.db", output_dir=o, segments_path=f"{o}/segments.db",
                                      embeddings_path=f"{o}/emb/embeddings.db")
            kx.prepare_advertiser_data(db_path=f"{o}/db.db", output_dir=o, audiences_path=f"{o}/audiences.db")
            kx.compute_data_insights(db_path=f"{o}/db.db", output_dir=o, matching_path=f"{o}/matching.db",
                                     segments_path=f"{o}/segments.db", relevant_users_path=f"{o}/relevant_users.db",
                                     min_postmatch_postround_segment_size=100, min_overlap_size_in_statistics=150,
                                     drop_na_segments=True, add_noise=True)
    finally:
        purge_package()
    return {s["audience_type"]: (s["advertiser_size"], s["overlap_size"])
            for s in load_json(folder / "overlap.json")["overlap_statistics"]}


def test_the_published_overlap_counts_every_matched_relevant_user(compute_v3_figures):
    """Each published overlap is 200 and the noise: their median lies within 2.5 of 200 (over
    four times the spread of a median of 80 draws of scale 5), far from 100 (the matched users
    with a segment row, hidden as 0 below the minimum of 150) and 300 (every matched user)."""
    overlaps = [overlap for _, overlap in compute_v3_figures.values()]
    assert len(overlaps) == UPLOADS
    assert abs(statistics.median(overlaps) - RELEVANT) <= 2.5, statistics.median(overlaps)


def test_the_insights_noise_has_scale_5(compute_v3_figures):
    """The mean distance of a Laplace draw from its centre is its scale. Over the 160 published
    sizes and overlaps (exact 301 and 200) it is 5 within 1.25, about three times the spread of
    that mean: a halved or doubled scale lies far outside."""
    distances = [abs(size - (MATCHED + 1)) for size, _ in compute_v3_figures.values()]
    distances += [abs(overlap - RELEVANT) for _, overlap in compute_v3_figures.values()]
    assert abs(statistics.mean(distances) - NOISE_SCALE) <= 1.25, statistics.mean(distances)


@pytest.fixture(scope="module")
def room_v0_draws(tmp_path_factory):
    """Every noise draw of room v0's overlap and insights nodes, run through its own scripts on
    the publisher above, for "all" (its 300 ids) and "front" (those of u000-u179: 180 users,
    all relevant, 100 with a segment row)."""
    files = _publisher_files()
    files["audiences"] = csv_bytes([(_mid(u), "all") for u in USERS] + [(_mid(u), "front") for u in USERS[:180]])
    scripts = SCRIPTS / "kx_0.1.0"
    pipeline = Pipeline(tmp_path_factory.mktemp("room_v0"), "kx_media_dcr-0.1.0.tar.gz", archive_bytes("0.1.0"))
    pipeline.env["RESULT_HASH_HASH"] = SECRET
    ingest = {"script_as": "ingest.py"}
    with recorded_draws() as draws:
        pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
        pipeline.ok("ingest_embeddings", scripts / "ingest_embeddings.py", {"embeddings": files["embeddings"]},
                    **ingest)
        pipeline.ok("ingest_matching_info", scripts / "ingest_matching_info.py",
                    {"audiences/dataset.csv": files["audiences"], "matching": files["matching"]}, **ingest)
        pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py",
                    {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
        common = {name: f"@{name}" for name in ("ingest_matching_info", "ingest_segments", "compute_relevant_users")}
        pipeline.ok("overlap_basic", scripts / "overlap_basic.py", common)
        pipeline.ok("consentless_overlap_insights", scripts / "consentless_overlap_insights.py", common)
    return draws, {s["audience_type"]: s["overlap_size"]
                   for s in load_json(pipeline.outputs["consentless_overlap_insights"] / "overlap.json")
                   ["overlap_statistics"]}


def test_room_v0_draws_the_overlap_once_on_the_relevant_users(room_v0_draws):
    """Both nodes draw each type's "overlap" with one key, so both must draw it on the matched
    relevant users: drawn by the insights on another count (the matched users with a segment
    row, say), the two published overlaps would give the difference of the counts away. No draw
    of the two nodes serves two counts, each type's overlap is drawn by both, and the insights'
    overlap lies near the matched relevant users (200 and 180)."""
    draws, overlaps = room_v0_draws
    nodes = {"overlap_basic", "consentless_overlap_insights"}
    draws.assert_no_shared_draw({"audience_size", "overlap", "insights.count"}, nodes)
    overlap_draws = [values for (_, figure, _), values in draws.draws.items() if figure == "overlap"]
    assert len(overlap_draws) == 2 and all(set().union(*values.values()) == nodes for values in overlap_draws)
    assert abs(overlaps["all"] - RELEVANT) <= 40 and abs(overlaps["front"] - 180) <= 40, overlaps

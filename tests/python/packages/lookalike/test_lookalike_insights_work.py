"""The insights' work is bounded by what they publish: a type under the audience minimum shows
no group's row, and draws none of its groups. An upload of many types of one id each beside
one large type cost the types times the publisher's groups (999 such types over 2,000 segments
ran for more than ten minutes); counted here in the draws, not timed."""
import json

import pytest

from lookalike_sandbox import SCRIPTS, Pipeline, archive_bytes, csv_bytes, load_json, recorded_draws

SECRET = "0a1b2c3d" * 8
USERS, SEGMENTS, CARRIER = 400, 25, 200
# Revision -> (archive mount, scripts, insights script folder, extra mounts, audiences apart)
ROOMS = {
    "0.1.0": ("kx_media_dcr-0.1.0.tar.gz", "kx_0.1.0", "kx_0.1.0", {}, False),
    "0.2.0": ("kx_media_dcr-0.2.0.tar.gz", "kx_0.2.0", "kx_0.2.0", {}, False),
    "0.3.0": ("kx_media_dcr-0.3.0.tar.gz", "kx_0.3.0", "kx_0.3.0", {}, True),
    "compute-v3": ("kx_media_dcr.tar.gz", "configured", "configured_noisy",
                   {"lm_dcr_config.json": json.dumps({"enableDebugMode": False})}, True),
}


def _insights(tmp_path, revision: str, hidden: int, upload=None):
    """The draws of the insights node and what it published, for an upload of the carrier (shown)
    and `hidden` types of one id each, or for the (matching id, type) rows `upload` (the
    publisher's users are "u000" to "u399", of matching ids "mu000" to "mu399")."""
    mount, scripts, insights, extra, split = ROOMS[revision]
    scripts, insights = SCRIPTS / scripts, SCRIPTS / insights
    users = [f"u{i:03d}" for i in range(USERS)]
    if upload is None:
        upload = [(f"m{u}", "carrier") for u in users[:CARRIER]] + [(f"m{users[-1 - k]}", f"one_{k:03d}")
                                                                     for k in range(hidden)]
    pipeline = Pipeline(tmp_path, mount, archive_bytes(revision), extra_mounts=extra)
    pipeline.env["RESULT_HASH_HASH"] = SECRET
    ingest = {"script_as": "ingest.py"}
    pipeline.ok("ingest_segments", scripts / "ingest_segments.py",
                {"segments": csv_bytes((u, f"seg{i % SEGMENTS}") for i, u in enumerate(users))}, **ingest)
    matching = csv_bytes((u, f"m{u}") for u in users)
    inputs = pipeline.ingest_upload(scripts, csv_bytes(upload), matching, split)
    pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py", {"ingest_segments": "@ingest_segments"})
    mounts = {name: f"@{name}" for name in inputs + ["ingest_segments", "compute_relevant_users"]}
    with recorded_draws() as draws:
        output = pipeline.ok("consentless_overlap_insights", insights / "consentless_overlap_insights.py", mounts)
    groups = sum(1 for (_, figure, _) in draws.draws if figure == "insights.count")
    published = {a["audience_type"]: [g["rows"] for g in a["aggregations"]]
                 for a in load_json(output / "segments.json")["audiences"]}
    overlaps = {s["audience_type"]: s["overlap_size"] for s in load_json(output / "overlap.json")["overlap_statistics"]}
    return groups, published, overlaps


@pytest.mark.parametrize("revision", sorted(ROOMS))
def test_hidden_types_draw_none_of_their_groups(tmp_path, revision):
    """Forty hidden types draw no more group counts than one: the carrier's groups alone (its
    segments, a group of nobody included where the row minimum hides none). Each hidden type is
    listed with its figures hidden, and its rows are those the revision publishes for a hidden
    type: none, or in the first revision every group with 0 for the audience's counts."""
    one, published_one, _ = _insights(tmp_path / "one", revision, 1)
    forty, published, overlaps = _insights(tmp_path / "forty", revision, 40)
    assert one == forty and SEGMENTS <= forty <= SEGMENTS + 1, (one, forty)
    assert published["carrier"] == published_one["carrier"] and overlaps["carrier"] > 0
    hidden = [name for name in published if name != "carrier"]
    assert len(hidden) == 40 and all(overlaps[name] == 0 for name in hidden)
    for name in hidden:
        if revision == "0.1.0":
            assert published[name] == published_one["one_000"]
            assert all(row[2] == 0.0 and row[-1] == 0 for rows in published[name] for row in rows)
            assert sum(len(rows) for rows in published[name]) == SEGMENTS
        else:
            assert published[name] == [[]]

"""The overlap insights of the older lookalike packages (0.1.0 for room v0, 0.2.0 for room v1, 0.3.0 for room v2
and compute v0, compute-v1 for computes v1 and v2) give no single user away, run through the rooms' own
scripts: counts were exact (0.1.0) or rounded to buckets of 100 without noise, so an
audience holding a user at a bucket boundary and the same audience without the user
published overlaps one user or one bucket apart under every secret."""
import json

import pytest

from lookalike_sandbox import SCRIPTS, Fixture, Pipeline, archive_bytes, csv_bytes, load_json
from carrier_copies import add_carrier_copies  # noqa: I100 (on the path lookalike_sandbox sets)

SECRETS = ["0a1b2c3d" + "0" * 56, "ff00ee11" + "0" * 56, "1234abcd" * 8, "deadbeef" + "5" * 56]
MIN_OVERLAP = 150
BOUNDARY = 250  # 250 matched users round to 300, 249 to 200
# revision: (scripts folder, archive mount, extra mounts)
ROOMS = {
    "0.1.0": ("kx_0.1.0", "kx_media_dcr-0.1.0.tar.gz", {}),
    "0.2.0": ("kx_0.2.0", "kx_media_dcr-0.2.0.tar.gz", {}),
    "0.3.0": ("kx_0.3.0", "kx_media_dcr-0.3.0.tar.gz", {}),
    "compute-v1": ("configured", "kx_media_dcr.tar.gz", {"lm_dcr_config.json": json.dumps({"enableDebugMode": False})}),
}


@pytest.fixture(scope="module", params=sorted(ROOMS))
def room(request, tmp_path_factory):
    """The ingestion nodes of the revision's room, run once over an upload that holds an
    audience at the bucket boundary, the same without one user, a copy of it under another
    name, a 3-person audience and one that matches nobody. The audience with the user already
    sits in two types (its copy's and its own), as many as an id counts in, so the audience
    without the user is a carrier of its own: publisher users with the very rows of the
    audience's others."""
    folder, mount, extra = ROOMS[request.param]
    fixture = Fixture(seed=4, demographics=False)
    matched = sorted(fixture.matching.values())
    mids = matched[:BOUNDARY]
    [without] = add_carrier_copies(fixture, mids[1:], 1)
    rows = [(m, "with") for m in mids] + [(m, "without") for m in without] + [(m, "copy") for m in mids]
    rows += [(m, "tiny") for m in matched[BOUNDARY:BOUNDARY + 3]] + [(f"ext{k}", "nobody") for k in range(40)]
    files = fixture.files()
    pipeline = Pipeline(tmp_path_factory.mktemp(request.param), mount, archive_bytes(request.param), extra_mounts=extra)
    scripts = SCRIPTS / folder
    ingest = {"script_as": "ingest.py"}
    pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
    if (scripts / "ingest_matching_info.py").exists():
        pipeline.ok("ingest_matching_info", scripts / "ingest_matching_info.py",
                    {"audiences/dataset.csv": csv_bytes(rows), "matching": files["matching"]}, **ingest)
        inputs = ["ingest_matching_info"]
    else:
        pipeline.ok("ingest_audiences", scripts / "ingest_audiences.py", {"audiences/dataset.csv": csv_bytes(rows)},
                    **ingest)
        pipeline.ok("ingest_matching", scripts / "ingest_matching.py",
                    {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **ingest)
        inputs = ["ingest_matching", "ingest_audiences"]
    pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py", {"ingest_segments": "@ingest_segments"})
    return scripts, pipeline, inputs + ["ingest_segments", "compute_relevant_users"]


def test_one_user_at_a_bucket_boundary_does_not_show(room):
    """Under each secret every requested type is listed with the same fields; the 3-person
    and the unmatched audience show 0 and no rows; a copy of an audience publishes the very
    figures of the original (so averaging copies removes no noise); no row shows fewer than
    100 matched users; and the audience with the
    user is no longer published one user (0.1.0) or one bucket above the audience without the
    user every time."""
    scripts, pipeline, inputs = room
    mounts = {name: f"@{name}" for name in inputs}
    above = 0
    for secret in SECRETS:
        pipeline.env["RESULT_HASH_HASH"] = secret
        output = pipeline.ok("consentless_overlap_insights", scripts / "consentless_overlap_insights.py", mounts)
        overlap = {s["audience_type"]: s for s in load_json(output / "overlap.json")["overlap_statistics"]}
        rows = {a["audience_type"]: [r for g in a["aggregations"] for r in g["rows"]]
                for a in load_json(output / "segments.json")["audiences"]}
        assert sorted(overlap) == sorted(rows) == ["copy", "nobody", "tiny", "with", "without"]
        assert all(set(s) == {"audience_type", "advertiser_size", "overlap_size"} for s in overlap.values())
        for name in ("tiny", "nobody"):
            assert (overlap[name]["advertiser_size"], overlap[name]["overlap_size"]) == (0, 0), (name, secret)
            # The first revision lists every group with 0 for the audience's counts.
            assert all(not r[1] and r[2] == r[5] == 0 for r in rows[name]), name
        assert rows["tiny"] == rows["nobody"]
        assert overlap["copy"] == dict(overlap["with"], audience_type="copy") and rows["copy"] == rows["with"]
        # About 70 matched users per segment: no row shows a count under the row minimum of 100.
        counts = [r[5] for name in ("with", "without") for r in rows[name]]
        assert counts and all(count == 0 or count >= 100 for count in counts), counts
        step = 1 if "0.1.0" in scripts.name else 100
        for name in ("with", "without"):
            for key in ("overlap_size", "advertiser_size"):
                assert overlap[name][key] % step == 0 and abs(overlap[name][key] - BOUNDARY) <= 80, (name, key)
        above += overlap["with"]["overlap_size"] - overlap["without"]["overlap_size"] == step
    assert above < len(SECRETS)


CLIP_SECRETS = SECRETS + ["5e6f7a8b" * 8, "0badc0de" * 8, "13572468" * 8, "a1b2c3d4" * 8]


@pytest.mark.parametrize("revision", ["0.1.0", "0.2.0"])
def test_a_segments_count_never_shows_above_the_segment_or_the_overlap(tmp_path, revision):
    """An audience made of the 249 users of segment "a": the segment's addressable audience
    rounds to 200, while the audience's noisy count in it rounds to 300 about half the time.
    A part of a group is never published larger than the group: the count is clipped to the
    segment's published size and the audience's published overlap, under every secret."""
    folder, mount, extra = ROOMS[revision]
    users = [f"u{i:04d}" for i in range(1000)]
    files = {"segments": csv_bytes((u, "a" if i < 249 else "b") for i, u in enumerate(users)),
             "matching": csv_bytes((u, f"mid{i}") for i, u in enumerate(users)),
             "audiences": csv_bytes((f"mid{i}", "all_a") for i in range(249))}
    pipeline = Pipeline(tmp_path, mount, archive_bytes(revision), extra_mounts=extra)
    scripts = SCRIPTS / folder
    ingest = {"script_as": "ingest.py"}
    pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
    pipeline.ok("ingest_matching_info", scripts / "ingest_matching_info.py",
                {"audiences/dataset.csv": files["audiences"], "matching": files["matching"]}, **ingest)
    pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py", {"ingest_segments": "@ingest_segments"})
    mounts = {name: f"@{name}" for name in ("ingest_matching_info", "ingest_segments", "compute_relevant_users")}
    shown = []
    for secret in CLIP_SECRETS:
        pipeline.env["RESULT_HASH_HASH"] = secret
        output = pipeline.ok("consentless_overlap_insights", scripts / "consentless_overlap_insights.py", mounts)
        [statistics] = load_json(output / "overlap.json")["overlap_statistics"]
        [audience] = load_json(output / "segments.json")["audiences"]
        [row] = [r for g in audience["aggregations"] for r in g["rows"] if r[0] == "a"]
        assert row[4] == 200 and row[5] <= min(row[4], statistics["overlap_size"]), (row, statistics)
        shown.append(row[5])
    assert max(shown) == 200

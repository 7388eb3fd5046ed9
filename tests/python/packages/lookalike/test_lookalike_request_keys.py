"""Noise keyed by what the requester sent, and matching data with repeated ids, through the
lookalike rooms' own scripts and packed archives of every revision: an advertiser who uploads
a carrier audience and the carrier plus one target id per further type learns nothing from
which figures come out equal; a user with two matching ids, an id of two users or a repeated
row is ingested and counted once, and a row that is not a pair fails cleanly."""
import json
import sqlite3

import pytest

from lookalike_sandbox import SCRIPTS, Fixture, Pipeline, archive_bytes, csv_bytes, load_json, safe_error
from carrier_copies import add_carrier_copies  # noqa: I100 (on the path lookalike_sandbox sets)

SECRET_MISSING = "Noise cannot be drawn: the computation's secret is missing or malformed"
SECRETS = ["0a1b2c3d" + "0" * 56, "ff00ee11" + "0" * 56, "1234abcd" * 8, "deadbeef" + "5" * 56]
CONFIG = {"lm_dcr_config.json": json.dumps({"enableDebugMode": False})}
# revision: (scripts of the ingestion and scoring, scripts of the insights, archive mount, extra mounts,
#            whether the audiences are ingested on their own)
ROOMS = {
    "0.1.0": ("kx_0.1.0", "kx_0.1.0", "kx_media_dcr-0.1.0.tar.gz", {}, False),
    "0.2.0": ("kx_0.2.0", "kx_0.2.0", "kx_media_dcr-0.2.0.tar.gz", {}, False),
    "0.3.0": ("kx_0.3.0", "kx_0.3.0", "kx_media_dcr-0.3.0.tar.gz", {}, True),
    "compute-v1": ("configured", "configured", "kx_media_dcr.tar.gz", CONFIG, True),
    "compute-v3": ("configured", "configured_noisy", "kx_media_dcr.tar.gz", CONFIG, True),
}
INGEST = {"script_as": "ingest.py"}
# The carrier's overlap sits at a boundary of the buckets of 100 that rooms v1 and v2 round
# to, so that noise decides its rounded value there too.
CARRIER = 250
TARGETS = 10


def _pipeline(tmp_path, revision):
    _, _, mount, extra, _ = ROOMS[revision]
    return Pipeline(tmp_path / revision, mount, archive_bytes(revision), extra_mounts=extra)


def _ingest(pipeline, revision, files):
    """Runs the ingestion nodes; returns the mounts of the nodes that read them."""
    scripts = SCRIPTS / ROOMS[revision][0]
    pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **INGEST)
    if ROOMS[revision][4]:
        pipeline.ok("ingest_audiences", scripts / "ingest_audiences.py", {"audiences/dataset.csv": files["audiences"]},
                    **INGEST)
        pipeline.ok("ingest_matching", scripts / "ingest_matching.py",
                    {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **INGEST)
        inputs = ["ingest_audiences", "ingest_matching"]
    else:
        pipeline.ok("ingest_matching_info", scripts / "ingest_matching_info.py",
                    {"audiences/dataset.csv": files["audiences"], "matching": files["matching"]}, **INGEST)
        inputs = ["ingest_matching_info"]
    pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py", {"ingest_segments": "@ingest_segments"})
    return {name: f"@{name}" for name in inputs + ["ingest_segments", "compute_relevant_users"]}


def _figures(output):
    """Per audience type: its published overlap and every insights row by aggregation and group."""
    overlap = {s["audience_type"]: s["overlap_size"] for s in load_json(output / "overlap.json")["overlap_statistics"]}
    figures = {}
    for audience in load_json(output / "segments.json")["audiences"]:
        rows = {(tuple(c["column"] for c in a["aggregation"]), tuple(r[:-5])): tuple(r[-5:])
                for a in audience["aggregations"] for r in a["rows"]}
        name = audience["audience_type"] + (f"@@{audience['reach']:g}" if "reach" in audience else "")
        figures[name] = (overlap[name], rows)
    return figures


@pytest.mark.parametrize("revision", sorted(ROOMS))
def test_equal_figures_tell_nothing_about_a_target(tmp_path, revision):
    """One upload: a carrier audience of 250 matching ids (and 40 unmatched), and per target the carrier plus
    the target, for ten targets the publisher holds and ten it does not. The noise followed
    the matched users, so for an absent target every figure of the overlap and the insights
    equalled the carrier's, under every secret, and for a present one they often did not: one
    request told membership. Keyed by the uploaded ids, absent targets show the carrier's
    figures no more often than present ones (a quarter of the trials allowed for chance).
    An id counts in at most two types of an upload, so each target has a carrier of its own
    ("c<k>": publisher users with the very rows of the first carrier's, and ids of nobody of its
    own) and "t<k>" is that carrier plus the target."""
    fixture = Fixture(seed=4, demographics=False)
    # Users of two segments, so that the insights show rows of both above the minimum.
    mids = sorted(m for u, m in fixture.matching.items() if {"cars", "travel"} & set(fixture.segments[u]))
    # Ids the publisher does not hold keep the audience's size well above its overlap, so
    # that no overlap is cut down to the size.
    present = mids[CARRIER:CARRIER + TARGETS]
    absent = [f"absent{k}" for k in range(TARGETS)]
    carriers = add_carrier_copies(fixture, mids[:CARRIER] + fixture.external, 2 * TARGETS)
    rows = []
    for k, (target, carrier) in enumerate(zip(present + absent, carriers)):
        rows += [(m, f"c{k:02d}") for m in carrier] + [(m, f"t{k:02d}") for m in carrier + [target]]
    files = dict(fixture.files(), audiences=csv_bytes(rows))
    pipeline = _pipeline(tmp_path, revision)
    mounts = _ingest(pipeline, revision, files)
    equal = {"present": 0, "absent": 0}
    for secret in SECRETS:
        pipeline.env["RESULT_HASH_HASH"] = secret
        output = pipeline.ok("consentless_overlap_insights",
                             SCRIPTS / ROOMS[revision][1] / "consentless_overlap_insights.py", mounts)
        figures = _figures(output)
        assert all(figures[f"c{k:02d}"][0] >= 150 and figures[f"c{k:02d}"][1] for k in range(2 * TARGETS))
        for k in range(2 * TARGETS):
            equal["present" if k < TARGETS else "absent"] += figures[f"t{k:02d}"] == figures[f"c{k:02d}"]
    assert equal["absent"] <= equal["present"] + len(SECRETS) * TARGETS // 4, equal


# Buckets of 100 round 250 up and 249 down: an overlap of 249 sits just under a boundary.
UNDER_BOUNDARY = 249


def test_an_overlap_just_under_a_bucket_boundary_tells_nothing_about_a_target(tmp_path):
    """Room v0's overlap node published its audiences' exact sizes and overlaps rounded to
    buckets of 100. An advertiser uploads, per target, 249 of its own matched ids plus the
    target: the overlap rounded to 300 where the publisher holds the target and to 200 where
    it does not, under every secret. Noised before the rounding (keyed by the upload), the
    rounded overlap comes out high about as often for absent targets as for present ones, and
    an absent target (whose matched users are all its carrier's) draws apart from its carrier:
    keyed by the matched users it drew the carrier's noise, under every secret. An id counts in
    at most two types of an upload, so each target "t<k>" has a carrier "c<k>" of its own
    (publisher users with the very rows of the first carrier's, and ids of nobody of its own)."""
    fixture = Fixture(seed=4, demographics=False)
    mids = sorted(fixture.matching.values())
    targets = mids[UNDER_BOUNDARY:UNDER_BOUNDARY + TARGETS] + [f"absent{k}" for k in range(TARGETS)]
    carriers = add_carrier_copies(fixture, mids[:UNDER_BOUNDARY] + fixture.external, 2 * TARGETS)
    rows = [(m, f"c{k:02d}") for k, carrier in enumerate(carriers) for m in carrier]
    rows += [(m, f"t{k:02d}") for k, (target, carrier) in enumerate(zip(targets, carriers)) for m in carrier + [target]]
    pipeline = _pipeline(tmp_path, "0.1.0")
    mounts = _ingest(pipeline, "0.1.0", dict(fixture.files(), audiences=csv_bytes(rows)))
    high = {"present": 0, "absent": 0}
    absent_apart = 0
    for secret in SECRETS:
        pipeline.env["RESULT_HASH_HASH"] = secret
        output = pipeline.ok("overlap_basic", SCRIPTS / "kx_0.1.0" / "overlap_basic.py", mounts)
        overlap = {s["audience_type"]: s["overlap_size"] for s in load_json(output / "overlap.json")["audience_types"]}
        assert sorted(overlap) == [f"{kind}{k:02d}" for kind in "ct" for k in range(2 * TARGETS)]
        assert set(overlap.values()) <= {200, 300}, overlap
        for k in range(2 * TARGETS):
            high["present" if k < TARGETS else "absent"] += overlap[f"t{k:02d}"] == 300
        absent_apart += any(overlap[f"t{k:02d}"] != overlap[f"c{k:02d}"] for k in range(TARGETS, 2 * TARGETS))
    assert high["present"] - high["absent"] <= len(SECRETS) * TARGETS // 2, high
    assert absent_apart > 0


def test_room_v0_overlap_without_a_secret_fails_and_leaves_nothing(tmp_path):
    """The overlap node now publishes noisy figures: without the task's secret it fails with
    the safe text and leaves neither its figures nor its database of matched users."""
    pipeline = _pipeline(tmp_path, "0.1.0")
    mounts = _ingest(pipeline, "0.1.0", Fixture(seed=4, demographics=False).files())
    del pipeline.env["RESULT_HASH_HASH"]
    result = pipeline.run("overlap_basic", SCRIPTS / "kx_0.1.0" / "overlap_basic.py", mounts)
    assert result.returncode == 1 and safe_error(result) == SECRET_MISSING
    assert list(pipeline.outputs["overlap_basic"].iterdir()) == []


def _scored_room(pipeline, revision, files, activated):
    """The nodes after the ingestion up to the activated audiences' lists; returns the mounts of
    the modelled audiences' insights."""
    scripts = SCRIPTS / ROOMS[revision][0]
    mounts = _ingest(pipeline, revision, files)
    pipeline.ok("overlap_basic", scripts / "overlap_basic.py", mounts)
    if revision.startswith("compute"):
        pipeline.ok("prepare_training_data", scripts / "prepare_training_data.py",
                    dict(mounts, overlap_basic="@overlap_basic"))
        pipeline.ok("score_users", scripts / "score_users.py", {"prepare_training_data": "@prepare_training_data"})
    else:
        pipeline.ok("score_users", scripts / "score_users.py", dict(mounts, overlap_basic="@overlap_basic"))
    pipeline.ok("create_activated_audiences", scripts / "create_activated_audiences.py",
                {"activated_audiences.json": json.dumps(activated), "score_users": "@score_users"})
    return {"create_activated_audiences": "@create_activated_audiences", "ingest_segments": "@ingest_segments",
            "compute_relevant_users": "@compute_relevant_users"}


@pytest.mark.parametrize("revision", ["0.1.0", "compute-v3"])
def test_a_modelled_audience_is_keyed_by_the_upload_of_its_seed(tmp_path, revision):
    """The carrier and the carrier plus ids the publisher does not hold match the same seed;
    where they give the same user list, keyed by the list's users their modelled audiences
    published the very same figures under every secret (the tell of an absent id); keyed by the
    seed's upload, each draws its own noise. Each holds out and learns on draws of its own
    upload, so the test hands both the carrier's list. (Room v0 publishes the modelled
    audiences' overlaps unrounded, as compute v3 does; the rooms that round every count to
    buckets of 100 publish equal figures for most pairs of lists whatever keys the noise.)"""
    fixture = Fixture(seed=4, demographics=False)
    carrier = fixture.audiences["auto_intenders"][:-40]
    rows = [(m, "carrier") for m in carrier] + [(m, "with_absent") for m in carrier + ["absent0", "absent1"]]
    files = dict(fixture.files(), audiences=csv_bytes(rows))
    activated = {"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": name, "reach": 20, "is_published": True} for name in ("carrier", "with_absent")]}
    pipeline = _pipeline(tmp_path, revision)
    mounts = _scored_room(pipeline, revision, files, activated)
    lists = pipeline.outputs["create_activated_audiences"]
    entries = load_json(lists / "activated_audience_users.json")["activated_audiences"]
    assert [e["audience_type"] for e in entries] == ["carrier", "with_absent"] and entries[0]["request_digest"]
    (lists / entries[1]["users_file"]).write_bytes((lists / entries[0]["users_file"]).read_bytes())
    differ = 0
    for secret in SECRETS[:2]:
        pipeline.env["RESULT_HASH_HASH"] = secret
        output = pipeline.ok("modelled_audience_insights", SCRIPTS / ROOMS[revision][1] / "modelled_audience_insights.py",
                             mounts)
        figures = _figures(output)
        # A list of some 170 users shows under one draw and not under another: the two seeds'
        # lists share the request's noise (twice a list's scale). The comparison is not of
        # nothing: one of the two lists shows.
        assert any(figures[name] != (0, {}) for name in ("carrier@@20", "with_absent@@20")), figures
        # A list whose users all stand in one segment publishes the least of three noisy counts
        # (its size, its overlap, the segment's count) for each: two such lists coincide now and then.
        differ += figures["carrier@@20"] != figures["with_absent@@20"]
    assert differ > 0


# Matching rows beyond one id per user: a second id for a user, an id shared by two users,
# and a repeated row. The pair of user and matching id is the dataset's unique key.
REPEATS = {
    "two ids for one user": [("u000", "second0"), ("u001", "second1")],
    "one id for two users": [("u790", "mid0"), ("u791", "mid1")],
    "a repeated row": [("u002", "mid2"), ("u003", "mid3")],
}


@pytest.mark.parametrize("revision", sorted(ROOMS))
@pytest.mark.parametrize("case", sorted(REPEATS))
def test_repeated_matching_ids_are_ingested_and_users_count_once(tmp_path, revision, case):
    """Matching rows the dataset allows (or repeats) crashed the ingestion with a raw
    integrity error and left a half-written matching database. Every distinct pair is kept,
    a repeated pair once, and the scoring's training data holds each user once."""
    fixture = Fixture(seed=4, demographics=False)
    matching = list(fixture.matching.items()) + REPEATS[case]
    audience = [(m, "seed") for m in sorted(fixture.matching.values())[:300]] + [("second0", "seed"), ("second1", "seed")]
    files = dict(fixture.files(), matching=csv_bytes(matching), audiences=csv_bytes(audience))
    pipeline = _pipeline(tmp_path, revision)
    mounts = _ingest(pipeline, revision, files)
    node = "ingest_matching" if ROOMS[revision][4] else "ingest_matching_info"
    with sqlite3.connect(pipeline.outputs[node] / "matching.db") as connection:
        pairs = connection.execute("SELECT COUNT(*), COUNT(DISTINCT user_id) FROM publisher").fetchone()
    assert pairs == (len(set(matching)), len({user for user, _ in matching}))
    if revision.startswith("compute"):
        scripts = SCRIPTS / ROOMS[revision][0]
        pipeline.ok("overlap_basic", scripts / "overlap_basic.py", mounts)
        output = pipeline.ok("prepare_training_data", scripts / "prepare_training_data.py",
                             dict(mounts, overlap_basic="@overlap_basic"))
        scopes = load_json(output / "scopes.json")["scopes"]
        users = [line.split(",")[0] for line in (output / scopes["NO_SCOPE"]["file"]).read_text().splitlines()]
        assert len(users) == len(set(users)) == len(fixture.users)


@pytest.mark.parametrize("revision", sorted(ROOMS))
def test_a_matching_row_that_is_not_a_pair_fails_and_leaves_nothing(tmp_path, revision):
    """A row of three values failed on a raw parameter-count error and left the database."""
    fixture = Fixture(seed=4, demographics=False)
    matching = list(fixture.matching.items())[:50] + [("u060", "mid60", "extra")]
    files = dict(fixture.files(), matching=csv_bytes(matching))
    pipeline = _pipeline(tmp_path, revision)
    scripts = SCRIPTS / ROOMS[revision][0]
    if ROOMS[revision][4]:
        pipeline.ok("ingest_audiences", scripts / "ingest_audiences.py", {"audiences/dataset.csv": files["audiences"]},
                    **INGEST)
        result = pipeline.run("ingest_matching", scripts / "ingest_matching.py",
                              {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **INGEST)
        node = "ingest_matching"
    else:
        result = pipeline.run("ingest_matching_info", scripts / "ingest_matching_info.py",
                              {"audiences/dataset.csv": files["audiences"], "matching": files["matching"]}, **INGEST)
        node = "ingest_matching_info"
    assert result.returncode == 1
    assert safe_error(result) == ("Every row of the matching dataset must hold exactly two values: "
                                  "a user id and a matching id")
    assert not any(path.name.endswith(".db") for path in pipeline.outputs[node].iterdir())


def test_whether_a_seed_gets_a_model_is_keyed_by_its_upload(tmp_path):
    """A seed of 100 matched users sits at the scope's minimum, where the noise decides. Keyed
    by the matched users, the carrier plus an id the publisher does not hold got the carrier's
    decision under every secret (and one plus a held id could differ): the list of modelled
    audiences told membership. Keyed by the upload, each type is decided on its own draw. An id
    counts in at most two types of an upload, so each "t<k>" is a carrier "c<k>" of its own
    (publisher users with the very rows of the first carrier's, and ids of nobody of its own)
    plus the absent id."""
    fixture = Fixture(seed=4, demographics=False)
    carriers = add_carrier_copies(fixture, sorted(fixture.matching.values())[:100] + fixture.external, 6)
    rows = [(m, f"c{k}") for k, carrier in enumerate(carriers) for m in carrier]
    rows += [(m, f"t{k}") for k, carrier in enumerate(carriers) for m in carrier + [f"absent{k}"]]
    files = dict(fixture.files(), audiences=csv_bytes(rows))
    pipeline = _pipeline(tmp_path, "compute-v3")
    scripts = SCRIPTS / "configured"
    mounts = _ingest(pipeline, "compute-v3", files)
    pipeline.ok("overlap_basic", scripts / "overlap_basic.py", mounts)
    pipeline.ok("prepare_training_data", scripts / "prepare_training_data.py", dict(mounts, overlap_basic="@overlap_basic"))
    differ = 0
    for secret in SECRETS[:2]:
        pipeline.env["RESULT_HASH_HASH"] = secret
        output = pipeline.ok("score_users", scripts / "score_users.py", {"prepare_training_data": "@prepare_training_data"})
        modelled = {e["audience_type"]: e["model_name"] is not None
                    for e in load_json(output / "scored_users.json")["scored_users"]}
        differ += sum(modelled[f"t{k}"] != modelled[f"c{k}"] for k in range(6))
    assert differ > 0


def test_held_out_users_follow_a_hash_keyed_with_the_secret(tmp_path, monkeypatch):
    """The test users were chosen by an unkeyed hash of the id: a requester knew which of its
    users the quality was measured on. Now each secret, and under one secret each seed's upload
    (its request digest), holds out its own fifth of the seed users (every user a seed here; the
    other users' fold, of the secret alone, is checked in `test_lookalike_held_out`)."""
    import numpy as np
    import pandas as pd

    from lookalike_sandbox import import_revision, purge_package

    kx = import_revision("compute-v3", tmp_path / "pkg")
    try:
        models = kx.score_users.__globals__["models"]
        users = pd.Series([f"u{i:05d}" for i in range(5000)])
        seeds = np.ones(len(users), dtype=bool)
        chosen = [models.held_out_users(users, seeds, bytes.fromhex(secret)) for secret in SECRETS[:2]]
        chosen += [models.held_out_users(users, seeds, bytes.fromhex(SECRETS[0]), request)
                   for request in (b"a" * 32, b"b" * 32)]
        monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
        assert list(models.held_out_users(users, seeds)) == list(chosen[0])
    finally:
        purge_package()
    assert all(abs(c.mean() - 0.2) < 0.02 for c in chosen)
    assert all((chosen[i] & chosen[j]).mean() < 0.06 for i in range(4) for j in range(i))

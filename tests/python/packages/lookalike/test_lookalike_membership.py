"""Does anything the lookalike compute publishes tell whether one person is a publisher user?

The advertiser uploads, in ONE upload, a carrier audience C of 1,100 ids that match and, per
target, C plus that target as a further audience type: 20 targets the publisher holds (members)
and 20 it does not (non-members). The rooms' own scripts (compute v3, the newest; room v2's
package 0.3.0, whose scoring differs) then run every computation the room offers, once per
secret, and each target's published figures are compared with the carrier's.

Training used fixed seeds, so for a non-member every model figure (the model-quality report's
curves, areas, Jaccard scores and distances) and every lookalike list equalled the carrier's,
while a member's differed: one upload and one report told membership. Every random choice of
training and evaluation is now drawn from the secret and the digest of the upload, so C+t
retrains afresh whatever t is; the checks of `membership` ask that neither equality (or a
difference of exactly one) nor the distribution of the changes tells members from non-members.
"""
import json
import sys
from pathlib import Path

import numpy as np
import pytest

from lookalike_sandbox import SCRIPTS, Pipeline, archive_bytes, csv_bytes, load_json, read_lines

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from membership import assert_membership_hidden, assert_no_equality_oracle, figure_changes, list_change  # noqa: E402

SECRETS = ["0a1b2c3d" + "0" * 56, "5e6f7a8b" * 8]
USERS, MATCHABLE, CARRIER, TARGETS = 3_000, 2_600, 1_100, 20
REACH = 10
SCOPE = "web"
CONFIG = {"enableDebugMode": False,
          "modelEvaluation": {"preScopeMerge": ["ROC_CURVE", "JACCARD"],
                              "postScopeMerge": ["ROC_CURVE", "JACCARD", "DISTANCE_TO_EMBEDDING"]}}
# Revision -> (scripts of ingestion and scoring, scripts of the insights, archive mount, extra mounts)
ROOMS = {
    "compute-v3": ("configured", "configured_noisy", "kx_media_dcr.tar.gz",
                   {"lm_dcr_config.json": json.dumps(CONFIG)}),
    "0.3.0": ("kx_0.3.0", "kx_0.3.0", "kx_media_dcr-0.3.0.tar.gz", {}),
}
MEMBERS = [f"m{k:02d}" for k in range(TARGETS)]
NON_MEMBERS = [f"n{k:02d}" for k in range(TARGETS)]
# The carrier's ids once more under another name: an exact re-upload.
TYPES = ["carrier", "copy"] + MEMBERS + NON_MEMBERS


def _upload():
    """The publisher's files and the advertiser's one upload: the carrier's ids lean towards
    the users of high first embedding value (a signal the models find), member targets are
    matchable users outside it, non-member targets ids nobody holds."""
    rng = np.random.default_rng(11)
    users = [f"u{i:04d}" for i in range(USERS)]
    embeddings = rng.normal(0, 1, (USERS, 4)).round(4)
    weights = 1 / (1 + np.exp(-1.5 * embeddings[:MATCHABLE, 0]))
    carrier = rng.choice(MATCHABLE, size=CARRIER, replace=False, p=weights / weights.sum())
    outside = np.setdiff1d(np.arange(MATCHABLE), carrier)
    members = rng.choice(outside, size=TARGETS, replace=False)
    matching = [(users[i], f"mid{i}") for i in range(MATCHABLE)]
    carrier_ids = [f"mid{i}" for i in sorted(carrier)]
    rows = [(m, name) for name in ("carrier", "copy") for m in carrier_ids]
    targets = [f"mid{i}" for i in members] + [f"nobody{k}" for k in range(TARGETS)]
    for name, target in zip(MEMBERS + NON_MEMBERS, targets):
        rows += [(m, name) for m in carrier_ids + [target]]
    segments = [(u, ("sports", "news", "cars", "travel")[i % 4]) for i, u in enumerate(users)]
    return {"segments": csv_bytes(segments), "matching": csv_bytes(matching), "audiences": csv_bytes(rows),
            "embeddings": csv_bytes([u, SCOPE, *map(str, e)] for u, e in zip(users, embeddings))}


def _run_room(tmp_path, revision):
    """{secret: {type: {field: published value}}} of every computation the room offers."""
    scripts, insights, mount, extra = ROOMS[revision]
    scripts, insights = SCRIPTS / scripts, SCRIPTS / insights
    files = _upload()
    pipeline = Pipeline(tmp_path / revision, mount, archive_bytes(revision), extra_mounts=extra)
    ingest = {"script_as": "ingest.py"}
    pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
    pipeline.ok("ingest_embeddings", scripts / "ingest_embeddings.py", {"embeddings": files["embeddings"]}, **ingest)
    pipeline.ok("ingest_audiences", scripts / "ingest_audiences.py", {"audiences/dataset.csv": files["audiences"]},
                **ingest)
    pipeline.ok("ingest_matching", scripts / "ingest_matching.py",
                {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **ingest)
    pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py",
                {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
    common = {name: f"@{name}" for name in ("ingest_matching", "ingest_audiences", "compute_relevant_users",
                                            "ingest_segments", "ingest_embeddings")}
    pipeline.ok("overlap_basic", scripts / "overlap_basic.py", common)
    configured = revision.startswith("compute")
    if configured:
        pipeline.ok("prepare_training_data", scripts / "prepare_training_data.py",
                    dict(common, overlap_basic="@overlap_basic"))
    activated = {"activated_audiences.json": json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": name, "reach": REACH, "is_published": True} for name in TYPES]})}
    published = {}
    for secret in SECRETS:
        pipeline.env["RESULT_HASH_HASH"] = secret
        overlap = pipeline.ok("consentless_overlap_insights", insights / "consentless_overlap_insights.py", common)
        if configured:
            pipeline.ok("score_users", scripts / "score_users.py", {"prepare_training_data": "@prepare_training_data"})
            quality = pipeline.ok("retrieve_model_quality_report", scripts / "retrieve_model_quality_report.py",
                                  {"score_users": "@score_users"})
        else:
            pipeline.ok("score_users", scripts / "score_users.py", dict(common, overlap_basic="@overlap_basic"))
            quality = None
        sizes = pipeline.ok("compute_audience_sizes", scripts / "compute_audience_sizes.py",
                            {"score_users": "@score_users"})
        lists = pipeline.ok("create_activated_audiences", scripts / "create_activated_audiences.py",
                            dict(activated, score_users="@score_users"))
        modelled = pipeline.ok("modelled_audience_insights", insights / "modelled_audience_insights.py",
                               {"create_activated_audiences": "@create_activated_audiences",
                                "ingest_segments": "@ingest_segments",
                                "compute_relevant_users": "@compute_relevant_users"})
        published[secret] = _fields(overlap, quality, sizes, lists, modelled)
    return published


def _fields(overlap, quality, sizes, lists, modelled):
    """Per audience type, every field published for it, by request and path."""
    fields = {name: {} for name in TYPES}
    for entry in load_json(overlap / "overlap.json")["overlap_statistics"]:
        fields[entry["audience_type"]].update({"overlap.advertiser_size": entry["advertiser_size"],
                                               "overlap.overlap_size": entry["overlap_size"]})
    for audience in load_json(overlap / "segments.json")["audiences"]:
        for aggregation in audience["aggregations"]:
            key = "insights." + "-".join(c["column"] for c in aggregation["aggregation"])
            fields[audience["audience_type"]][key] = aggregation["rows"]
    if quality is not None:
        for audience in load_json(quality / "model_quality_report.json")["audiences"]:
            published = fields[audience["audience_type"]]
            for stage, by_scope in (("pre", audience["pre_scope_merge"].get(SCOPE, {})),
                                    ("post", audience["post_scope_merge"])):
                for kind, value in by_scope.items():
                    if isinstance(value, dict):
                        published.update({f"quality.{stage}.{kind}.{k}": v for k, v in value.items()})
                    else:
                        published[f"quality.{stage}.{kind}"] = value
    for entry in load_json(sizes / "audience_sizes.json")["audience_sizes"]:
        fields[entry["audience_type"]].setdefault("sizes", []).append(
            entry["audience_sizes"] if "audience_sizes" in entry else (entry["reach"], entry["size"]))
    for entry in load_json(lists / "activated_audience_users.json")["activated_audiences"]:
        # The list the publisher downloads (get_lookalike_audience copies this file).
        fields[entry["audience_type"]].update({"list.num_users": entry["num_users"],
                                               "list.users": read_lines(lists / entry["users_file"])})
    for audience in load_json(modelled / "segments.json")["audiences"]:
        for aggregation in audience["aggregations"]:
            key = "modelled." + "-".join(c["column"] for c in aggregation["aggregation"])
            fields[audience["audience_type"]][key] = aggregation["rows"]
    return fields


# The scalar figures whose changes between C and C+t are compared: the quality that matters
# (areas, Jaccard scores, distances), the noisy counts, and how much the handed-out list
# changed. The curves' points are judged whole, by the equality check.
FIGURES = ("overlap.advertiser_size", "overlap.overlap_size", "list.num_users",
           "quality.pre.ROC_CURVE.auc", "quality.post.ROC_CURVE.auc", "quality.pre.JACCARD", "quality.post.JACCARD",
           "quality.post.DISTANCE_TO_EMBEDDING.selected", "quality.post.DISTANCE_TO_EMBEDDING.all")


def _changes(carrier, target):
    scalar = lambda fields: {name: fields.get(name) for name in FIGURES}  # noqa: E731
    changes = figure_changes(scalar(carrier), scalar(target))
    changes["list.users"] = list_change(carrier.get("list.users", []), target.get("list.users", []))
    return changes


@pytest.fixture(scope="module", params=sorted(ROOMS))
def room(request, tmp_path_factory):
    return request.param, _run_room(tmp_path_factory.mktemp("membership"), request.param)


def test_the_carrier_shows_its_quality_and_a_list(room):
    """The fixture measures what it means to: the carrier's quality is shown (its held-out
    seed is large enough) and finds the planted signal, and its list is handed out."""
    revision, published = room
    for fields in published.values():
        carrier = fields["carrier"]
        assert carrier["overlap.overlap_size"] >= 150 and carrier["list.num_users"] == USERS * REACH // 100
        if revision.startswith("compute"):
            assert carrier["quality.pre.ROC_CURVE.auc"] > 0.6 and carrier["quality.post.ROC_CURVE.auc"] > 0.6
            assert carrier["quality.post.DISTANCE_TO_EMBEDDING.all"] is not None


def test_no_published_field_is_an_equality_oracle(room):
    revision, published = room
    for fields in published.values():
        assert_no_equality_oracle(fields["carrier"], [fields[t] for t in MEMBERS], [fields[t] for t in NON_MEMBERS])


# Rates that one held-out seed user moves by about a rounding step: retraining must move them
# as often (their keyed noise does), or their rare moves tell a member.
RATES = ("quality.pre.ROC_CURVE.auc", "quality.post.ROC_CURVE.auc", "quality.pre.JACCARD", "quality.post.JACCARD")


def test_changes_of_the_figures_are_alike_for_members_and_non_members(room):
    revision, published = room
    for fields in published.values():
        members, non_members = {}, {}
        for group, targets in ((members, MEMBERS), (non_members, NON_MEMBERS)):
            for target in targets:
                for name, change in _changes(fields["carrier"], fields[target]).items():
                    group.setdefault(name, []).append(change)
        assert_membership_hidden(members, non_members)
        if revision.startswith("compute"):
            moved = {name: sum(change != 0 for change in non_members[name]) for name in RATES}
            assert min(moved.values()) >= TARGETS // 4, moved


def test_model_figures_are_reproducible_per_upload(room):
    """The same ids uploaded under another name learn the same models and publish every figure
    and list the carrier does (a seed taken from the type's name or place would not); another
    secret draws afresh."""
    revision, published = room
    for fields in published.values():
        assert fields["copy"] == fields["carrier"]
    first, second = (published[secret]["carrier"] for secret in SECRETS)
    assert first["list.users"] != second["list.users"]

"""Does anything the lookalike compute publishes tell whether one person is a publisher user?

The advertiser uploads, in ONE upload, a carrier audience C of 1,100 ids that match and, per
target, C plus that target as a further audience type: targets the publisher holds (members)
and 20 it does not (non-members). The members are of every kind a publisher holds: 20 users with
embeddings, segment and attribute rows and one matching id, and 5 each of users without
embeddings (in no scope, so matched but not relevant), without a segment row, without attribute
rows, and with two matching ids (uploaded by the second); the carrier holds users of each kind
too, so its overlap and its relevant users differ. The rooms' own scripts (compute v3, the
newest; room v2's package 0.3.0, whose scoring differs) then run every computation the room
offers, once per secret, and each target's published figures are compared with the carrier's.
Every noise draw of those runs is recorded, and no draw may serve two different counts.

Training used fixed seeds, so for a non-member every model figure (the model-quality report's
curves, areas, Jaccard scores and distances) and every lookalike list equalled the carrier's,
while a member's differed: one upload and one report told membership. Every random choice of
training and evaluation is now drawn from the secret and the digest of the upload, so C+t
retrains afresh whatever t is; the checks of `membership` ask that neither equality (or a
difference of exactly one) nor the distribution of the changes tells members from non-members.
"""
import functools
import json

import numpy as np
import pandas as pd
import pytest

from lookalike_sandbox import (DRAWING_NODES, ROOM_FIGURES, SCRIPTS, Pipeline, archive_bytes, csv_bytes,
                               implied_audience_size, import_revision, load_json, purge_package, read_lines,
                               recorded_draws, write_scopes)
# The test support module, on the module path through lookalike_sandbox.
from membership import (assert_every_judgement, assert_membership_hidden, assert_no_equality_oracle,
                        assert_no_outlier_oracle, figure_changes, flatten, list_change)
from bounded_uploads import check_within_bound, split_uploads, types_of_rows
from tied_block import CARRIER as TIED_CARRIER, tied_block
from others_draws import assert_held_out_drawn_once

SECRETS = ["0a1b2c3d" + "0" * 56, "5e6f7a8b" * 8]
# Each test judges the figures of both secrets at 5% together, each secret's at 5% / 2: at 5%
# each, the four judgements of a test (two rooms, two secrets) fail by chance one time in five.
ALPHA = 0.05 / len(SECRETS)
USERS, MATCHABLE, CARRIER, TARGETS = 3_000, 2_600, 1_100, 20
# Publisher users of each irregular kind (disjoint sets of matchable users, the carrier drawing
# from them as from the others), and the member targets taken of each kind.
KIND_USERS, KIND_TARGETS = 200, 5
REACH = 20
# Reaches of the carrier, each written out as a further entry of the one activated-audiences
# upload: 25 and 25.0 are one whole reach (one entry, as a repeated one), 26 the next. The scored
# share is 30% of 2,800 users, so a reach of r percent selects int(28 r) users.
SPELLINGS = (25, 25.0, 26)
SCOPE = "web"
CONFIG = {"enableDebugMode": False,
          "modelEvaluation": {"preScopeMerge": ["ROC_CURVE", "JACCARD"],
                              "postScopeMerge": ["ROC_CURVE", "JACCARD", "DISTANCE_TO_EMBEDDING"]}}
# Revision -> (scripts of ingestion and scoring, scripts of the insights, archive mount, extra mounts,
# the bucket the insights round the overlap to)
ROOMS = {
    "compute-v3": ("configured", "configured_noisy", "kx_media_dcr.tar.gz",
                   {"lm_dcr_config.json": json.dumps(CONFIG)}, 1),
    "compute-v1": ("configured", "configured", "kx_media_dcr.tar.gz", {"lm_dcr_config.json": json.dumps(CONFIG)}, 100),
    "0.3.0": ("kx_0.3.0", "kx_0.3.0", "kx_media_dcr-0.3.0.tar.gz", {}, 100),
    "0.2.0": ("kx_0.2.0", "kx_0.2.0", "kx_media_dcr-0.2.0.tar.gz", {}, 100),
    "0.1.0": ("kx_0.1.0", "kx_0.1.0", "kx_media_dcr-0.1.0.tar.gz", {}, 100),
}
# The rooms of the carrier-and-target fixture above: the newest compute, and room v2's package
# 0.3.0, whose scoring differs. The tied-block fixture below runs in every revision that ranks.
MEMBERSHIP_ROOMS = ("0.3.0", "compute-v3")
# Member targets by kind: the name prefix of their audience types and how many there are.
MEMBER_KINDS = {
    "with embeddings, segment and attribute rows": ("m", TARGETS),
    "without embeddings (in no scope)": ("e", KIND_TARGETS),
    "without a segment row": ("s", KIND_TARGETS),
    "without attribute rows": ("d", KIND_TARGETS),
    "with two matching ids, uploaded by the second": ("i", KIND_TARGETS),
}
MEMBERS_BY_KIND = {kind: [f"{prefix}{k:02d}" for k in range(count)] for kind, (prefix, count) in MEMBER_KINDS.items()}
MEMBERS = [name for names in MEMBERS_BY_KIND.values() for name in names]
NON_MEMBERS = [f"n{k:02d}" for k in range(TARGETS)]
# The carrier's ids once more under another name: an exact re-upload.
TYPES = ["carrier", "copy"] + MEMBERS + NON_MEMBERS
# The member target types whose users leave the publisher's data in its refresh.
LEAVERS = MEMBERS_BY_KIND["with embeddings, segment and attribute rows"]
# The revision's archive, packed from its source once: every upload's room mounts the same bytes.
_archive = functools.lru_cache(maxsize=None)(archive_bytes)


def _second_id(i: int) -> str:
    return f"alt{i}"


def _upload():
    """The publisher's files and the advertiser's one upload: the carrier's ids lean towards
    the users of high first embedding value (a signal the models find), member targets are
    matchable users outside it (of every kind), non-member targets ids nobody holds. Of the
    carrier's users with two matching ids, a third is uploaded by the first id, a third by the
    second and a third by both."""
    rng = np.random.default_rng(11)
    users = [f"u{i:04d}" for i in range(USERS)]
    embeddings = rng.normal(0, 1, (USERS, 4)).round(4)
    weights = 1 / (1 + np.exp(-1.5 * embeddings[:MATCHABLE, 0]))
    carrier = rng.choice(MATCHABLE, size=CARRIER, replace=False, p=weights / weights.sum())
    outside = np.setdiff1d(np.arange(MATCHABLE), carrier)
    members = rng.choice(outside, size=TARGETS, replace=False)
    # The irregular kinds, from a generator of their own (the users above stay as they were).
    kinds_rng = np.random.default_rng(12)
    pool = kinds_rng.permutation(np.setdiff1d(np.arange(MATCHABLE), members))
    no_embeddings, no_segments, no_attributes, two_ids = (
        pool[k * KIND_USERS:(k + 1) * KIND_USERS] for k in range(4))
    targets = {"m": [f"mid{i}" for i in members]}
    for prefix, kind in (("e", no_embeddings), ("s", no_segments), ("d", no_attributes), ("i", two_ids)):
        chosen = kinds_rng.choice(np.setdiff1d(kind, carrier), size=KIND_TARGETS, replace=False)
        targets[prefix] = [_second_id(i) if prefix == "i" else f"mid{i}" for i in chosen]
    targets["n"] = [f"nobody{k}" for k in range(TARGETS)]
    skip_embeddings, skip_segments, skip_attributes = set(no_embeddings), set(no_segments), set(no_attributes)
    matching = [(users[i], f"mid{i}") for i in range(MATCHABLE)] + [(users[i], _second_id(i)) for i in sorted(two_ids)]
    second = set(two_ids)
    carrier_ids = []
    for i in sorted(carrier):
        if i not in second or i % 3 == 0:
            carrier_ids.append(f"mid{i}")
        if i in second and i % 3 != 1:
            carrier_ids.append(_second_id(i))
    rows = [(m, name) for name in ("carrier", "copy") for m in carrier_ids]
    for name in MEMBERS + NON_MEMBERS:
        rows += [(m, name) for m in carrier_ids + [targets[name[0]][int(name[1:])]]]
    segments = [(u, ("sports", "news", "cars", "travel")[i % 4]) for i, u in enumerate(users) if i not in skip_segments]
    ages, genders = kinds_rng.integers(0, 3, USERS), kinds_rng.integers(0, 2, USERS)
    demographics = [(u, ("18-34", "35-54", "55+")[ages[i]], "fm"[genders[i]])
                    for i, u in enumerate(users) if i not in skip_attributes]
    # The users of the member targets with embeddings, segment and attribute rows, who leave the
    # publisher's data in its refresh.
    leavers = {users[i] for i in members}
    return leavers, {"segments": csv_bytes(segments), "matching": csv_bytes(matching), "audiences": csv_bytes(rows),
            "demographics": csv_bytes(demographics),
            "embeddings": csv_bytes([u, SCOPE, *map(str, e)] for i, (u, e) in enumerate(zip(users, embeddings))
                                    if i not in skip_embeddings)}, USERS - KIND_USERS


# The nodes that read the publisher's data alone: rooms of several uploads over one publisher's
# data run them once.
PUBLISHER_NODES = ("ingest_segments", "ingest_demographics", "ingest_embeddings", "compute_relevant_users")


def _run_room(pipeline: Pipeline, revision: str, files, secrets=SECRETS, upload_ingested: bool = False,
              types=TYPES, reach=REACH, spellings=SPELLINGS, overlap_insights: bool = True,
              publisher: Pipeline = None):
    """({secret: {type: {field: published value}}} of every computation the room offers,
    {secret: `_spelled_lists`}). `upload_ingested`: the pipeline's ingestion of the audiences
    already holds this upload (a refresh of the publisher's data keeps it), so it is not run
    again. `types` are the upload's audience types, each activated at `reach`, the carrier's
    also at each of `spellings`; `overlap_insights`: whether the insights of the advertiser's
    audiences (which no ranking reads) are run too; `publisher`: a room over the same publisher's
    data whose PUBLISHER_NODES this one takes as they ran there."""
    scripts, insights = (SCRIPTS / folder for folder in ROOMS[revision][:2])
    ingest = {"script_as": "ingest.py"}
    if publisher is not None:
        pipeline.outputs.update({name: publisher.outputs[name] for name in PUBLISHER_NODES})
    else:
        pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
        pipeline.ok("ingest_demographics", scripts / "ingest_demographics.py",
                    {"demographics": files["demographics"]}, **ingest)
        pipeline.ok("ingest_embeddings", scripts / "ingest_embeddings.py", {"embeddings": files["embeddings"]},
                    **ingest)
    if (scripts / "ingest_matching_info.py").exists():
        # The rooms v0 and v1 ingest the upload and the matching in one node.
        pipeline.ok("ingest_matching_info", scripts / "ingest_matching_info.py",
                    {"audiences/dataset.csv": files["audiences"], "matching": files["matching"]}, **ingest)
        matched = ("ingest_matching_info",)
    else:
        if not upload_ingested:
            pipeline.ok("ingest_audiences", scripts / "ingest_audiences.py",
                        {"audiences/dataset.csv": files["audiences"]}, **ingest)
        pipeline.ok("ingest_matching", scripts / "ingest_matching.py",
                    {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **ingest)
        matched = ("ingest_matching", "ingest_audiences")
    if publisher is None:
        pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py",
                    {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
    common = {name: f"@{name}" for name in matched + ("compute_relevant_users", "ingest_segments",
                                                      "ingest_demographics", "ingest_embeddings")}
    pipeline.ok("overlap_basic", scripts / "overlap_basic.py", common)
    configured = revision.startswith("compute")
    if configured:
        pipeline.ok("prepare_training_data", scripts / "prepare_training_data.py",
                    dict(common, overlap_basic="@overlap_basic"))
    activated = {"activated_audiences.json": json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": name, "reach": reach, "is_published": True} for name in types] + [
        {"audience_type": "carrier", "reach": spelled, "is_published": True} for spelled in spellings]})}
    bucket = ROOMS[revision][4]
    published, spelled = {}, {}
    for secret in secrets:
        pipeline.env["RESULT_HASH_HASH"] = secret
        overlap = None
        if overlap_insights:
            overlap = pipeline.ok("consentless_overlap_insights", insights / "consentless_overlap_insights.py",
                                  common)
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
                                "ingest_segments": "@ingest_segments", "ingest_demographics": "@ingest_demographics",
                                "compute_relevant_users": "@compute_relevant_users"})
        published[secret] = _fields(overlap, quality, sizes, lists, modelled, bucket, types, reach)
        spelled[secret] = _spelled_lists(lists, modelled, reach)
    return published, spelled


def _paired(others, members, non_members):
    """The types in the order their uploads take them two at a time: `others` first, then each
    member beside an id of nobody while both last, so whatever two types of one upload share
    falls on both kinds alike."""
    members, non_members = list(members), list(non_members)
    paired = [t for pair in zip(members, non_members) for t in pair]
    longer = members if len(members) > len(non_members) else non_members
    return list(others) + paired + list(longer[len(paired) // 2:])


def _run_bounded(work, revision: str, files, secrets=SECRETS, types=TYPES, reach=REACH, spellings=SPELLINGS,
                 overlap_insights: bool = True):
    """`_run_room`'s ({secret: {type: fields}}, {secret: the carrier's spelled lists}) of an upload
    whose types are read from uploads within the bound of types an id counts in (an id keeps at
    most two of one upload's types): the carrier with its copy, then the targets two an upload
    beside the carrier's ids, each in a room of its own over the same publisher's data, each
    type's fields from its own upload's room. Also the rooms' pipelines and their audiences, by
    upload, for a refresh of the publisher's data."""
    _, _, mount, extra, _ = ROOMS[revision]
    rows = [tuple(line.split(",")) for line in files["audiences"].decode().splitlines() if line]
    by_type = types_of_rows(rows)
    uploads = split_uploads({name: by_type[name] for name in types})
    check_within_bound(uploads, {name: by_type[name] for name in types})
    published = {secret: {} for secret in secrets}
    spelled, rooms = {}, []
    for number, names in enumerate(uploads):
        chosen = set(names)
        audiences = csv_bytes((m, t) for m, t in rows if t in chosen)
        pipeline = Pipeline(work / f"upload_{number}", mount, _archive(revision), extra_mounts=extra)
        carried = "carrier" in chosen
        room_published, room_spelled = _run_room(pipeline, revision, dict(files, audiences=audiences), secrets,
                                                 types=names, reach=reach, spellings=spellings if carried else (),
                                                 overlap_insights=overlap_insights,
                                                 publisher=rooms[0][0] if rooms else None)
        for secret in secrets:
            published[secret].update(room_published[secret])
        if carried:
            spelled = room_spelled
        rooms.append((pipeline, names, audiences))
    return published, spelled, rooms


def _fields(overlap, quality, sizes, lists, modelled, bucket, types=TYPES, reach=REACH):
    """Per audience type, every field published for it, by request and path, and the gap
    between the published overlap and the audience size its insights' rows imply."""
    fields = {name: {} for name in types}
    for entry in load_json(overlap / "overlap.json")["overlap_statistics"] if overlap else ():
        fields[entry["audience_type"]].update({"overlap.advertiser_size": entry["advertiser_size"],
                                               "overlap.overlap_size": entry["overlap_size"]})
    for audience in load_json(overlap / "segments.json")["audiences"] if overlap else ():
        published, size = fields[audience["audience_type"]], implied_audience_size(audience, bucket=bucket)
        published["insights.gap"] = None if size is None else published["overlap.overlap_size"] - size
        for aggregation in audience["aggregations"]:
            key = "insights." + "-".join(c["column"] for c in aggregation["aggregation"])
            published[key] = aggregation["rows"]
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
        if entry["reach"] != reach:
            continue
        # The list the publisher downloads (get_lookalike_audience copies this file).
        fields[entry["audience_type"]].update({"list.num_users": entry["num_users"],
                                               "list.users": read_lines(lists / entry["users_file"])})
    for audience in load_json(modelled / "segments.json")["audiences"]:
        if audience["reach"] != reach:
            continue
        for aggregation in audience["aggregations"]:
            key = "modelled." + "-".join(c["column"] for c in aggregation["aggregation"])
            fields[audience["audience_type"]][key] = aggregation["rows"]
    return fields


def _spelled_lists(lists, modelled, reach=REACH):
    """The carrier's hand-out entries at the spelled reaches: each with its list's users and its
    modelled-audience insights ({aggregation: rows}, without the aggregations' random ids)."""
    insights = {}
    for audience in load_json(modelled / "segments.json")["audiences"]:
        if audience["audience_type"] == "carrier" and audience["reach"] != reach:
            insights[audience["reach"]] = {"-".join(c["column"] for c in aggregation["aggregation"]): aggregation["rows"]
                                           for aggregation in audience["aggregations"]}
    return [dict(entry, users=read_lines(lists / entry["users_file"]), insights=insights.get(entry["reach"]))
            for entry in load_json(lists / "activated_audience_users.json")["activated_audiences"]
            if entry["audience_type"] == "carrier" and entry["reach"] != reach]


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


@pytest.fixture(scope="module", params=MEMBERSHIP_ROOMS)
def room(request, tmp_path_factory):
    """(revision, what was published by secret, the population scored, every noise draw made,
    the carrier's lists at the spelled reaches by secret, and for a room of REFRESHED what was
    published under the first secret after the member targets with embeddings, segment and
    attribute rows left the publisher's data). The refresh runs again the rooms of the uploads
    that hold the types its check compares (the carrier, the leavers and the ids of nobody), over
    one ingestion of the refreshed publisher's data, as the first run shares one."""
    revision = request.param
    leavers, files, population = _upload()
    with recorded_draws() as draws:
        published, spellings, rooms = _run_bounded(tmp_path_factory.mktemp("membership") / revision, revision, files,
                                                   types=_paired(["carrier", "copy"], MEMBERS, NON_MEMBERS))
    refreshed = None
    if revision in REFRESHED:
        kept = {name: b"".join(line for line in data.splitlines(keepends=True)
                               if line.split(b",")[0].decode() not in leavers) for name, data in files.items()}
        refreshed, publisher, compared = {}, None, {"carrier", *LEAVERS, *NON_MEMBERS}
        for pipeline, names, audiences in rooms:
            if not compared & set(names):
                continue
            refreshed.update(_run_room(pipeline, revision, dict(kept, audiences=audiences), SECRETS[:1],
                                       upload_ingested=True, types=names,
                                       spellings=SPELLINGS if "carrier" in names else (),
                                       publisher=publisher)[0][SECRETS[0]])
            publisher = publisher or pipeline
    return revision, published, population, draws, spellings, refreshed


def test_the_carrier_shows_its_quality_and_a_list(room):
    """The fixture measures what it means to: the carrier's quality is shown (its held-out
    seed is large enough) and finds the planted signal, its list is handed out, and its
    insights' rows pin the audience size their shares are of."""
    revision, published, population, _, _, _ = room
    for fields in published.values():
        carrier = fields["carrier"]
        assert carrier["overlap.overlap_size"] >= 150 and carrier["list.num_users"] == population * REACH // 100
        assert carrier["insights.gap"] is not None
        if revision.startswith("compute"):
            assert carrier["quality.pre.ROC_CURVE.auc"] > 0.6 and carrier["quality.post.ROC_CURVE.auc"] > 0.6
            assert carrier["quality.post.DISTANCE_TO_EMBEDDING.all"] is not None


# What the computes draw besides the rooms' figures: the held-out counts (the seed users, and
# the others' fold's users of the scope less the type's seeds among them) and the rates of the
# model-quality report.
QUALITY_FIGURES = {"model_quality.test_set_positive_examples_size", "held_out.scope_users", "held_out.fold_seeds"}


def test_no_noise_draw_serves_two_counts(room):
    """Over every node and request of both secrets, no figure of one group is drawn with one
    noise on two different counts, while matched users without embeddings, segment or attribute
    rows, or with two matching ids make the counts of one audience differ."""
    revision, _, _, draws, _, _ = room
    draws.assert_no_shared_draw(ROOM_FIGURES | (QUALITY_FIGURES if revision.startswith("compute") else set()),
                                DRAWING_NODES)


def test_the_held_out_others_are_one_draw_of_the_publishers_data(room):
    """Every type of every upload is judged on the scope's others' fold: under each secret and
    publisher data (before and after the refresh), the scope's users of that fold are drawn
    once, each type's seeds among them its own, and no type draws its held-out others itself
    (`others_draws`): held out by a fold keyed with the type, a person whom no type holds
    entered a fresh draw of the held-out others in every type."""
    revision, _, _, draws, _, _ = room
    if not revision.startswith("compute"):
        pytest.skip("the package scores without a held-out evaluation")
    assert_held_out_drawn_once(draws, groups=1)


def test_the_shares_in_the_overlap_are_of_the_published_overlap(room):
    """The audience size that the rows of an audience's insights imply is the overlap published
    for it (a size drawn on another count would show a gap that one more matched user, relevant
    or not, moves by one). Most types' rows pin the size."""
    revision, published, _, _, _, _ = room
    for fields in published.values():
        gaps = [fields[name]["insights.gap"] for name in TYPES]
        assert set(gaps) <= {0, None} and gaps.count(0) >= len(TYPES) * 3 // 4, gaps


def test_no_published_field_is_an_equality_oracle(room):
    revision, published, _, _, _, _ = room
    for fields in published.values():
        assert_no_equality_oracle(fields["carrier"], [fields[t] for t in MEMBERS], [fields[t] for t in NON_MEMBERS],
                                  alpha=ALPHA)


# The figures that one more matched user moves by exactly one where the overlap's draw serves
# another count of the same audience (the relevant users, say).
GAP_FIELDS = ("overlap.advertiser_size", "overlap.overlap_size", "insights.gap")


def test_no_kind_of_member_moves_the_overlap_or_the_gap_by_exactly_one(room):
    """Each kind of member on its own (too few to judge every field, whose rows near the
    minimums come and go by chance): neither the same figure nor one moved by exactly one
    tells its targets from the non-members."""
    revision, published, _, _, _, _ = room
    for fields in published.values():
        only = lambda published: {name: published.get(name) for name in GAP_FIELDS}  # noqa: E731
        for kind, names in MEMBERS_BY_KIND.items():
            assert_no_equality_oracle(only(fields["carrier"]), [only(fields[t]) for t in names],
                                      [only(fields[t]) for t in NON_MEMBERS], alpha=ALPHA / len(MEMBER_KINDS),
                                      minimum=KIND_TARGETS)


# Rates that one held-out seed user moves by about a rounding step: retraining must move them
# as often (their keyed noise does), or their rare moves tell a member.
RATES = ("quality.pre.ROC_CURVE.auc", "quality.post.ROC_CURVE.auc", "quality.pre.JACCARD", "quality.post.JACCARD")


def test_changes_of_the_figures_are_alike_for_members_and_non_members(room):
    revision, published, _, _, _, _ = room
    for fields in published.values():
        members, non_members = {}, {}
        for group, targets in ((members, MEMBERS), (non_members, NON_MEMBERS)):
            for target in targets:
                for name, change in _changes(fields["carrier"], fields[target]).items():
                    group.setdefault(name, []).append(change)
        assert_membership_hidden(members, non_members, alpha=ALPHA)
        if revision.startswith("compute"):
            moved = {name: sum(change != 0 for change in non_members[name]) for name in RATES}
            assert min(moved.values()) >= TARGETS // 4, moved


def test_model_figures_are_reproducible_per_upload(room):
    """The same ids uploaded under another name learn the same models and publish every figure
    and list the carrier does (a seed taken from the type's name or place would not); another
    secret draws afresh."""
    revision, published, _, _, _, _ = room
    for fields in published.values():
        assert fields["copy"] == fields["carrier"]
    first, second = (published[secret]["carrier"] for secret in SECRETS)
    assert first["list.users"] != second["list.users"]


def test_one_list_under_two_spellings_of_its_reach_is_one_list(room):
    """The carrier's list requested at reaches 25 and 25.0 is one entry with one file and one
    set of figures, and its list at 26, the next whole reach, another. A list is keyed by what
    it is, the seed's upload and its number of users; only whole reaches are on offer (a reach
    between two, written with far decimals, built a list of its own, with its own draws)."""
    for spelled in room[4].values():
        assert [(entry["reach"], entry["num_users"]) for entry in spelled] == [(25, 700), (26, 728)]
        assert len({entry["users_file"] for entry in spelled}) == 2
        assert all(entry["insights"] and len(entry["users"]) == entry["num_users"] for entry in spelled)


# The rooms whose fixture refreshes the publisher's data and runs again.
REFRESHED = ("compute-v3",)


def _refresh_moves(before, after, names):
    """Per target type, how each field moved with the refresh against the carrier's move: a
    number by the difference of the two moves (0: moved as the carrier's), anything else (a
    list, rows, a hidden figure) as "unchanged" or "moved"."""
    carrier_before, carrier_after = before["carrier"], after["carrier"]
    number = lambda value: isinstance(value, (int, float)) and not isinstance(value, bool)  # noqa: E731
    moves = {}
    for name in names:
        fields = {}
        for field in set(before[name]) | set(after[name]):
            values = (before[name].get(field), after[name].get(field), carrier_before.get(field),
                      carrier_after.get(field))
            if all(number(value) for value in values):
                fields[field] = (values[1] - values[0]) - (values[3] - values[2])
            else:
                fields[field] = "unchanged" if values[0] == values[1] else "moved"
        moves[name] = fields
    return moves


def test_a_refresh_of_the_publishers_data_tells_no_leaver(room):
    """The same upload before and after the publisher's data lose the member targets (users with
    embeddings, segment and attribute rows), each C plus a leaver compared with each C plus an id
    of nobody, on every published field. Drawn on the same noise before and after, the
    overlap of C plus a leaver fell by exactly one more than the carrier's, and C plus an id of
    nobody's by exactly as much: one refresh told every leaver. Now a refresh draws afresh."""
    revision, published, _, _, _, refreshed = room
    if refreshed is None:
        pytest.skip("this room's fixture runs no refresh")
    leavers = LEAVERS
    moves = _refresh_moves(published[SECRETS[0]], refreshed, leavers + NON_MEMBERS)
    fields = {field for name in moves for field in moves[name]}
    reference = {field: 0.0 if any(not isinstance(moves[name].get(field), str) for name in moves) else "unchanged"
                 for field in fields}
    assert {"overlap.overlap_size", "list.users", "quality.post.ROC_CURVE.auc"} <= set(reference)
    assert_no_equality_oracle(reference, [moves[t] for t in leavers], [moves[t] for t in NON_MEMBERS])


def _quality_fields(figures):
    """Every published figure of a type's quality before and after the merge: the curves whole,
    the true-positive rates of their points past the first other held-out user (for an audience
    the features separate, the points where every held-out seed user is selected), and the
    areas, Jaccard scores and distances."""
    fields = {}
    for stage, report in figures.items():
        roc = report["ROC_CURVE"]
        fields[f"quality.{stage}.ROC_CURVE.points"] = list(zip(roc["fpr"], roc["tpr"]))
        fields[f"quality.{stage}.ROC_CURVE.saturated"] = [tpr for fpr, tpr in zip(roc["fpr"], roc["tpr"]) if fpr > 0]
        fields.update(flatten({kind: value for kind, value in report.items() if kind != "ROC_CURVE"},
                              f"quality.{stage}"))
        fields[f"quality.{stage}.ROC_CURVE.auc"] = roc["auc"]
    return fields


# The users of the scope, a carrier that the embeddings tell from every other user, and its
# targets (matchable users of the other side, and ids nobody holds). About 180 of the carrier's
# users are held out: fewer than 200, where the one seed user more a member adds moves a rate
# from 1 by more than half a hundredth.
SEPARATED_USERS, SEPARATED_CARRIER, SEPARATED_MEMBERS, SEPARATED_OTHERS = 2_000, 900, 30, 15


def test_points_where_every_held_out_seed_user_is_selected_tell_no_member(tmp_path, monkeypatch):
    """The embeddings separate the carrier from every other user, so each point of its curves
    where every held-out seed user is selected, and each before, is a function of the held-out
    counts alone. Held out by the secret alone, C and C plus a target held out the same users:
    for every id of nobody (and every member not held out) the curves came out as the carrier's,
    for the fifth of the members held out (a seed user the model ranks low) never. One upload
    told them. Held out by the secret and the type's upload, each type holds out a fresh fifth,
    whatever its target is; and a held-out member, one seed user ranked below every other
    held-out user, still showed 0.99 in place of 1.0 at those points until the rates were
    rounded to a step it cannot cross (fiftieths under 250 held-out users). The scoring of the
    compute, the logistic regression alone, on training data as the preparation writes it, with
    each type's upload digest."""
    monkeypatch.setenv("RESULT_HASH_HASH", SECRETS[0])
    rng = np.random.default_rng(17)
    users = [f"u{i:04d}" for i in range(SEPARATED_USERS)]
    side = np.arange(SEPARATED_USERS) < SEPARATED_CARRIER
    frame = pd.DataFrame({"user_id": users, "matchable": 1,
                          "e0": np.round(np.where(side, 3.0, -3.0) + rng.normal(0, 0.3, len(users)), 4),
                          "e1": np.round(rng.normal(0, 1, len(users)), 4)})
    members = rng.choice(np.flatnonzero(~side), size=SEPARATED_MEMBERS, replace=False)
    targets = [(f"mid{users[i]}", i) for i in members] + [(f"nobody{k}", None) for k in range(SEPARATED_OTHERS)]
    carrier_ids = [f"mid{user}" for user in np.array(users)[side]]
    kx = import_revision("compute-v3", tmp_path / "pkg")
    try:
        digest = kx.noisy_counts.ids_digest
        requests = {"type_0": digest(carrier_ids).hex()}
        frame["at_0"] = side.astype(int)
        for k, (uploaded, user) in enumerate(targets, start=1):
            seed = side.copy()
            if user is not None:
                seed[user] = True
            frame[f"at_{k}"] = seed.astype(int)
            requests[f"type_{k}"] = digest(carrier_ids + [uploaded]).hex()
        write_scopes(tmp_path, {"s0": frame}, len(users), requests)
        monkeypatch.setattr(kx.score_users.__globals__["train_model"], "__defaults__", (("LOGIT",),))
        evaluation = kx.ModelEvaluationConfig.with_stringified_types(CONFIG["modelEvaluation"]["preScopeMerge"],
                                                                     CONFIG["modelEvaluation"]["postScopeMerge"])
        kx.score_users(output_dir=str(tmp_path), training_data_dir_path=str(tmp_path),
                       model_evaluation_config=evaluation)
    finally:
        purge_package()
    report = {a["audience_type"]: a for a in load_json(tmp_path / "model_quality_report.json")["audiences"]}
    published = {name: {"pre": audience["pre_scope_merge"]["s0"], "post": audience["post_scope_merge"]}
                 for name, audience in report.items()}
    carrier = published["type_0"]
    fields = {name: _quality_fields(figures) for name, figures in published.items()}
    # Shown, and separated: every held-out seed user ranks above every other held-out user.
    assert carrier["post"]["ROC_CURVE"]["auc"] >= 0.98
    assert set(fields["type_0"]["quality.post.ROC_CURVE.saturated"]) == {1.0}
    # A member held out (in about one upload in five) is a seed user the model ranks below every
    # other held-out user: the points before it select every held-out seed user but one, which
    # showed as 0.99 in place of 1.0 under 200 held-out seed users.
    saturated = {name: set(f["quality.pre.ROC_CURVE.saturated"]) | set(f["quality.post.ROC_CURVE.saturated"])
                 for name, f in fields.items()}
    assert all(rates <= {1.0} for rates in saturated.values()), \
        {name: sorted(rates) for name, rates in saturated.items() if rates - {1.0}}
    assert_no_equality_oracle(fields["type_0"], [fields[f"type_{k}"] for k in range(1, SEPARATED_MEMBERS + 1)],
                              [fields[f"type_{k}"] for k in range(SEPARATED_MEMBERS + 1, len(targets) + 1)],
                              minimum=SEPARATED_OTHERS)


# ---------------------------------------------------------------------------
# A tied block of scores

# The publisher's users of one scope, their embeddings two 0/1 values (`tied_block`): the first
# is 1 for 1,200 users, the second a fair coin for every user. The carrier C holds 1,000 users of
# first value 1 and 300 ids the publisher does not hold, so four users in five hold no seed and
# tie at the lowest score (two halves no model without a seed among them tells apart). Each
# target type is C plus one user of that block (a member) or C plus an id of nobody. Split by a
# segment, the room has no embeddings and its models train on the segments and demographics:
# the first value is the user's age, the coin its segment.
TIED = {split: tied_block(users=6_000, ones=1_200, seeds=1_000, unknown=300, members=22, non_members=22,
                          split=split) for split in ("coin", "segment")}
# A reach of 25% selects 1,500 users: the 1,200 of first value 1 and 300 of the tied block.
TIED_REACH = 25


def _tied_upload(split: str):
    """The publisher's files (every user matchable by their own id, with a segment and attribute
    row; without embeddings where the block is split by a segment) and the one upload of the
    carrier and its targets."""
    block = TIED[split]
    users = [user for user, _, _ in block.embeddings]
    files = {"matching": csv_bytes((u, u) for u in users),
             "audiences": csv_bytes((m, name) for name, ids in block.uploads().items() for m in ids)}
    if split == "segment":
        return {**files, "embeddings": b"",
                "segments": csv_bytes((u, ("sports", "news")[block.segment_of(u)]) for u in users),
                "demographics": csv_bytes((u, ("35-54", "18-34")[first], "f") for u, first, _ in block.embeddings)}
    return {**files,
            "segments": csv_bytes((u, ("sports", "news", "cars", "travel")[i % 4]) for i, u in enumerate(users)),
            "demographics": csv_bytes((u, ("18-34", "35-54", "55+")[i % 3], "fm"[i % 2]) for i, u in enumerate(users)),
            "embeddings": csv_bytes((u, SCOPE, f"{first:.1f}", f"{second:.1f}")
                                    for u, first, second in block.embeddings)}


def _tied_secret(revision: str) -> str:
    """The secret a revision's tied-block room runs under, the two taking turns over the
    revisions: the scoring is most of the time."""
    return SECRETS[sorted(ROOMS).index(revision) % len(SECRETS)]


@pytest.fixture(scope="module", params=[(revision, split) for revision in sorted(ROOMS) for split in TIED],
                ids=lambda param: "-".join(param))
def tied_room(request, tmp_path_factory):
    """(revision, the block, {secret: {type: {field: published value}}}) of the tied-block
    upload. The insights of the advertiser's audiences, which no ranking reads, are not run."""
    revision, split = request.param
    published, _, _ = _run_bounded(tmp_path_factory.mktemp("tied") / revision / split, revision, _tied_upload(split),
                                   [_tied_secret(revision)],
                                   types=_paired([TIED_CARRIER], TIED[split].members, TIED[split].non_members),
                                   reach=TIED_REACH, spellings=(),
                                   overlap_insights=False)
    return revision, TIED[split], published


def test_a_tied_block_tells_no_member(tied_room):
    """Four publisher users in five tie at the lowest score, and the reach cuts inside that
    block. Users of equal score were ranked in the training file's row order, so C plus an id of
    nobody handed out C's very list where the model did not split the block, while C plus a
    member of the block (a training row that lifts the block's score, and splits it) moved it;
    and the curves took a point per distinct score, so a member's split added one. Ties are now
    drawn, keyed by the type's upload, and every curve has the same points: no published field,
    the same as C's or off by one, tells members from ids of nobody, nor does the change of the
    list, in its distribution or beyond every id of nobody's."""
    revision, tied, published = tied_room
    block = set(tied.block())
    for fields in published.values():
        carrier = fields[TIED_CARRIER]
        assert carrier["list.num_users"] == len(tied.embeddings) * TIED_REACH // 100
        # The users a list takes from the block are drawn for each upload: never C's own (an
        # order keyed by the secret alone gave every type C's whenever the block stayed whole).
        taken = set(carrier["list.users"]) & block
        kept = [name for name in tied.types[1:] if set(fields[name]["list.users"]) & block == taken]
        assert taken and not kept, f"the lists of {kept} take C's users of the block"
        changes = [{"list.users": [list_change(carrier["list.users"], fields[t]["list.users"]) for t in targets]}
                   for targets in (tied.members, tied.non_members)]
        assert_every_judgement(
            lambda: assert_no_equality_oracle(carrier, [fields[t] for t in tied.members],
                                              [fields[t] for t in tied.non_members], alpha=ALPHA),
            lambda: assert_membership_hidden(*changes, alpha=ALPHA, minimum=len(tied.members)),
            lambda: assert_no_outlier_oracle(*changes, alpha=ALPHA, minimum=len(tied.members)))


def test_every_curve_of_a_tied_block_has_the_same_points(tied_room):
    """However many distinct scores a model gives (two or three here), every published curve
    has as many points as every other, under every secret, the block split by a coin or by a
    segment."""
    revision, tied, published = tied_room
    if not revision.startswith("compute"):
        pytest.skip("this revision publishes no curve")
    # A room without embeddings (the block split by a segment) has no scopes to merge: its
    # curves are those after the merge alone.
    stages = ("post",) if tied.segments else ("pre", "post")
    counts = {len(fields[name][f"quality.{stage}.ROC_CURVE.{rate}"])
              for fields in published.values() for name in tied.types for stage in stages
              for rate in ("fpr", "tpr")}
    assert len(counts) == 1 and min(counts) > 0, f"curves of {sorted(counts)} points"

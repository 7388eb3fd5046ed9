"""Whether one person is a publisher user, asked of a media insights v5 room as a careful
advertiser would: one upload holds a carrier audience C and, as further audience types, C plus
one target id each, 20 targets the publisher holds (members) and 20 it does not (outsiders).
The room's own scripts run once per secret over the packed archive, and what the advertiser may
read (the overlap statistics, the insights, the available audiences with their model quality
and points per reach, its view of the activated audiences) and the lookalike list a download
hands out are compared between C and each C+t.

The publisher's users sit in two embedding scopes: "web" (3,000 users, 1,100 of C) and "app"
(800 users, 99 of C), so a member in "app" brings that scope's seed to 100 users, the minimum
a scope needs to learn a model. Half the members are "app" users, half "web" users.

- No published field may be an equality oracle: neither "the same as C's" nor "off by exactly
  one from C's" may tell members from outsiders (two secrets).
- The change between C and C+t of each figure that matters (areas, per-reach points and their
  score, noisy counts, offer sizes, the list handed out) must be distributed alike for members
  and outsiders (Kolmogorov-Smirnov and Mann-Whitney, Bonferroni over the figures).
Training draws its randomness from the secret and the type's request key, and the scope gate
decides on noisy counts; with fixed seeds, or the gate on the exact count, both checks fail.
"""
import io
import json
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from media_rooms import MediaRoom
from sandbox import SANDBOX_RESULT_HASH

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from membership import assert_membership_hidden, assert_no_equality_oracle, figure_changes, list_change  # noqa: E402

WEB, APP = range(0, 3000), range(3000, 3800)
CARRIER_WEB, CARRIER_APP = 1100, 99
TARGETS = 20
REACHES = (5, 10, 20)
LIST_REACH = 10
SECRETS = [SANDBOX_RESULT_HASH, "5e" * 32]
# The second secret judges the equality oracle over the first 8 targets of each kind.
ORACLE_TARGETS = 8
NODES = ["ingest_segments", "ingest_embeddings", "ingest_audiences", "ingest_matching", "compute_relevant_users",
         "overlap_basic", "compute_overlap_statistics", "compute_insights", "prepare_training_data", "score_users",
         "compute_available_audiences", "get_audiences_for_advertiser", "persist_lookalike_audience_users"]


def user(i: int) -> str:
    return f"p{i:04d}"


def population():
    """(carrier users, member users, outsider ids, publisher files)."""
    rng = np.random.default_rng(51)
    web_carrier = sorted(rng.choice(list(WEB), size=CARRIER_WEB, replace=False).tolist())
    app_carrier = sorted(rng.choice(list(APP), size=CARRIER_APP, replace=False).tolist())
    carrier = set(web_carrier) | set(app_carrier)
    members = ([i for i in rng.permutation(list(APP)).tolist() if i not in carrier][:TARGETS // 2]
               + [i for i in rng.permutation(list(WEB)).tolist() if i not in carrier][:TARGETS // 2])
    # Members alternate between the scopes, so the oracle's first targets hold both kinds.
    members = [m for pair in zip(members[:TARGETS // 2], members[TARGETS // 2:]) for m in pair]
    outsiders = [f"z{k:03d}" for k in range(TARGETS)]
    everyone = list(WEB) + list(APP)
    signal = rng.normal(size=len(everyone)) + np.array([1.2 if i in carrier else 0.0 for i in everyone])
    noise = rng.normal(size=len(everyone))
    embeddings = "".join(f"{user(i)},{'web' if i in WEB else 'app'},{a:.6f},{b:.6f}\n"
                         for i, a, b in zip(everyone, signal, noise))
    segments = "".join(f"{user(i)},s{i % 4}\n" for i in everyone)
    matching = "".join(f"{user(i)},m{i:04d}\n" for i in everyone)
    return sorted(carrier), members, outsiders, {"embeddings": embeddings.encode(), "segments": segments.encode(),
                                                 "matching": matching.encode()}


def target_types(members, outsiders, count):
    return ({f"member{k:02d}": f"m{i:04d}" for k, i in enumerate(members[:count])}
            | {f"outsider{k:02d}": outsider for k, outsider in enumerate(outsiders[:count])})


def upload(carrier, targets) -> dict:
    rows = [(f"m{i:04d}", "carrier") for i in carrier]
    for name, target in targets.items():
        rows += [(f"m{i:04d}", name) for i in carrier] + [(target, name)]
    buffer = io.BytesIO()
    pd.DataFrame(rows, columns=["matching_id", "audience_type"]).to_parquet(buffer, index=False)
    return {"dataset.parquet": buffer.getvalue()}


def run_room(root: Path, secret: str, count: int):
    """The room's nodes over one upload of C and C+t for `count` targets of each kind, under one
    secret; the outputs by node and the target types."""
    carrier, members, outsiders, files = population()
    targets = target_types(members, outsiders, count)
    types = ["carrier", *targets]
    room = MediaRoom("v5", root)
    room.files = dict(files, audiences=upload(carrier, targets))
    room.files["activated_audiences.json"] = json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": t, "activation_type": "lookalike", "reach": LIST_REACH, "exclude_seed_audience": False,
         "is_published": False} for t in types]})
    room.run_all(NODES, env={"RESULT_HASH_HASH": secret})
    return room, targets


def published(room: MediaRoom) -> dict:
    """{audience type: {field: value}}: every field the advertiser reads, and the lookalike list
    of the type that a download hands out (the hand-out copies the persisted list)."""
    out = {}

    def add(audience_type, field, value):
        out.setdefault(audience_type, {})[field] = value

    overlap = json.loads((room.outputs["compute_overlap_statistics"] / "overlap.json").read_text())
    for entry in overlap["overlap_statistics"]:
        for name, value in entry.items():
            if name != "audience_type":
                add(entry["audience_type"], f"overlap.{name}", value)
    insights = json.loads((room.outputs["compute_insights"] / "segments.json").read_text())
    for audience in insights["audiences"]:
        for aggregation in audience["aggregations"]:
            columns = [a["column"] for a in aggregation["aggregation"]]
            add(audience["audience_type"], f"insights.{columns}.rows", [row[:len(columns)] for row in aggregation["rows"]])
            for row in aggregation["rows"]:
                for name, value in zip(aggregation["columns"][len(columns):], row[len(columns):]):
                    add(audience["audience_type"], f"insights.{row[:len(columns)]}.{name}", value)
    available = json.loads((room.outputs["compute_available_audiences"] / "available_audiences.json").read_text())
    for kind in ("retarget", "exclusion_targeting"):
        for entry in available["available_audiences"][kind]:
            add(entry["audience_type"], f"{kind}.size", entry["size"])
    for entry in available["available_audiences"]["lookalike"]:
        # The offer's fields as published: its points per reach are one list, as the ROC
        # curve's rates are, so a field is judged whole, not point by point.
        name = entry["audience_type"]
        for field in ("seed_audience_size", "addressable_audience_size", "filtered_audiences"):
            add(name, f"lookalike.{field}", entry[field])
        for field, value in ((entry["quality"] or {}).get("roc_curve") or {}).items():
            add(name, f"lookalike.roc_curve.{field}", value)
    view = json.loads((room.outputs["get_audiences_for_advertiser"] / "activated_audiences.json").read_text())
    for entry in view["activated_audiences"]:
        add(entry["audience_type"], "view", sorted(json.dumps(e, sort_keys=True) for e in view["activated_audiences"]
                                                   if e["audience_type"] == entry["audience_type"]))
    persisted = room.outputs["persist_lookalike_audience_users"]
    for entry in json.loads((persisted / "activated_audience_users.json").read_text())["activated_audiences"]:
        add(entry["audience_type"], "list", (persisted / entry["users_file"]).read_text().split())
    return out


@pytest.fixture(scope="module")
def rooms(spark, tmp_path_factory):
    """The published fields of each type under each secret: 20 targets of each kind under the
    first, 8 under the second."""
    results = {}
    for number, secret in enumerate(SECRETS):
        room, targets = run_room(tmp_path_factory.mktemp(f"membership{number}"), secret,
                                 TARGETS if number == 0 else ORACLE_TARGETS)
        results[secret] = published(room), targets
    return results


def split(fields: dict, targets: dict):
    members = [fields.get(t, {}) for t in targets if t.startswith("member")]
    outsiders = [fields.get(t, {}) for t in targets if t.startswith("outsider")]
    return members, outsiders


@pytest.mark.parametrize("secret", SECRETS, ids=["secret0", "secret1"])
def test_no_published_field_is_an_equality_oracle(rooms, secret):
    """Each field is judged by Fisher's exact test, and the family of fields at 0.05 (Bonferroni):
    rounded rates coincide by chance for a good share of targets of either kind, so dozens of
    fields each judged at 0.05 would fail on chance alone, while a field that is a fixed function
    of the matched users (the same for every outsider) still stands out far beyond the
    correction."""
    fields, targets = rooms[secret]
    members, outsiders = split(fields, targets)
    names = set(fields["carrier"]).union(*members, *outsiders)
    counts = assert_no_equality_oracle(fields["carrier"], members, outsiders, alpha=0.05 / len(names))
    # Every request was read: the overlap, insights, offers with their quality, view and list.
    assert {"overlap.overlap_size", "insights.['s0'].count_users_overlap", "lookalike.roc_curve.auc",
            "lookalike.filtered_audiences", "exclusion_targeting.size", "view", "list"} <= set(counts)


def figures(published_fields: dict) -> dict:
    """The scalar figures judged for the change between C and C+t."""
    picked = {name: published_fields.get(name) for name in (
        "overlap.overlap_size", "overlap.advertiser_size", "exclusion_targeting.size", "lookalike.seed_audience_size",
        "lookalike.addressable_audience_size", "lookalike.roc_curve.auc", "lookalike.roc_curve.test_set_size",
        "lookalike.roc_curve.test_set_positive_examples_size", "insights.['s0'].count_users_overlap")}
    offers = {offer["reach"]: offer for offer in published_fields.get("lookalike.filtered_audiences") or []}
    picked["lookalike.offered_reaches"] = len(offers)
    for reach in REACHES:
        point = ((offers.get(reach) or {}).get("quality") or {}).get("roc_curve") or {}
        for field in ("tpr", "fpr", "score"):
            picked[f"lookalike.{reach}.{field}"] = point.get(field)
    return picked


def test_no_figure_moves_differently_for_members(rooms):
    fields, targets = rooms[SECRETS[0]]
    carrier = fields["carrier"]
    changes = {"member": {}, "outsider": {}}
    for name in targets:
        kind = "member" if name.startswith("member") else "outsider"
        for figure, value in figure_changes(figures(carrier), figures(fields[name])).items():
            changes[kind].setdefault(figure, []).append(value)
        changes[kind].setdefault("list", []).append(list_change(carrier["list"], fields[name]["list"]))
    corrected = assert_membership_hidden(changes["member"], changes["outsider"])
    # The figures that training shapes moved at all, for outsiders too: retraining is keyed by
    # the upload, not by which ids matched.
    for figure in ("lookalike.roc_curve.auc", f"lookalike.{LIST_REACH}.score", "list"):
        assert any(change for change in changes["outsider"][figure]), figure
    assert len(corrected) >= 20

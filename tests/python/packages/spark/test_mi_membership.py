"""Whether one person is a publisher user, asked of a media insights v5 room as a careful
advertiser would: for each target id (publisher users, members, and ids it does not hold,
outsiders), a carrier audience C and, as a further audience type, C plus the target. A
publisher user counts in at most two types of one upload, and the publisher matches each user
by its own one or two ids, as a real one does; so the carriers are 14 copies of C (`COPIES`):
alike audiences of distinct publisher users, of the same kinds and counts, each copy's users
with embeddings a region of their own (their second value moved by `REGION_STEP` per copy,
the look-alikes of each copy beside them), and each target extends one copy (`copy_of`). An
upload holds each copy's users in two types: the copy beside its first target, then two of its
targets an upload (`split_uploads` by the publisher's users, `check_within_bound` per user), so
the 68 targets of the first secret take three uploads and the 24 of the second two. Copy 0 is
C as described below; the others differ from it by their region and their draws. Every node
that reads the publisher's files alone (the ingestions and the relevant users) runs once per
set of files and is mounted in every upload. The room's own scripts run over each upload under
each secret over the packed archive, and what the advertiser may read (the overlap statistics,
the insights, the available audiences with their model quality and points per reach, its view
of the activated audiences) and the lookalike list a download hands out are compared between
each C+t and its own C. v4 ships the same modules for every node of the room
(`test_v4_and_v5_publish_their_figures_with_the_same_modules`), so the v5 runs stand for it.

The publisher's users are of every kind a publisher holds (`KINDS`): with embeddings in the
scope "web" (5,100 plain users, 600 look-alikes, 200 without segment rows, 200 with two
matching ids) or "app" (800), with an embedding row of no scope (40), and without embeddings,
with or without segment rows (200 each). The relevant users, whom the insights and the training count, are those with
embeddings; C holds users of every kind, so its matched users are not its relevant users, and
100 ids of nobody. C holds 99 "app" users, so an "app" member brings that scope's seed to 100,
the minimum a scope needs to learn a model. The members are of every kind, the scopeless one
included, in turn; a member with two matching ids is uploaded by its second id alone. The
embeddings set C's users apart from every other user but its 600 look-alikes (enough that a
model's area is not pinned at 1 by the other copies' users, who are easy to tell apart), so
C's held-out seed users are all selected from a reach near its region's share of the
publisher's users on (its points there are saturated: a true-positive rate of 1), and one of
some 190 held-out seed users left out lowers a rate by over half a hundredth. Eight further members are web users whose id the secret alone puts in
the held-out fold: were the held-out users chosen by the secret alone, the same for every
upload, each would be a held-out seed user of its C+t, ranked far below the reach, and C+t's
saturated points would fall short of C's by exactly one user.

- No published field may be an equality oracle: neither "the same as C's" nor "off by exactly
  one from C's" may tell members from outsiders (two secrets). The fields include the gap of
  each type: its published overlap less the audience size its insights rows imply (each row's
  count and share in the overlap pin it; six segments held by most users make sure they do),
  which would move by exactly one for a member the insights leave out if the insights drew
  the overlap's noise again on the relevant users, and the points at the reaches where C's
  are saturated, with whether the last of them falls short of a true-positive rate of 1.
- The change between C and C+t of each figure that matters (areas, per-reach points and their
  score, noisy counts, offer sizes, the list handed out) must be distributed alike for members
  and outsiders (Kolmogorov-Smirnov and Mann-Whitney, Bonferroni over the figures).
- No other type moves a type's figures: a further upload under the second secret holds the
  first member's C and that C plus an id of nobody in place of the targets, and every field
  published for that C, its model quality report included, is what the main upload
  published for it.
- No noise draw serves two counts: every draw of every node (the secret-1 run also evaluates
  the models and reports their quality, the secret-0 run also hands out exclusion lists) is
  recorded, and no figure is drawn for one key on two different exact counts.
- A count of nobody is drawn: every run's first upload also holds a type whose ids match
  nobody, and every group of the publisher's data is drawn for every type, that one included
  (its overlap, its insights rows, its scopes' seed counts), so no row of a group that the rest
  of an audience cannot be in shows for a member alone.
- A refresh of the publisher's data draws afresh: the upload of the second secret runs again
  after the publisher's data lose its member targets, and on no published field does the change
  of C+t across the refresh tell members (who left) from ids of nobody, beside C's own change
  (with the draws of the first data reused, the overlap of C+t moved by exactly -1 where t
  left, and by 0 for an id of nobody).
Training draws its randomness from the secret and the type's request key, and the scope gate
decides on noisy counts; with fixed seeds, or the gate on the exact count, both checks fail.
"""
import functools
import hashlib
import io
import json
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import numpy as np
import pandas as pd
import pytest

from media_rooms import ARCHIVE_OF, MediaRoom
from sandbox import SANDBOX_RESULT_HASH, imported_package

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from bounded_uploads import check_within_bound, matched_person, split_uploads  # noqa: E402
from insights_attack import audience_gaps  # noqa: E402
from membership import (assert_every_judgement, assert_membership_hidden,  # noqa: E402
                        assert_no_outlier_oracle, assert_no_pooled_equality_oracle, figure_changes, list_change)
from noise_draws import DrawLog, recorded_draws  # noqa: E402
from others_draws import assert_held_out_drawn_once, assert_others_drawn_once  # noqa: E402
from tied_block import tied_block  # noqa: E402


@dataclass(frozen=True)
class Kind:
    """Publisher users of one kind: their indices, the scope of their embedding row ("" for a
    row without a scope, None for no row), whether they have segment rows, how many matching
    ids each holds, how many of them C holds and how many are member targets, and the shift of
    their embedding's first value (that of C's users where it is not 0)."""
    users: range
    scope: Optional[str]
    segments: bool
    ids: int
    carrier: int
    members: int
    shift: float = 0.0


# The first embedding value of C's users and of the look-alikes: this plus the magnitude of a
# standard normal draw, where every other user's is a standard normal draw.
CARRIER_SHIFT = 4.0
KINDS = {
    "app": Kind(range(4800, 5600), "app", True, 1, 99, 10),
    "web": Kind(range(0, 4800), "web", True, 1, 800, 10),
    "unembedded": Kind(range(5600, 5800), None, True, 1, 60, 4),
    "matching_only": Kind(range(5800, 6000), None, False, 1, 40, 4),
    "unsegmented": Kind(range(6000, 6200), "web", False, 1, 50, 4),
    "two_ids": Kind(range(6200, 6400), "web", True, 2, 40, 4),
    "scopeless": Kind(range(6400, 6440), "", True, 1, 10, 4),
    "lookalike": Kind(range(6440, 7040), "web", True, 1, 0, 0, CARRIER_SHIFT),
    "held_out": Kind(range(7040, 7340), "web", True, 1, 0, 8),
}
# The kinds the insights leave out: matched users without embeddings.
NOT_RELEVANT = {"unembedded", "matching_only"}
CARRIER_NOBODY = 100
OUTSIDERS = 20
# A type of every upload whose ids match nobody: every count of it is a count of nobody.
NOBODY_TYPE, NOBODY_IDS = "nobody", ["v000", "v001", "v002"]
# Segments held by most users (95% to 70%): each row of such a segment bounds the audience size
# behind the share in the overlap to an interval about two wide, and together they pin it.
WIDE_SEGMENTS = ((7, 1), (11, 2), (13, 3), (17, 4), (19, 5), (23, 6))
REACHES = (5, 10, 20)
LIST_REACH = 10
SECRETS = [SANDBOX_RESULT_HASH, "5e" * 32]
# Targets of each kind (members and outsiders) under each secret: the second judges the equality
# oracle over the first 12 of each, two of every member kind.
TARGETS = {SECRETS[0]: sum(kind.members for kind in KINDS.values()), SECRETS[1]: 12}
NODES = ["ingest_segments", "ingest_embeddings", "ingest_audiences", "ingest_matching", "compute_relevant_users",
         "overlap_basic", "compute_overlap_statistics", "compute_insights", "prepare_training_data", "score_users",
         "compute_available_audiences", "get_audiences_for_advertiser", "persist_lookalike_audience_users"]
# What each secret's run adds, so that their draws are recorded too: the model evaluation and its
# report, or the exclusion-targeting lists of C and of the first member of these kinds.
EVALUATION_NODES = ["score_users_for_model_evaluation", "retrieve_model_quality_report"]
EXCLUSION_LISTS_OF = ("two_ids",)


# The carriers: COPIES alike audiences of distinct publisher users, each matched by its own
# ids. Copy 0 is C, the users above of `carrier` of each kind; copy j holds users of its own of
# the same kinds and counts, with as many look-alikes beside them, their embeddings' second
# value moved by j * REGION_STEP, so each copy's users are a region of their own that no other
# copy's model ranks first. A publisher user counts in at most two types of one upload, so a
# copy's users show in two types an upload: the carrier beside its first target, then two
# targets an upload (`split_uploads` by the publisher's users); each target extends one copy
# (`copy_of`), so the 68 targets of the first secret fill three uploads. The copies cost the
# room's nodes more users, and save the uploads that one carrier would take (two targets an
# upload), each a run of every node of the room.
COPIES = 14
REGION_STEP = 20.0
COPY_USERS = 10000  # the first index of copy 1's users; copy j's begin at j * COPY_USERS
MEMBER_TARGETS = sum(kind.members for kind in KINDS.values())


def user(i: int) -> str:
    return f"p{i:04d}"


def matching_ids(i: int, kind: Kind) -> List[str]:
    return [f"m{i:04d}", f"n{i:04d}"][:kind.ids]


def segments_of(i: int) -> List[str]:
    return [f"s{i % 4}"] + [f"w{k}" for multiplier, k in WIDE_SEGMENTS if (i * multiplier) % 20 >= k]


def copy_of(target: str) -> int:
    """The copy of C that the target type `target` extends: members and outsiders in turn over
    the copies, the outsiders from copy 7 on, so the copies share them evenly."""
    number = int(target[-2:])
    return (number if target.startswith("member") else number + COPIES // 2) % COPIES


def carrier_type(target: str) -> str:
    """The type of the carrier that the target type `target` adds one id to."""
    return f"carrier{copy_of(target):02d}"


def copy_users(kind: Kind, copy: int, name: str) -> range:
    """The indices of the users of kind `kind` (named `name`) that copy `copy` (from 1) holds
    of its own: as many as C holds of it, and the look-alikes' number where C holds none."""
    count = kind.carrier or (len(kind.users) if kind.shift else 0)
    start = copy * COPY_USERS + 1000 * list(KINDS).index(name)
    return range(start, start + count)


@dataclass
class Population:
    carriers: List[List[str]]          # the ids of each copy of C, by copy
    members: List[Tuple[str, str]]     # (kind, uploaded id) of each member target, kinds in turn
    outsiders: List[str]
    files: Dict[str, bytes]


@functools.lru_cache(maxsize=None)
def _secret_alone_held_out(ids: Tuple[str, ...], secret: str) -> Tuple[bool, ...]:
    with tempfile.TemporaryDirectory() as folder, imported_package(ARCHIVE_OF["v5"], Path(folder)) as kx:
        from kx_media_dcr.privacy import keyed_folds

        return tuple((keyed_folds(list(ids), bytes.fromhex(secret), 5) == 0).tolist())


def secret_alone_held_out(ids: List[str], secret: str) -> List[bool]:
    """Whether each publisher user id falls in the held-out fold of a hash keyed with the secret
    alone (the package's own rule for folds, `privacy.keyed_folds`); the package is imported once
    per list of ids."""
    return list(_secret_alone_held_out(tuple(ids), secret))


@functools.lru_cache(maxsize=None)
def population(leavers: Tuple[str, ...] = ()) -> Population:
    """The publisher's data and the targets; without the users of the uploaded ids `leavers`
    (member targets) where given, as a refresh of the data that they left publishes them. The
    draws are seeded, so each set of leavers is built once and its population shared (callers
    only read it)."""
    rng = np.random.default_rng(51)
    carrier, members, in_carrier = [], {}, set()
    for name, kind in KINDS.items():
        chosen = rng.permutation(list(kind.users)).tolist()
        seeds = sorted(chosen[:kind.carrier])
        in_carrier |= set(seeds)
        for number, i in enumerate(seeds):
            # Half of C's users with two matching ids are uploaded by both.
            carrier += matching_ids(i, kind)[:1 + number % kind.ids]
        rest = chosen[kind.carrier:]
        if name == "held_out":
            rest = [i for i, held in zip(rest, secret_alone_held_out([user(i) for i in rest], SECRETS[0])) if held]
        members[name] = [(name, matching_ids(i, kind)[-1]) for i in rest[:kind.members]]
    carriers = [carrier + [f"y{k:03d}" for k in range(CARRIER_NOBODY)]]
    # Members of every kind in turn, so the first targets hold every kind; the held-out ones last.
    held_out = members.pop("held_out")
    order = []
    while any(members.values()):
        order += [members[name].pop(0) for name in members if members[name]]
    order += held_out
    embeddings, segments, matching = [], [], []
    gone = {int(uploaded[1:]) for uploaded in leavers}
    for kind in KINDS.values():
        for i in kind.users:
            if i in gone:
                rng.normal(size=2 if kind.scope is not None else 0)  # the other users' draws stay
                continue
            matching += [f"{user(i)},{m}\n" for m in matching_ids(i, kind)]
            if kind.segments:
                segments += [f"{user(i)},{s}\n" for s in segments_of(i)]
            if kind.scope is not None:
                signal = rng.normal()
                if i in in_carrier or kind.shift:
                    signal = CARRIER_SHIFT + abs(signal)
                embeddings.append(f"{user(i)},{kind.scope},{signal:.6f},{rng.normal():.6f}\n")
    # The further copies, drawn apart so that copy 0 and the other users keep their draws.
    rng = np.random.default_rng(52)
    for copy in range(1, COPIES):
        ids = []
        for name, kind in KINDS.items():
            for number, i in enumerate(copy_users(kind, copy, name)):
                matching += [f"{user(i)},{m}\n" for m in matching_ids(i, kind)]
                if kind.carrier:
                    ids += matching_ids(i, kind)[:1 + number % kind.ids]
                if kind.segments:
                    segments += [f"{user(i)},{s}\n" for s in segments_of(i)]
                if kind.scope is not None:
                    signal, region = CARRIER_SHIFT + abs(rng.normal()), rng.normal() + copy * REGION_STEP
                    embeddings.append(f"{user(i)},{kind.scope},{signal:.6f},{region:.6f}\n")
        carriers.append(ids + [f"y{copy:02d}{k:03d}" for k in range(CARRIER_NOBODY)])
    files = {"embeddings": "".join(embeddings).encode(), "segments": "".join(segments).encode(),
             "matching": "".join(matching).encode()}
    return Population(carriers, order, [f"z{k:03d}" for k in range(OUTSIDERS)], files)


def target_types(people: Population, count: int) -> Dict[str, Tuple[str, str]]:
    """{type name: (kind, uploaded id)} of the first `count` members and outsiders."""
    return ({f"member{k:02d}": member for k, member in enumerate(people.members[:count])}
            | {f"outsider{k:02d}": ("outsider", outsider) for k, outsider in enumerate(people.outsiders[:count])})


def upload_types(people: Population, targets: Dict[str, Tuple[str, str]]) -> Dict[str, List[str]]:
    """{type: its ids}: the type of nobody, the carriers the targets extend, and for each target
    its carrier plus the target."""
    types = {NOBODY_TYPE: list(NOBODY_IDS)}
    types |= {carrier_type(name): list(people.carriers[copy_of(name)]) for name in targets}
    for name, (_, target) in targets.items():
        types[name] = types[carrier_type(name)] + [target]
    return types


def upload(types: Dict[str, List[str]], names: List[str]) -> dict:
    """The upload of the types `names` of `types`."""
    rows = [(i, name) for name in names for i in types[name]]
    buffer = io.BytesIO()
    pd.DataFrame(rows, columns=["matching_id", "audience_type"]).to_parquet(buffer, index=False)
    return {"dataset.parquet": buffer.getvalue()}


# The nodes that read neither the secret nor the upload's other nodes, only the room's files
# named here: a room whose files are those of an earlier room mounts that room's outputs.
FILES_READ = {"ingest_segments": ("segments",), "ingest_embeddings": ("embeddings",),
              "compute_relevant_users": ("segments", "embeddings"), "ingest_matching": ("matching",),
              "ingest_audiences": ("audiences",)}


def _files_key(room: MediaRoom, node: str) -> Tuple[str, str]:
    digest = hashlib.sha256()
    for name in FILES_READ[node]:
        content = room.files[name]
        for part in (sorted(content.items()) if isinstance(content, dict) else [(name, content)]):
            digest.update(repr(part).encode())
    return node, digest.hexdigest()


def run_uploads(root: Path, secret: str, files: Dict[str, bytes], types: Dict[str, List[str]], nodes: List[str],
                listed: dict, ingested: Dict[Tuple[str, str], Path], unlisted=()) -> Dict[str, MediaRoom]:
    """The room's `nodes` under one secret over the `types` ({type: its ids}), in as few uploads
    as keep every publisher user (by the `files`' matching) in at most the two types a user
    counts in (`split_uploads`, in order): each upload one room of the publisher's `files`, its
    activated audiences each of its types but `unlisted` as `listed` gives them. {type: the room of its upload}. `ingested`: the outputs of the FILES_READ nodes
    of earlier rooms by what they read; a room mounts those that read its own files in place
    of running them again, and adds its own."""
    person = matched_person(files["matching"])
    uploads = split_uploads(types, person=person)
    check_within_bound(uploads, types, person=person)
    rooms = {}
    for number, names in enumerate(uploads):
        room = MediaRoom("v5", root / f"upload{number}")
        room.files = dict(files, audiences=upload(types, names))
        room.files["activated_audiences.json"] = json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
            {"audience_type": t, **listed} for t in names if t not in unlisted]})
        keys = {node: _files_key(room, node) for node in FILES_READ}
        room.outputs.update({node: ingested[key] for node, key in keys.items() if key in ingested})
        room.run_all([node for node in nodes if node not in room.outputs], env={"RESULT_HASH_HASH": secret})
        ingested.update({key: room.outputs[node] for node, key in keys.items()})
        rooms.update({name: room for name in names})
    return rooms


def run_room(root: Path, secret: str, count: int, extra: List[str], targets: Optional[dict] = None,
             refreshed: bool = False, ingested: Optional[Dict[Tuple[str, str], Path]] = None):
    """The room's nodes over the type of nobody and, for `count` targets of each kind (or for the
    `targets` given), each target's carrier and carrier plus target, under one secret, then the
    `extra` nodes, in one upload or as few as the lists allow (`run_uploads`); the rooms by type
    and the target types.
    `refreshed`: over the publisher's data without the member targets' users."""
    targets = target_types(population(), count) if targets is None else targets
    leavers = tuple(uploaded for kind, uploaded in targets.values() if kind != "outsider") if refreshed else ()
    people = population(leavers)
    listed = {"activation_type": "lookalike", "reach": LIST_REACH, "exclude_seed_audience": False,
              "is_published": False}
    rooms = run_uploads(root, secret, people.files, upload_types(people, targets), NODES + extra, listed,
                        {} if ingested is None else ingested, unlisted=(NOBODY_TYPE,))
    return rooms, targets


def hand_out_exclusion_lists(rooms: Dict[str, MediaRoom], targets: Dict[str, Tuple[str, str]], secret: str) -> None:
    """The exclusion-targeting lists of the first member of each kind in EXCLUSION_LISTS_OF and
    of its carrier, as the advertiser downloads them (each from its upload's room); each must be
    handed out."""
    chosen = [next(name for name, (kind, _) in targets.items() if kind == wanted) for wanted in EXCLUSION_LISTS_OF]
    for name in [carrier_type(name) for name in chosen] + chosen:
        room = rooms[name]
        room.files["requested_audience.json"] = json.dumps({"audience_type": name,
                                                           "activation_type": "exclusion_targeting"})
        room.run("get_audience_user_list_for_advertiser", env={"RESULT_HASH_HASH": secret})
        assert (room.outputs["get_audience_user_list_for_advertiser"] / "audience_users.csv").stat().st_size > 0


def published(rooms: Dict[str, MediaRoom], carriers: Dict[str, str]) -> dict:
    """{audience type: {field: value}}: every field the advertiser reads of each type in its
    upload's room, and the lookalike list of the type that a download hands out (the hand-out
    copies the persisted list); the points at its carrier's saturated reaches for each type of
    `carriers` ({type: its carrier}, see `saturated_points`)."""
    out = {}
    for room in {id(room): room for room in rooms.values()}.values():
        room_fields(room, out)
    return saturated_points(out, carriers)


def room_fields(room: MediaRoom, out: dict) -> None:
    """The fields of the types of one room's upload, added to `out` (see `published`)."""

    def add(audience_type, field, value):
        out.setdefault(audience_type, {})[field] = value

    overlap = json.loads((room.outputs["compute_overlap_statistics"] / "overlap.json").read_text())
    for entry in overlap["overlap_statistics"]:
        for name, value in entry.items():
            if name != "audience_type":
                add(entry["audience_type"], f"overlap.{name}", value)
    insights = json.loads((room.outputs["compute_insights"] / "segments.json").read_text())
    # The published overlap less the audience size the insights rows imply, where they pin it.
    overlap_sizes = {entry["audience_type"]: entry.get("overlap_size") for entry in overlap["overlap_statistics"]}
    for audience_type, gap in audience_gaps(overlap_sizes, insights).items():
        if gap is not None:
            add(audience_type, "insights.gap", gap)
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
    if "retrieve_model_quality_report" in room.outputs:
        report = json.loads((room.outputs["retrieve_model_quality_report"] / "model_quality.json").read_text())
        for by_model in report["reports_by_model"]:
            for entry in by_model["reports_by_audience"]:
                add(entry["audience_type"], f"model_quality.{by_model['model_name']}", entry["model_quality"])


def offered_points(fields: dict) -> Dict[int, dict]:
    """{reach: its point (true- and false-positive rates), or {} where it has none} of a type's
    lookalike offer."""
    return {offer["reach"]: ((offer.get("quality") or {}).get("roc_curve") or {})
            for offer in fields.get("lookalike.filtered_audiences") or []}


def saturated_points(fields: dict, carriers: Dict[str, str]) -> dict:
    """The fields with, for every type of `carriers` ({type: its carrier, itself for a carrier}),
    its points at the reaches where its carrier's point selects every held-out seed user
    ("lookalike.saturated_points": reach, rates, in reach order), and whether the point at the
    last of them that the type offers falls short of that ("lookalike.saturated_short": 1 where
    its true-positive rate is under 1)."""
    for name, carrier in carriers.items():
        reaches = [reach for reach, point in offered_points(fields.get(carrier, {})).items()
                   if point.get("tpr") == 1.0]
        if name not in fields:
            continue
        published_fields = fields[name]
        points = offered_points(published_fields)
        published_fields["lookalike.saturated_points"] = [
            (reach, points.get(reach, {}).get("tpr"), points.get(reach, {}).get("fpr")) for reach in reaches]
        last = [points[reach] for reach in reaches if reach in points]
        published_fields["lookalike.saturated_short"] = int(bool(last) and last[-1].get("tpr", 1.0) < 1.0)
    return fields


def carriers_of(targets: Dict[str, Tuple[str, str]]) -> Dict[str, str]:
    """{type: its carrier} of each target and each target's carrier (its own)."""
    return {name: carrier for target in targets for carrier in [carrier_type(target)] for name in (target, carrier)}


# The upload that holds, beside the first member's carrier, only that carrier plus an id of
# nobody, under the second secret: every field of the carrier must be what the main upload,
# whose other types hold members, published for it.
OTHER_TYPE_NOBODY = {"member00": ("outsider", "x000")}


@dataclass
class Runs:
    published: Dict[str, Tuple[dict, dict]]   # secret -> (fields by type, {type: (kind, id)})
    alone: dict                               # the fields by type of OTHER_TYPE_NOBODY's upload
    refreshed: dict                           # the second secret's fields after its members left
    draws: DrawLog                            # every noise draw of every node of all the runs


@pytest.fixture(scope="module")
def rooms(spark, tmp_path_factory):
    """The published fields of each type under each secret (`TARGETS`), those of the upload of
    C beside an id of nobody alone, those of the second secret's upload after a refresh of the
    publisher's data without its member targets, and the noise draws of all the runs."""
    results, ingested = {}, {}
    with recorded_draws() as log:
        for number, secret in enumerate(SECRETS):
            rooms, targets = run_room(tmp_path_factory.mktemp(f"membership{number}"), secret, TARGETS[secret],
                                      EVALUATION_NODES if number else [], ingested=ingested)
            if not number:
                hand_out_exclusion_lists(rooms, targets, secret)
            results[secret] = published(rooms, carriers_of(targets)), targets
        rooms, _ = run_room(tmp_path_factory.mktemp("membership_alone"), SECRETS[1], 0, EVALUATION_NODES,
                            OTHER_TYPE_NOBODY, ingested=ingested)
        alone = published(rooms, carriers_of(OTHER_TYPE_NOBODY))
        rooms, targets = run_room(tmp_path_factory.mktemp("membership_refreshed"), SECRETS[1], TARGETS[SECRETS[1]],
                                  EVALUATION_NODES, refreshed=True, ingested=ingested)
        refreshed = published(rooms, carriers_of(targets))
    return Runs(results, alone, refreshed, log)


def by_carrier(fields: dict, targets: dict):
    """(the fields of the target's carrier, [C+t's] for a member or [], [] or [C+t's] for an
    outsider) of each target: the runs `assert_no_pooled_equality_oracle` judges, each target
    against its own carrier."""
    return [(fields.get(carrier_type(t), {}), [fields.get(t, {})] if t.startswith("member") else [],
             [fields.get(t, {})] if t.startswith("outsider") else []) for t in targets]


@pytest.mark.parametrize("secret", SECRETS, ids=["secret0", "secret1"])
def test_no_published_field_is_an_equality_oracle(rooms, secret):
    """Each field is judged by Fisher's exact test, and the family of fields at 0.05 (the check
    corrects for the indicators it tests): rounded rates coincide by chance for a good share of
    targets of either kind, so dozens of fields each judged at 0.05 would fail on chance alone,
    while a field that is a fixed function of the matched users (the same for every outsider)
    still stands out far beyond the correction."""
    fields, targets = rooms.published[secret]
    counts = assert_no_pooled_equality_oracle(by_carrier(fields, targets))
    # Every request was read: the overlap, insights, offers with their quality, view and list.
    assert {"overlap.overlap_size", "insights.['s0'].count_users_overlap", "insights.gap", "lookalike.roc_curve.auc",
            "lookalike.filtered_audiences", "exclusion_targeting.size", "view", "list",
            "lookalike.saturated_points", "lookalike.saturated_short"} <= set(counts)
    # The carriers' held-out seed users are all selected at several reaches on offer, but for at
    # most one copy's: a few of a copy's held-out seed users can rank among the many other users
    # (since a bounded leaf adds nothing, under the second secret copy 4's last 2% of them came
    # in at a reach of 44%), and that copy's saturated points are then none, for its members and
    # outsiders alike.
    saturated = {carrier_type(t): len(fields[carrier_type(t)]["lookalike.saturated_points"]) for t in targets}
    short = {carrier: n for carrier, n in saturated.items() if n < 5}
    assert len(short) <= 1 and len(saturated) - len(short) >= 5, short


def figures(published_fields: dict, reaches=REACHES) -> dict:
    """The scalar figures judged for the change between C and C+t (the points at `reaches`)."""
    picked = {name: published_fields.get(name) for name in (
        "overlap.overlap_size", "overlap.advertiser_size", "exclusion_targeting.size", "lookalike.seed_audience_size",
        "lookalike.addressable_audience_size", "lookalike.roc_curve.auc", "lookalike.roc_curve.test_set_size",
        "lookalike.roc_curve.test_set_positive_examples_size", "insights.['s0'].count_users_overlap",
        "lookalike.saturated_short")}
    offers = {offer["reach"]: offer for offer in published_fields.get("lookalike.filtered_audiences") or []}
    picked["lookalike.offered_reaches"] = len(offers)
    curve = published_fields.get("lookalike.roc_curve.fpr") or []
    picked["lookalike.curve_points"] = len(curve)
    for position in range(0, len(curve), 10):
        for rate in ("fpr", "tpr"):
            picked[f"lookalike.curve.{position}.{rate}"] = published_fields[f"lookalike.roc_curve.{rate}"][position]
    for reach in reaches:
        point = ((offers.get(reach) or {}).get("quality") or {}).get("roc_curve") or {}
        for field in ("tpr", "fpr", "score"):
            picked[f"lookalike.{reach}.{field}"] = point.get(field)
    return picked


def test_no_figure_moves_differently_for_members(rooms):
    fields, targets = rooms.published[SECRETS[0]]
    changes = {"member": {}, "outsider": {}}
    for name in targets:
        carrier = fields[carrier_type(name)]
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


def test_no_other_type_moves_a_types_figures(rooms):
    """A carrier's every field (overlap, insights, offers with their quality and points per
    reach, view, list and model quality report) is the same whether the upload's other types
    hold members (the main upload of the second secret, twelve member targets of every kind and
    the first its carrier plus a member) or only an id of nobody: nothing a type publishes
    follows which ids of another type matched."""
    fields, _ = rooms.published[SECRETS[1]]
    name = carrier_type(next(iter(OTHER_TYPE_NOBODY)))
    carrier, alone = fields[name], rooms.alone[name]
    assert {"model_quality.XGB", "lookalike.filtered_audiences", "list", "insights.gap"} <= set(carrier)
    differing = sorted(name for name in set(carrier) | set(alone) if carrier.get(name) != alone.get(name))
    assert not differing, differing


def test_the_insights_divide_by_the_published_overlap(rooms):
    """The audience size behind every type's shares in the overlap, as its rows pin it, is the
    overlap size the statistics published for the type: C holds matched users that the insights
    leave out (without embeddings), and members of those kinds add one more, yet no gap opens.
    The rows pin the size for nearly every type, so the check is not empty."""
    for secret, (fields, targets) in rooms.published.items():
        gaps = {name: fields[name].get("insights.gap") for name in [*map(carrier_type, targets), *targets]}
        pinned = [name for name, gap in gaps.items() if gap is not None]
        assert len(pinned) >= 0.8 * len(gaps), (secret, len(pinned), len(gaps))
        assert {gaps[name] for name in pinned} == {0}, {name: gaps[name] for name in pinned if gaps[name]}
        left_out = [name for name in pinned if targets.get(name, ("",))[0] in NOT_RELEVANT]
        assert len(left_out) >= 2, secret


# Figures whose draws the runs must have recorded: the overlap, the insights, the scope gate,
# the seed size, the model quality and the exclusion size.
DRAWN_FIGURES = {"overlap", "overlap.advertiser_size", "insights.total_publisher", "insights.addressable_audience_size",
                 "insights.count", "lookalike.scope_seed", "lookalike.scope_users", "seed_audience_size",
                 "model_quality.test_set_positive_examples_size", "held_out.scope_users", "held_out.home_users",
                 "held_out.fold_seeds", "model_quality.sample_size", "exclusion_targeting.size"}
# Figures that several nodes draw again for the same keys, each from the users it counts itself:
# the nodes must all have drawn one key of the figure.
SHARED_FIGURES = {"seed_audience_size": {"score_users", "compute_available_audiences",
                                         "persist_lookalike_audience_users"},
                  "model_quality.test_set_positive_examples_size": {"score_users",
                                                                    "score_users_for_model_evaluation"},
                  "exclusion_targeting.size": {"compute_available_audiences", "get_audience_user_list_for_advertiser"}}


def test_no_noise_draw_serves_two_counts(rooms):
    """Every figure drawn for one key and secret, in whichever node, counts the same users: the
    publisher's matched users are not its relevant users (users without embeddings or segment
    rows, with two matching ids, of no scope), so a figure drawn again on another of those
    counts would give the difference away exactly."""
    log = rooms.draws
    for figure, nodes in SHARED_FIGURES.items():
        seen = [set().union(*values.values()) for (_, name, _), values in log.draws.items() if name == figure]
        assert any(nodes <= drawn for drawn in seen), (figure, seen[:3])
    log.assert_no_shared_draw(DRAWN_FIGURES, minimum_draws=1000)
    # Every upload's types, members' and ids of nobody's alike, are gated on a scope's other users
    # through one draw of the scope's users per publisher data (`others_draws`).
    assert_others_drawn_once(log, groups=len({kind.scope for kind in KINDS.values() if kind.scope is not None}),
                             datasets=2)
    # Their held-out others alike: one draw of each scope's users of the others' fold (and of its
    # home users) per publisher data, however many types are evaluated on it; no per-type draw
    # of the held-out others is left.
    assert_held_out_drawn_once(log, groups=len({kind.scope for kind in KINDS.values() if kind.scope is not None}),
                               datasets=2)


def relevant_groups() -> int:
    """The groups of the insights' one aggregation that the publisher's relevant users (those
    with embeddings) define: their segments, and the missing segment of those without one."""
    return len({segment for kind in KINDS.values() if kind.scope is not None for i in kind.users
                for segment in (segments_of(i) if kind.segments else ["N/A"])})


def test_a_count_of_nobody_is_drawn_for_every_group(rooms):
    """Every insights run drew the count of every group of the publisher's data for every type of
    its upload, whether or not a matched user is in the group; and the counts of the type of
    nobody (its overlap, its groups, its scopes' seed users) were drawn at 0 like any other."""
    keys: Dict[str, int] = {}
    for secret, figure, _ in rooms.draws.draws:
        if figure == "insights.count":
            keys[secret] = keys.get(secret, 0) + 1
    # The types of each run's upload; the second secret's main and alone uploads read the same
    # data, so their draws share one secret (the alone upload adds its one type, C plus x000).
    types = [len(rooms.published[SECRETS[0]][0]), len(rooms.published[SECRETS[1]][0]) + len(OTHER_TYPE_NOBODY),
             len(rooms.refreshed)]
    assert sorted(keys.values()) == sorted(relevant_groups() * count for count in types), (keys, types)
    drawn_at_zero = {figure for (_, figure, _), counts in rooms.draws.draws.items() if 0 in counts}
    assert {"overlap", "insights.count", "lookalike.scope_seed"} <= drawn_at_zero


def refresh_change(before, after):
    """How one published field moved across a refresh: the difference of two numbers, else
    whether it stayed the same."""
    numbers = all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (before, after))
    return after - before if numbers else before == after


def test_a_refresh_of_the_publishers_data_draws_afresh(rooms):
    """The same upload before and after the publisher's data lose the member targets: on every
    published field, C+t moves across the refresh alike for members (who left) and for ids of
    nobody, beside its carrier C's move. A draw that served the count before and after would
    move C+t's overlap (and the rows of t's groups) by exactly one less than C's for every
    leaver."""
    before, targets = rooms.published[SECRETS[1]]
    after = rooms.refreshed
    changes = {name: {field: refresh_change(before[name].get(field), after[name].get(field))
                      for field in set(before[name]) | set(after[name])}
               for name in [*map(carrier_type, targets), *targets]}
    counts = assert_no_pooled_equality_oracle(by_carrier(changes, targets))
    assert {"overlap.overlap_size", "insights.['s0'].count_users_overlap", "lookalike.roc_curve.auc",
            "exclusion_targeting.size", "list", "model_quality.XGB"} <= set(counts)


# ---------------------------------------------------------------- a block of tied scores

# The reaches past the first value's share of 20%, which cut inside the block of users tied at
# the lowest score, and the list cut inside it (seed users left out: every user it holds is of
# the block).
TIED_REACHES = (21, 23, 25, 27, 30)
TIED_LIST_REACH = 25
TIED_NODES = NODES + EVALUATION_NODES


# The tied-block room's targets, 20 members and 20 ids of nobody, each type the block's carrier
# ("tied_carrier", C) plus the target: C beside the first target in one upload, then two
# targets an upload, as a publisher user counts in two types of one upload.
TIED_TARGETS = 20
TIED_CARRIER = "tied_carrier"


@dataclass
class TiedCopies:
    files: Dict[str, bytes]
    types: Dict[str, List[str]]        # {type: its ids}, over uploads within the bound
    carriers: Dict[str, str]           # {target type: its carrier, C}
    members: List[str]                 # the target types of a member
    non_members: List[str]             # the target types of an id of nobody


@functools.lru_cache(maxsize=None)
def tied_copies() -> TiedCopies:
    block = tied_block(users=6000, ones=1200, members=TIED_TARGETS, non_members=TIED_TARGETS, prefix="q",
                       split="coin")
    users = [user for user, _, _ in block.embeddings]
    targets = list(block.members.items()) + list(block.non_members.items())
    types = {TIED_CARRIER: [i if i.startswith("qx") else "m" + i for i in block.carrier]}
    for name, target in targets:
        types[name] = types[TIED_CARRIER] + [target if target.startswith("qx") else "m" + target]
    carriers = {name: TIED_CARRIER for name, _ in targets}
    files = {"embeddings": "".join(f"{u},t,{a},{b}\n" for u, a, b in block.embeddings).encode(),
             "segments": "".join(f"{u},s0\n" for u in users).encode(),
             "matching": "".join(f"{u},m{u}\n" for u in users).encode()}
    return TiedCopies(files, types, carriers, list(block.members), list(block.non_members))


def tied_part(copies: TiedCopies, part: int) -> TiedCopies:
    """The copies of the targets of part `part` of TIED_SECRETS' count: every that-many-th
    member and id of nobody from the part's own on, each with C."""
    members, non_members = copies.members[part::len(TIED_SECRETS)], copies.non_members[part::len(TIED_SECRETS)]
    chosen = [*members, *non_members]
    types = {TIED_CARRIER: copies.types[TIED_CARRIER]} | {name: copies.types[name] for name in chosen}
    return TiedCopies(copies.files, types, {name: copies.carriers[name] for name in chosen}, members, non_members)


def tied_room(root: Path, secret: str, ingested: Dict[Tuple[str, str], Path],
              part: int) -> Tuple[Dict[str, MediaRoom], TiedCopies]:
    """The v5 room of `tied_block`'s publisher (one scope "t", one segment row for every user,
    the same, so the insights' groups are the whole overlap, far from the row minimum; every
    user matched by "m" and its id alone) and its types over uploads within the bound of types
    a user counts in (`run_uploads`: C beside its first target, then two targets an upload), under
    one secret, over the targets of part `part` (`tied_part`); the rooms by type and the part's
    copies. The block is split by a coin, the second embedding value (the room trains on the
    embeddings alone). 6,000 users, 1,200 of first value 1 and C's 1,000 seeds among them: C's
    model, and each C+t's, learns the coin from the 200 others and ranks one half of the block
    first, so a member of the other half turns the list's share of the block round."""
    copies = tied_part(tied_copies(), part)
    listed = {"activation_type": "lookalike", "reach": TIED_LIST_REACH, "exclude_seed_audience": True,
              "is_published": False}
    return run_uploads(root, secret, copies.files, copies.types, TIED_NODES, listed, ingested), copies


# The tied-block room runs under two secrets, each over half the targets (every other member and
# id of nobody: each upload of C+t beyond the first holds two targets, so a target costs half a
# run of the room's nodes), its 20 targets of each kind judged together: a rate at the grid's
# share of 20%, where the block begins, moves with the held-out sample by a few steps, and the
# targets of one secret alone leave chance too much room. Under both, every
# reach inside the block is offered with its quality (the second is not SECRETS[1], whose
# held-out draws over these embeddings hide one).
TIED_SECRETS = [SECRETS[0], "6e" * 32]


@pytest.fixture(scope="module")
def tied_rooms(spark, tmp_path_factory):
    """{secret: (the published fields by type, the block)} of the tied-block room."""
    ingested, results = {}, {}
    for number, secret in enumerate(TIED_SECRETS):
        rooms, copies = tied_room(tmp_path_factory.mktemp(f"tied{number}"), secret, ingested, number)
        results[secret] = published(rooms, {**copies.carriers, **{c: c for c in copies.carriers.values()}}), copies
    return results


def test_a_member_in_a_block_of_tied_scores_shows_in_no_published_figure(tied_rooms):
    """80% of the publisher's users tie at the lowest score, split by a coin into two halves
    that only a member target's own training row tells apart (it lifts its half's score); the
    reaches past 20% and the list cut inside the block. Every
    published field (the points per reach and their thresholds, the curves, the report, the
    list) of C plus a member is judged against C plus an id of nobody: neither "the same as
    C's" nor "off by one" may tell them apart, nor the change of any figure, nor a change beyond
    every id of nobody's (a list that follows the member's half moves far for the members in
    the half C's own model ranks last, and for them alone)."""
    changes = {"member": {}, "outsider": {}}
    runs = []
    for secret, (fields, copies) in tied_rooms.items():
        for name in copies.carriers.values():
            offers = {offer["reach"]: offer.get("quality") for offer in fields[name]["lookalike.filtered_audiences"]}
            assert all(offers.get(reach) for reach in TIED_REACHES), (secret, name, sorted(offers))
            assert fields[name]["list"] and fields[name]["lookalike.roc_curve.auc"], (secret, name)
        runs += [(fields[copies.carriers[t]], [fields[t]], []) for t in copies.members]
        runs += [(fields[copies.carriers[t]], [], [fields[t]]) for t in copies.non_members]
        for kind, targets in (("member", copies.members), ("outsider", copies.non_members)):
            for name in targets:
                carrier = fields[copies.carriers[name]]
                moved = figure_changes(figures(carrier, TIED_REACHES), figures(fields[name], TIED_REACHES))
                moved["list"] = list_change(carrier["list"], fields[name]["list"])
                for figure, value in moved.items():
                    changes[kind].setdefault(figure, []).append(value)
    # The targets of both secrets are judged in one family: each secret's alone would judge the
    # insights' one row (the whole overlap, its share clipped at 1 about one time in two) at
    # twice the chance of a false alarm.
    assert_every_judgement(lambda: assert_no_pooled_equality_oracle(runs),
                           lambda: assert_membership_hidden(changes["member"], changes["outsider"]),
                           lambda: assert_no_outlier_oracle(changes["member"], changes["outsider"]))

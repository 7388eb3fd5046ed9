"""The carrier-and-target attack on a SQLite media insights room, run through the room's own
scripts against a packed archive.

The publisher holds two embedding scopes with users of their own: "a" (1,900 users) and "b"
(400), and users of four further kinds that make its matched users differ from its relevant
users: users without embeddings (in no scope), users with embeddings in "a" but no segment row,
users of "a" with two matching ids, and users known to the matching data alone; users with a
segment row have an age and a gender. The advertiser uploads, in one file, a carrier audience C
whose ids match 950 users of "a", 99 of "b" (one short of the 100 seed users a scope needs to
learn a model) and some users of every further kind, with 300 ids nobody holds (so its overlap
is never clipped to its advertiser size), and for each target one further audience type
holding C's ids and the target's id. One more type holds C's ids exactly under a name that differs
in case and white space only, its ids listed in another order and some twice (`COPIES`): a
draw is keyed by what it counts, never by how the request spells it, so it must publish every
field the carrier publishes.
Member targets are publisher users outside C of every kind (those of the two scopes half in
each, those with two ids uploaded by their second); non-member targets are ids the publisher
does not know. The carrier's seed users carry a signal in the first embedding dimension, so
its model is good but not perfect, and its held-out users hold well over 150 seed and 150 other
users, so its model quality is published.

`run_room` runs the compute v3 room once per noise secret (the ingestion once for all), as an
advertiser would see it with the download off (overlap statistics, insights, available
audiences, the advertiser's view, and the model-quality report that the maker's account
reads), and also persists each type's lookalike list at one reach: the list a download would
hand out. `run_older` runs the nodes whose code the v0 archive (computes v0 to v2) has of its
own on the same runs: its overlap, insights, training data and scoring modules are the v3
archive's, byte for byte, so their outputs are shared. `run_insights` runs the overlap and the
insights alone in a room without embeddings, where the relevant users are those with a
segment row. `run_others` runs, per secret, a second upload in which only the other types
change: the carrier, and under the name of one member target of each kind C's ids plus an id
of nobody in place of the member (`OTHER_UPLOAD`'s types; every other target type is gone), so
every field of the carrier must be the same in both uploads: a type's outputs depend on its
own upload and the publisher's data alone, never on which users another type matched.
`published` turns one type's results into flat fields (for the equality check) and scalar
quality figures (for the two-sample check).
"""
import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List

import numpy as np

from insights_attack import audience_gaps
from bounded_uploads import check_within_bound, split_uploads, types_of_rows
from mi_package_rooms import ARCHIVES, ARCHIVE_OF, INGEST, Room, room_config

SCOPE_SIZES = {"a": 1900, "b": 400}
CARRIER_SEEDS = {"a": 950, "b": 99}
MEMBERS_PER_SCOPE = 6
# Publisher users of the further kinds: (users, of them in the carrier, member targets).
KINDS = {"no_embedding": (120, 60, 6), "no_segment": (120, 40, 6), "two_ids": (120, 40, 6), "matching_only": (60, 30, 4)}
NON_MEMBERS = 20
UNKNOWN_IN_CARRIER = 300
SEGMENTS = ["music", "news", "sports"]
AGES = ["18-34", "35-54", "55+"]
GENDERS = ["f", "m"]
EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE", "JACCARD"]}
# The carrier's ids under a name that differs in case and white space only (with its ids in
# another order, some twice).
COPIES = [" Carrier "]
LIST_REACH = 10
# The reaches whose points of the held-out users' curve are judged (7% is the first whose list
# of 2,300 users holds 150).
REACHES = (7, 10, 20)
CARRIER = "carrier"


def _csv(rows) -> str:
    return "".join(",".join(str(v) for v in row) + "\n" for row in rows)


@dataclass
class MembershipFixture:
    files: Dict[str, str]
    members: List[str] = field(default_factory=list)
    non_members: List[str] = field(default_factory=list)
    # The audiences file of the upload where only the other types change, and its types.
    other_upload: str = ""
    other_types: List[str] = field(default_factory=list)
    # The carrier's name and the types beside it and the targets.
    carrier: str = CARRIER
    extra_types: List[str] = field(default_factory=lambda: list(COPIES))
    # The reach of the lists handed out, and the reaches whose points are judged.
    list_reach: int = LIST_REACH
    reaches: tuple = REACHES

    @property
    def types(self) -> List[str]:
        return [self.carrier] + self.extra_types + self.members + self.non_members


# The tied-block room: the reaches past the first value's share of 20%, which cut inside the
# block of users that tie at the lowest score, and the list cut inside it (seed users left
# out, every user it holds is of the block).
TIED_REACHES = (21, 23, 25, 27, 30)
TIED_LIST_REACH = 25


def make_tied_fixture(split: str = "coin", planted: int = 0) -> MembershipFixture:
    """The room of `tied_block`'s publisher (every user with one segment row and demographics,
    matched by "m" and their id) and its one upload: the carrier and C plus each target, the
    block split by `split`. By a coin: the embeddings in one scope "t", the coin their second
    value, every user of one segment and one age (a room with embeddings trains on the
    embeddings alone, so a segment would split nothing a model reads). By a segment: a room
    without embeddings, which trains on the segments and demographics, the first value the
    user's age and the coin its segment. 6,000 users, 1,200 of first value 1 and C's 1,000
    seeds among them: C's own model learns the coin from the 200 others and ranks one half of
    the block first, so a member of the other half turns the list's share of the block round.
    The insights' groups are the whole overlap or halves of it, far from the row minimum (the
    main room judges the insights: here, a row near the minimum shown for a few targets of one
    kind by the luck of its draws only clouds the check of the rankings). With `planted` (the
    block split by the coin), C also holds that many users of the members' half
    (`tied_block(planted=...)`)."""
    from tied_block import CARRIER as TIED_CARRIER, tied_block

    block = tied_block(users=6000, ones=1200, members=20, non_members=20, split=split, planted=planted)
    users = [user for user, _, _ in block.embeddings]
    fixture = MembershipFixture(files={}, members=list(block.members), non_members=list(block.non_members),
                                carrier=TIED_CARRIER, extra_types=[], list_reach=TIED_LIST_REACH,
                                reaches=TIED_REACHES)
    if split == "segment":
        fixture.files = {"segments": _csv((user, SEGMENTS[block.segment_of(user)]) for user in users),
                         "demographics": _csv((user, AGES[first], GENDERS[0]) for user, first, _ in block.embeddings)}
    else:
        fixture.files = {"segments": _csv((user, SEGMENTS[0]) for user in users),
                         "demographics": _csv((user, AGES[0], GENDERS[0]) for user in users),
                         "embeddings": _csv((user, "t", first, second) for user, first, second in block.embeddings)}
    fixture.files.update({
        "matching": _csv((user, "m" + user) for user in users),
        "audiences.csv": _csv((("m" + i) if not i.startswith("tx") else i, name)
                              for name, ids in block.uploads().items() for i in ids)})
    return fixture


def make_fixture(seed: int = 31) -> MembershipFixture:
    rng, demographics_rng = np.random.default_rng(seed), np.random.default_rng(seed + 1)
    matching, segments, demographics, embeddings, carrier_ids, targets = [], [], [], [], [], {}
    outside = {}

    def add_user(u: int, scope, segment: bool, seed_user: bool, ids=1):
        for suffix in ("", "b")[:ids]:
            matching.append((f"u{u:05d}", f"m{u:05d}{suffix}"))
        if segment:
            segments.append((f"u{u:05d}", SEGMENTS[int(rng.integers(0, 3))] if not seed_user or rng.random() < 0.5
                             else "sports"))
            demographics.append((f"u{u:05d}", AGES[int(demographics_rng.integers(0, 3))],
                                 GENDERS[int(demographics_rng.integers(0, 2))]))
        if scope is not None:
            embeddings.append((f"u{u:05d}", scope, round((1.0 if seed_user else 0.0) + float(rng.normal()), 4),
                               round(float(rng.normal()), 4)))

    start = 0
    for scope, size in SCOPE_SIZES.items():
        users = list(range(start, start + size))
        start += size
        seeds = set(rng.choice(users, size=CARRIER_SEEDS[scope], replace=False).tolist())
        carrier_ids += [f"m{u:05d}" for u in sorted(seeds)]
        outside[scope] = [u for u in users if u not in seeds]
        for u in users:
            add_user(u, scope, True, u in seeds)
    for kind, (size, in_carrier, _) in KINDS.items():
        users = list(range(start, start + size))
        start += size
        seeds = set(users[:in_carrier])
        outside[kind] = users[in_carrier:]
        for u in users:
            add_user(u, None if kind in ("no_embedding", "matching_only") else "a",
                     kind != "no_segment" and kind != "matching_only", u in seeds, 2 if kind == "two_ids" else 1)
        # The carrier knows a user with two ids by both, the second or the first.
        for u in sorted(seeds):
            ids = ([f"m{u:05d}", f"m{u:05d}b"], [f"m{u:05d}b"], [f"m{u:05d}"])[u % 3] if kind == "two_ids" else [f"m{u:05d}"]
            carrier_ids += ids
    # Ids the publisher does not know keep the advertiser size well above the overlap, so the
    # overlap is never clipped to it.
    carrier_ids += [f"n{k:05d}" for k in range(UNKNOWN_IN_CARRIER)]
    fixture = MembershipFixture(files={})
    for kind, count in [(scope, MEMBERS_PER_SCOPE) for scope in SCOPE_SIZES] + \
            [(kind, members) for kind, (_, _, members) in KINDS.items()]:
        for u in rng.choice(outside[kind], size=count, replace=False).tolist():
            fixture.members.append(f"member_{kind}_{u:05d}")
            targets[fixture.members[-1]] = f"m{u:05d}" + ("b" if kind == "two_ids" else "")
    for k in range(NON_MEMBERS):
        fixture.non_members.append(f"absent_{k:02d}")
        targets[fixture.non_members[-1]] = f"z{k:05d}"
    audiences = [(m, CARRIER) for m in carrier_ids]
    audiences += [(m, copy) for copy in COPIES for m in carrier_ids[::-1] + carrier_ids[:40]]
    for name, target in targets.items():
        audiences += [(m, name) for m in carrier_ids + [target]]
    fixture.files = {"matching": _csv(matching), "segments": _csv(segments), "demographics": _csv(demographics),
                     "embeddings": _csv(embeddings), "audiences.csv": _csv(audiences)}
    # The second upload: the first member target of each kind swapped for an id of nobody.
    swapped = [next(m for m in fixture.members if m.startswith(f"member_{kind}_"))
               for kind in list(SCOPE_SIZES) + list(KINDS)]
    fixture.other_types = [CARRIER] + swapped
    fixture.other_upload = _csv([(m, CARRIER) for m in carrier_ids] +
                                [(m, name) for k, name in enumerate(swapped) for m in carrier_ids + [f"w{k:05d}"]])
    return fixture


@dataclass
class RoomRun:
    """What one secret's run published, by request."""
    overlap: dict
    insights: dict
    available: dict
    view: dict
    quality: dict
    lists: Dict[str, List[str]]
    list_error: str


def _activated(types: List[str], reach: int = LIST_REACH) -> str:
    return json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": t, "activation_type": "lookalike", "reach": reach, "exclude_seed_audience": True,
         "is_published": False} for t in types]})


def config(version: str) -> str:
    return room_config(version, exclusion=version == "v3", model_evaluation=EVALUATION)


def _read(room: Room, node: str, name: str):
    return json.loads((room.outputs[node] / name).read_text())


def _published(room: Room, types: List[str], report_node: str, reach: int = LIST_REACH) -> RoomRun:
    """Runs the nodes that publish to the advertiser (and the report and the lists at `reach`)
    on a room whose scoring has run."""
    room.publish("activated_audiences.json", "")
    room.run_all(["compute_available_audiences", "get_audiences_for_advertiser", "retrieve_model_quality_report"])
    lists, error = {}, ""
    room.publish("activated_audiences.json", _activated(types, reach))
    persisted = room.run("persist_lookalike_audience_users", expect_ok=False)
    if persisted.returncode == 0:
        index = persisted.json("activated_audience_users.json")["activated_audiences"]
        lists = {e["audience_type"]: (persisted.output / e["users_file"]).read_text().split() for e in index}
    else:
        error = persisted.safe_error or "failed"
    return RoomRun(overlap=_read(room, "compute_overlap_statistics", "overlap.json"),
                   insights=_read(room, "compute_insights", "segments.json"),
                   available=_read(room, "compute_available_audiences", "available_audiences.json"),
                   view=_read(room, "get_audiences_for_advertiser", "activated_audiences.json"),
                   quality=_read(room, report_node, "model_quality.json"), lists=lists, list_error=error)


def _run_secrets(base: Room, types: List[str], root: Path, secrets: List[str],
                 reach: int = LIST_REACH) -> Dict[str, Room]:
    """{secret: a compute v3 room run under it on the ingestion of `base`}."""
    rooms = {}
    for number, secret in enumerate(secrets):
        room = Room("v3", root / f"secret_{number}", base.config, archive=base.archive)
        room.files, room.outputs = dict(base.files), dict(base.outputs)
        room.env["RESULT_HASH_HASH"] = secret
        room.run_all(["overlap_basic", "compute_overlap_statistics", "compute_insights", "prepare_training_data",
                      "score_users", "score_users_for_model_evaluation"])
        room.published = _published(room, types, "retrieve_model_quality_report", reach)
        rooms[secret] = room
    return rooms


def run_room(fixture: MembershipFixture, root: Path, secrets: List[str], archive: Path = None) -> Dict[str, Room]:
    """{secret: the compute v3 room run under it}; `archive` replaces the committed one."""
    archive = archive or ARCHIVES / ARCHIVE_OF["v3"]
    base = Room("v3", root / "ingest", config("v3"), archive=archive)
    for name, content in fixture.files.items():
        base.publish(name, content)
    base.run_all(INGEST[:-1])
    return _run_secrets(base, fixture.types, root, secrets, fixture.list_reach)


# The ingestion nodes whose outputs no audience upload changes.
PUBLISHER_NODES = ["ingest_demographics", "ingest_segments", "ingest_embeddings", "compute_relevant_users"]


def run_others(fixture: MembershipFixture, rooms: Dict[str, Room], root: Path) -> Dict[str, Room]:
    """{secret: the compute v3 room of the upload where only the other types change}, run on the
    publisher's ingestion of `rooms` with their archive, under the secrets of the given rooms."""
    first = next(iter(rooms.values()))
    base = Room("v3", root / "ingest", first.config, archive=first.archive)
    base.files = {**first.files, "audiences.csv": fixture.other_upload.encode()}
    base.outputs = {node: first.outputs[node] for node in PUBLISHER_NODES}
    base.run_all(["ingest_audiences", "ingest_matching"])
    return _run_secrets(base, fixture.other_types, root, list(rooms))


def run_insights(fixture: MembershipFixture, root: Path, secrets: List[str], version: str,
                 archive: Path = None) -> Dict[str, RoomRun]:
    """{secret: the overlap statistics and insights of a room of `version` without embeddings};
    `archive` replaces the committed one."""
    base = Room(version, root / "ingest", room_config(version), archive=archive)
    for name, content in fixture.files.items():
        if name != "embeddings":
            base.publish(name, content)
    base.run_all(INGEST)
    runs = {}
    for number, secret in enumerate(secrets):
        room = Room(version, root / f"secret_{number}", base.config, archive=base.archive)
        room.files, room.outputs = dict(base.files), dict(base.outputs)
        room.env["RESULT_HASH_HASH"] = secret
        room.run_all(["overlap_basic", "compute_overlap_statistics", "compute_insights"])
        runs[secret] = RoomRun(overlap=_read(room, "compute_overlap_statistics", "overlap.json"),
                               insights=_read(room, "compute_insights", "segments.json"), available={}, view={},
                               quality={}, lists={}, list_error="")
    return runs


def run_older(fixture: MembershipFixture, rooms: Dict[str, Room], root: Path, archive: Path = None,
              types: List[str] = None) -> Dict[str, Room]:
    """{secret: a compute v0 room}: the v0 archive's own offers, view, report and lists on the
    overlap, insights and scoring of the v3 rooms (modules the two archives share), with the
    lists of `types` (the fixture's) persisted."""
    archive = archive or ARCHIVES / ARCHIVE_OF["v0"]
    types = types or fixture.types
    older = {}
    for number, (secret, v3) in enumerate(rooms.items()):
        room = Room("v0", root / f"older_{number}", config("v0"), archive=archive)
        room.files = dict(v3.files)
        room.outputs = {node: path for node, path in v3.outputs.items() if node in SHARED_NODES}
        room.env["RESULT_HASH_HASH"] = secret
        room.published = _published(room, types, "retrieve_model_quality_report", fixture.list_reach)
        older[secret] = room
    return older


# The nodes whose outputs the v0 room takes from the v3 room: their scripts and modules are the same.
SHARED_NODES = INGEST + ["compute_overlap_statistics", "compute_insights", "prepare_training_data", "score_users"]


def _nameless(value):
    """A published JSON value without the audience type's name at any depth (an offer's reaches
    repeat it)."""
    if isinstance(value, dict):
        return {k: _nameless(v) for k, v in value.items() if k != "audience_type"}
    if isinstance(value, list):
        return [_nameless(v) for v in value]
    return value


def _leaf_fields(value, prefix: str, out: dict) -> None:
    """Flat fields of a published JSON value: objects by key, and each list one field, its
    entries compared whole (a curve's rates, the points per reach, the evaluations per scope),
    without the type's name."""
    if isinstance(value, dict):
        for key, item in value.items():
            _leaf_fields(item, f"{prefix}.{key}", out)
    elif isinstance(value, list):
        out[prefix] = [json.dumps(_nameless(v), sort_keys=True) if isinstance(v, (dict, list)) else v for v in value]
    else:
        out[prefix] = value


def _by_type(entries, audience_type):
    return [e for e in entries if e.get("audience_type") == audience_type]


def overlap_sizes(run: RoomRun) -> Dict[str, int]:
    return {e["audience_type"]: e.get("overlap_size") for e in run.overlap["overlap_statistics"]}


def insights_fields(run: RoomRun, audience_type: str) -> dict:
    """The fields of the overlap statistics and the insights of one audience type, and what
    the two tell together: the published overlap less the audience size the insights' shares
    and counts pin down ("insights.audience_gap")."""
    out = {}
    for entry in _by_type(run.overlap["overlap_statistics"], audience_type):
        _leaf_fields({k: v for k, v in entry.items() if k != "audience_type"}, "overlap", out)
    for audience in _by_type(run.insights["audiences"], audience_type):
        for aggregation in audience["aggregations"]:
            name = "insights." + "-".join(a["column"] for a in aggregation["aggregation"])
            width = len(aggregation["aggregation"])
            out[name + ".groups"] = [tuple(row[:width]) for row in aggregation["rows"]]
            for row in aggregation["rows"]:
                for column, value in zip(aggregation["columns"][width:], row[width:]):
                    out[f"{name}.{'-'.join(map(str, row[:width]))}.{column}"] = value
    out["insights.audience_gap"] = audience_gaps(overlap_sizes(run), run.insights).get(audience_type)
    return out


def fields(run: RoomRun, audience_type: str) -> dict:
    """Every field the advertiser's requests (and the maker's report, and a download) published
    for one audience type, by a name that does not carry the type."""
    out = insights_fields(run, audience_type)
    available = run.available["available_audiences"]
    if isinstance(available, dict):
        for kind, entries in available.items():
            found = _by_type(entries, audience_type)
            out[f"available.{kind}.offered"] = len(found)
            for entry in found:
                _leaf_fields({k: v for k, v in entry.items() if k != "audience_type"}, f"available.{kind}", out)
    else:
        for kind in ("lookalike", "retarget"):
            out[f"available.{kind}"] = [(e["reach"], e["size"]) for e in _by_type(available, audience_type)
                                        if e["activation_type"] == kind]
    out["view"] = [tuple(sorted((k, v) for k, v in e.items() if k != "audience_type"))
                   for e in _by_type(run.view["activated_audiences"], audience_type)]
    reports = run.quality.get("reports_by_model") or [{"model_name": "XGB", "reports_by_audience":
                                                       run.quality["reports"]}]
    for report in reports:
        for entry in _by_type(report["reports_by_audience"], audience_type):
            _leaf_fields(entry["model_quality"], f"quality.{report['model_name']}", out)
    out["list.users"] = run.lists.get(audience_type)
    out["list.size"] = len(run.lists[audience_type]) if audience_type in run.lists else None
    out["list.error"] = run.list_error.get(audience_type, "") if isinstance(run.list_error, dict) else run.list_error
    return out


def _point(filtered: list, reach: int, rate: str):
    for entry in filtered:
        if entry["reach"] == reach and entry.get("quality"):
            return entry["quality"]["roc_curve"][rate]
    return None


def figures(run: RoomRun, audience_type: str, reaches=REACHES) -> dict:
    """The scalar figures whose change between C and C+t is judged: noisy counts, list sizes,
    areas under the curve, the points per reach (at `reaches`) with their thresholds, a Jaccard
    score, and the curves' number of points and their point at every tenth of the grid."""
    published = fields(run, audience_type)
    out = {name: published.get(name) for name in ("overlap.advertiser_size", "overlap.overlap_size",
                                                  "insights.interest.sports.count_users_overlap", "list.size")}
    available = run.available["available_audiences"]
    if isinstance(available, dict):
        for kind in ("retarget", "exclusion_targeting"):
            out[f"{kind}.size"] = published.get(f"available.{kind}.size")
        for entry in _by_type(available["lookalike"], audience_type):
            out["lookalike.addressable"] = entry["addressable_audience_size"]
            out["lookalike.seed_size"] = entry["seed_audience_size"]
            out["lookalike.reaches"] = len(entry["filtered_audiences"])
            curve = (entry.get("quality") or {}).get("roc_curve") or {}
            out["lookalike.auc"] = curve.get("auc")
            out["lookalike.test_set_size"] = curve.get("test_set_size")
            out["lookalike.curve_points"] = len(curve.get("fpr") or [])
            for position in range(0, len(curve.get("fpr") or []), 10):
                for rate in ("fpr", "tpr"):
                    out[f"lookalike.curve.{position}.{rate}"] = curve[rate][position]
            for reach in reaches:
                for rate in ("tpr", "fpr", "score"):
                    out[f"lookalike.{reach}.{rate}"] = _point(entry["filtered_audiences"], reach, rate)
    else:
        offered = published.get("available.lookalike") or []
        out["lookalike.reaches"] = len(offered)
        out["lookalike.largest"] = max((size for _, size in offered), default=None)
    for name, value in published.items():
        if name.startswith("quality.") and (name.endswith("post_merge.roc_curve.data.auc")
                                            or name.endswith("sample_size.a")):
            out[name] = value
        elif name.startswith("quality.") and name.endswith("post_merge.jaccard.data.scores"):
            out[name + ".50"] = json.loads(value[50])["score"] if value else None
    return out


# ------------------------------------------------------------ uploads within the bound of types

def _merged(documents: list):
    """One published document of the runs of several uploads over one publisher's data: the
    per-type entries (objects with an "audience_type") of every run, each type once, and of the
    rest what the first run published (the publisher's own figures, the same in every run)."""
    first = documents[0]
    if isinstance(first, dict):
        return {key: _merged([d[key] for d in documents if isinstance(d, dict) and key in d]) for key in first}
    if isinstance(first, list) and any(isinstance(e, dict) and "audience_type" in e for d in documents for e in d):
        # A type's entries (one per reach, say) all come from the first run that lists it.
        entries, seen = [], set()
        for document in documents:
            listed = {entry.get("audience_type") for entry in document}
            entries += [entry for entry in document if entry.get("audience_type") not in seen]
            seen |= listed
        return entries
    if isinstance(first, list) and first and all(isinstance(e, dict) and "model_name" in e for e in first):
        names = [e["model_name"] for e in first]
        return [_merged([next(e for e in d if e["model_name"] == name) for d in documents]) for name in names]
    return first


def merged_run(runs: List[RoomRun], types_of: List[List[str]]) -> RoomRun:
    """The RoomRun of one secret over uploads `runs`, whose types are `types_of`: each type's
    entries, list and list error from its own upload's run."""
    lists, errors = {}, {}
    for run, types in zip(runs, types_of):
        lists.update({t: users for t, users in run.lists.items() if t in types})
        errors.update({t: run.list_error for t in types})
    return RoomRun(**{name: _merged([getattr(run, name) for run in runs])
                      for name in ("overlap", "insights", "available", "view", "quality")},
                   lists=lists, list_error=errors)


def bounded_uploads(rows) -> List[List[str]]:
    """The types of the upload's (id, type) rows over as few uploads as keep every id within the
    bound (the carrier with its copy, then the targets two a time beside the carrier's ids)."""
    types = types_of_rows(rows)
    uploads = split_uploads(types)
    check_within_bound(uploads, types)
    return uploads


def run_bounded(fixture: MembershipFixture, root: Path, secrets: List[str], versions=("v3", "v0"),
                archive: Path = None) -> Dict[str, Dict[str, RoomRun]]:
    """{room: {secret: what it published}} of the fixture's types read from uploads within the
    bound (`bounded_uploads`): the publisher's data ingested once, each upload's ingestion and
    rooms on it (compute v3 under each secret, and the v0 archive's own nodes on the same runs),
    each type's figures from its own upload's runs."""
    rows = [tuple(line.split(",")) for line in fixture.files["audiences.csv"].splitlines() if line]
    uploads = bounded_uploads(rows)
    per_room = {version: {secret: [] for secret in secrets} for version in versions}
    first = None
    for number, names in enumerate(uploads):
        audiences = "".join(f"{i},{t}\n" for i, t in rows if t in set(names))
        folder = root / f"upload_{number}"
        if first is None:
            base = Room("v3", folder / "ingest", config("v3"), archive=archive or ARCHIVES / ARCHIVE_OF["v3"])
            for name, content in {**fixture.files, "audiences.csv": audiences}.items():
                base.publish(name, content)
            base.run_all(INGEST[:-1])
            first = base
        else:
            base = Room("v3", folder / "ingest", first.config, archive=first.archive)
            base.files = {**first.files, "audiences.csv": audiences.encode()}
            base.outputs = {node: first.outputs[node] for node in PUBLISHER_NODES}
            base.run_all(["ingest_audiences", "ingest_matching"])
        rooms = _run_secrets(base, names, folder, secrets, fixture.list_reach)
        for secret, room in rooms.items():
            per_room["v3"][secret].append(room.published)
        if "v0" in versions:
            older = run_older(fixture, rooms, folder, types=names)
            for secret, room in older.items():
                per_room["v0"][secret].append(room.published)
    return {version: {secret: merged_run(runs, uploads) for secret, runs in by_secret.items()}
            for version, by_secret in per_room.items()}

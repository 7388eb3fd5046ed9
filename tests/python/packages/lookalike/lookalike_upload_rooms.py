"""One lookalike room of embeddings, its publisher's nodes run once and each upload's nodes in
turn, read as a requester reads it without download: the modelled-audience insights of each
type's list. The attack suites of the 0.3.0 room (near-copies, many scopes) and of the lookalike
compute v3 (near-tied halves) run their uploads through it."""
import json
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

from lookalike_sandbox import SCRIPTS, Pipeline, archive_bytes, csv_bytes, load_json

INGEST = {"script_as": "ingest.py"}


@dataclass(frozen=True)
class Room:
    """A room kind: its package revision and the archive's mount, the folder of its scripts and
    of its insights scripts, its configuration mount, and whether a node of its own prepares
    the training data."""
    revision: str
    mount: str
    scripts: Path
    insights: Path
    config: Optional[dict] = None
    prepared: bool = False


ROOMS = {"0.3.0": Room("0.3.0", "kx_media_dcr-0.3.0.tar.gz", SCRIPTS / "kx_0.3.0", SCRIPTS / "kx_0.3.0"),
         "compute-v3": Room("compute-v3", "kx_media_dcr.tar.gz", SCRIPTS / "configured", SCRIPTS / "configured_noisy",
                            {"enableDebugMode": False}, prepared=True)}
REVISION = "0.3.0"


def publisher_room(folder: Path, users: Sequence[str], segments: Iterable[Tuple[str, str]],
                   embeddings: Iterable[Tuple], revision: str = REVISION) -> Pipeline:
    """A pipeline of the room of `revision` (`ROOMS`) whose publisher's nodes have run, once for
    every upload: each user matchable by its own id, its (user, segment) and (user, scope,
    values...) rows as given, demographics of three ages and two genders in turn."""
    room = ROOMS[revision]
    extra = {"lm_dcr_config.json": json.dumps(room.config)} if room.config is not None else None
    pipeline = Pipeline(folder, room.mount, archive_bytes(room.revision), extra_mounts=extra)
    pipeline.room = room
    scripts = room.scripts
    pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": csv_bytes(segments)}, **INGEST)
    pipeline.ok("ingest_demographics", scripts / "ingest_demographics.py",
                {"demographics": csv_bytes((u, ("18-34", "35-54", "55+")[i % 3], "fm"[i % 2])
                                           for i, u in enumerate(users))}, **INGEST)
    pipeline.ok("ingest_embeddings", scripts / "ingest_embeddings.py", {"embeddings": csv_bytes(embeddings)}, **INGEST)
    pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py",
                {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
    pipeline.matching = csv_bytes((u, u) for u in users)
    return pipeline


def run_upload(pipeline: Pipeline, rows: Sequence[Tuple[str, str]], secret: str, reach: int) -> List[dict]:
    """Runs the room's nodes of one upload (`rows`: its (matching id, type) rows) under `secret`:
    the modelled-audience insights of each type's list at `reach` (of the types the room offers
    a list of; none without one)."""
    room = pipeline.room
    pipeline.env["RESULT_HASH_HASH"] = secret
    pipeline.ok("ingest_audiences", room.scripts / "ingest_audiences.py", {"audiences/dataset.csv": csv_bytes(rows)},
                **INGEST)
    pipeline.ok("ingest_matching", room.scripts / "ingest_matching.py",
                {"ingest_audiences": "@ingest_audiences", "matching": pipeline.matching}, **INGEST)
    common = {name: f"@{name}" for name in ("ingest_audiences", "ingest_matching", "compute_relevant_users",
                                            "ingest_segments", "ingest_demographics", "ingest_embeddings")}
    pipeline.ok("overlap_basic", room.scripts / "overlap_basic.py", common)
    if room.prepared:
        pipeline.ok("prepare_training_data", room.scripts / "prepare_training_data.py",
                    dict(common, overlap_basic="@overlap_basic"))
        scored = pipeline.ok("score_users", room.scripts / "score_users.py",
                             {"prepare_training_data": "@prepare_training_data"})
    else:
        scored = pipeline.ok("score_users", room.scripts / "score_users.py", dict(common, overlap_basic="@overlap_basic"))
    # The requester activates every type the room offers a list of (a type without a model
    # offers none).
    offered = [entry["audience_type"] for entry in scored_entries(pipeline) if entry["num_users"]]
    if not offered:
        return []
    activated = {"activated_audiences.json": json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": name, "reach": reach, "is_published": True} for name in offered]})}
    pipeline.ok("create_activated_audiences", room.scripts / "create_activated_audiences.py",
                dict(activated, score_users="@score_users"))
    modelled = pipeline.ok("modelled_audience_insights", room.insights / "modelled_audience_insights.py",
                           {"create_activated_audiences": "@create_activated_audiences",
                            "ingest_segments": "@ingest_segments", "ingest_demographics": "@ingest_demographics",
                            "compute_relevant_users": "@compute_relevant_users"})
    return load_json(modelled / "segments.json")["audiences"]


def scored_entries(pipeline: Pipeline) -> List[dict]:
    """The entries of "scored_users.json" of the upload the room's nodes last ran (each type's
    list size and, in the computes, the model the room chose for it under "model_name")."""
    return load_json(pipeline.outputs["score_users"] / "scored_users.json")["scored_users"]


def interests(audiences: List[dict], reach: int) -> Dict[str, Dict[str, float]]:
    """{type: {segment: users of the list}} of the modelled-audience insights at `reach` (a row
    hidden under the minimum is absent)."""
    shown = {}
    for audience in audiences:
        if audience["reach"] != reach:
            continue
        for aggregation in audience["aggregations"]:
            if [column["column"] for column in aggregation["aggregation"]] == ["interest"]:
                at = aggregation["columns"].index("count_users_overlap")
                shown[audience["audience_type"]] = {row[0]: row[at] for row in aggregation["rows"]}
    return shown

"""One lookalike room of embeddings, its publisher's nodes run once and each upload's nodes in
turn, read as a requester reads it without download: the modelled-audience insights of each
type's list. The attack suites of the 0.3.0 room (near-copies, many scopes) run their uploads
through it."""
import json
from pathlib import Path
from typing import Dict, Iterable, List, Sequence, Tuple

from lookalike_sandbox import SCRIPTS, Pipeline, archive_bytes, csv_bytes, load_json

REVISION, MOUNT, FOLDER = "0.3.0", "kx_media_dcr-0.3.0.tar.gz", SCRIPTS / "kx_0.3.0"
INGEST = {"script_as": "ingest.py"}


def publisher_room(folder: Path, users: Sequence[str], segments: Iterable[Tuple[str, str]],
                   embeddings: Iterable[Tuple]) -> Pipeline:
    """A pipeline of the 0.3.0 room whose publisher's nodes have run, once for every upload:
    each user matchable by its own id, its (user, segment) and (user, scope, values...) rows as
    given, demographics of three ages and two genders in turn."""
    pipeline = Pipeline(folder, MOUNT, archive_bytes(REVISION))
    pipeline.ok("ingest_segments", FOLDER / "ingest_segments.py", {"segments": csv_bytes(segments)}, **INGEST)
    pipeline.ok("ingest_demographics", FOLDER / "ingest_demographics.py",
                {"demographics": csv_bytes((u, ("18-34", "35-54", "55+")[i % 3], "fm"[i % 2])
                                           for i, u in enumerate(users))}, **INGEST)
    pipeline.ok("ingest_embeddings", FOLDER / "ingest_embeddings.py", {"embeddings": csv_bytes(embeddings)}, **INGEST)
    pipeline.ok("compute_relevant_users", FOLDER / "compute_relevant_users.py",
                {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
    pipeline.matching = csv_bytes((u, u) for u in users)
    return pipeline


def run_upload(pipeline: Pipeline, rows: Sequence[Tuple[str, str]], secret: str, reach: int) -> List[dict]:
    """Runs the room's nodes of one upload (`rows`: its (matching id, type) rows) under `secret`:
    the modelled-audience insights of each type's list at `reach` (of the types the room offers
    a list of; none without one)."""
    pipeline.env["RESULT_HASH_HASH"] = secret
    pipeline.ok("ingest_audiences", FOLDER / "ingest_audiences.py", {"audiences/dataset.csv": csv_bytes(rows)},
                **INGEST)
    pipeline.ok("ingest_matching", FOLDER / "ingest_matching.py",
                {"ingest_audiences": "@ingest_audiences", "matching": pipeline.matching}, **INGEST)
    common = {name: f"@{name}" for name in ("ingest_audiences", "ingest_matching", "compute_relevant_users",
                                            "ingest_segments", "ingest_demographics", "ingest_embeddings")}
    pipeline.ok("overlap_basic", FOLDER / "overlap_basic.py", common)
    scored = pipeline.ok("score_users", FOLDER / "score_users.py", dict(common, overlap_basic="@overlap_basic"))
    # The requester activates every type the room offers a list of (a type without a model
    # offers none).
    offered = [entry["audience_type"] for entry in load_json(scored / "scored_users.json")["scored_users"]
               if entry["num_users"]]
    if not offered:
        return []
    activated = {"activated_audiences.json": json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": name, "reach": reach, "is_published": True} for name in offered]})}
    pipeline.ok("create_activated_audiences", FOLDER / "create_activated_audiences.py",
                dict(activated, score_users="@score_users"))
    modelled = pipeline.ok("modelled_audience_insights", FOLDER / "modelled_audience_insights.py",
                           {"create_activated_audiences": "@create_activated_audiences",
                            "ingest_segments": "@ingest_segments", "ingest_demographics": "@ingest_demographics",
                            "compute_relevant_users": "@compute_relevant_users"})
    return load_json(modelled / "segments.json")["audiences"]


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

"""An upload with one more id of nobody retrains afresh in every lookalike revision, whatever the
ratio of the seed to the scope's other matchable users.

Balancing the classes draws a sample only where a class is scaled by a fraction or cut, and a
gradient-boosted model at its defaults ignores its seed: where the seed and the other matchable
users stand in a whole ratio (1:1, 4:1, or ten and more to one) nothing was drawn, the model was
a fixed function of who matched, and the list of C plus an id nobody holds was C's list to the
byte, while C plus a member moved it: an exact membership test for whoever receives the lists.

Uploads through the rooms' own scripts hold, per ratio, the carrier C and C again under another
name (an exact re-upload, which must give C's list: the runs are deterministic), and C plus an id
of nobody and C plus a member: two uploads a ratio, as an id counts in at most two of one
upload's types. The users carry embeddings, so every retraining reorders the ranks.
"""
import json

import pytest

from lookalike_sandbox import SCRIPTS, Pipeline, archive_bytes, csv_bytes, load_json, read_lines
from whole_ratio_uploads import VARIANTS, split_uploads, type_name as _type, whole_ratio_population

SECRETS = ["0a1b2c3d" + "0" * 56, "5e6f7a8b" * 8]
USERS, MATCHABLE = 1_800, 1_700
SCOPE = "web"
REACH = 20
# Seed sizes among the matchable users: 1:1, 4:1 and over ten to one (1,560 to 140).
RATIOS = {"one_to_one": 850, "four_to_one": 1_360, "over_ten": 1_560}
# revision: (scripts folder, archive mount, extra mounts)
ROOMS = {
    "0.1.0": ("kx_0.1.0", "kx_media_dcr-0.1.0.tar.gz", {}),
    "0.2.0": ("kx_0.2.0", "kx_media_dcr-0.2.0.tar.gz", {}),
    "0.3.0": ("kx_0.3.0", "kx_media_dcr-0.3.0.tar.gz", {}),
    "compute-v1": ("configured", "kx_media_dcr.tar.gz", {"lm_dcr_config.json": json.dumps({"enableDebugMode": False})}),
    "compute-v3": ("configured", "kx_media_dcr.tar.gz", {"lm_dcr_config.json": json.dumps({"enableDebugMode": False})}),
}


def _files():
    """The publisher's files and the uploads (`split_uploads`): per ratio, a carrier of that many
    matchable users (leaning towards a high first embedding value), its copy, the carrier plus an
    id of nobody, and the carrier plus a matchable user outside it."""
    population = whole_ratio_population(USERS, MATCHABLE, 4, 4, RATIOS)
    return {"segments": csv_bytes(population.segments),
            "uploads": {name: csv_bytes(rows) for name, rows in split_uploads(population.rows).items()},
            "matching": csv_bytes(population.matching),
            "embeddings": csv_bytes([u, SCOPE, *map(str, e)] for u, e in zip(population.users, population.embeddings))}


@pytest.fixture(scope="module", params=sorted(ROOMS))
def lists(request, tmp_path_factory):
    """(revision, {secret: {type: the type's list at the reach, in order}}) under the revision's
    secret."""
    revision = request.param
    folder, mount, extra = ROOMS[revision]
    files = _files()
    pipeline = Pipeline(tmp_path_factory.mktemp(revision), mount, archive_bytes(revision), extra_mounts=extra)
    scripts = SCRIPTS / folder
    ingest = {"script_as": "ingest.py"}
    pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
    pipeline.ok("ingest_embeddings", scripts / "ingest_embeddings.py", {"embeddings": files["embeddings"]}, **ingest)
    pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py",
                {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
    configured = revision.startswith("compute")
    # One secret per revision, the two taking turns: the scoring is most of the time.
    secret = SECRETS[sorted(ROOMS).index(revision) % len(SECRETS)]
    listed = {}
    for audiences in files["uploads"].values():
        listed.update(_upload_lists(pipeline, scripts, configured, audiences, files["matching"], secret))
    return revision, {secret: listed}


def _upload_lists(pipeline, scripts, configured: bool, audiences: bytes, matching: bytes, secret: str):
    """{type: its list at the reach} of one upload, run through the upload's nodes of the room
    whose publisher's nodes `pipeline` ran."""
    ingest = {"script_as": "ingest.py"}
    pipeline.env["RESULT_HASH_HASH"] = SECRETS[0]
    if (scripts / "ingest_matching_info.py").exists():
        pipeline.ok("ingest_matching_info", scripts / "ingest_matching_info.py",
                    {"audiences/dataset.csv": audiences, "matching": matching}, **ingest)
        matched = ["ingest_matching_info"]
    else:
        pipeline.ok("ingest_audiences", scripts / "ingest_audiences.py", {"audiences/dataset.csv": audiences},
                    **ingest)
        pipeline.ok("ingest_matching", scripts / "ingest_matching.py",
                    {"ingest_audiences": "@ingest_audiences", "matching": matching}, **ingest)
        matched = ["ingest_matching", "ingest_audiences"]
    common = {name: f"@{name}" for name in matched + ["compute_relevant_users", "ingest_segments",
                                                      "ingest_embeddings"]}
    pipeline.ok("overlap_basic", scripts / "overlap_basic.py", common)
    if configured:
        pipeline.ok("prepare_training_data", scripts / "prepare_training_data.py",
                    dict(common, overlap_basic="@overlap_basic"))
    types = sorted({line.split(",")[1] for line in audiences.decode().splitlines()})
    activated = {"activated_audiences.json": json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": name, "reach": REACH, "is_published": True} for name in types]})}
    pipeline.env["RESULT_HASH_HASH"] = secret
    if configured:
        pipeline.ok("score_users", scripts / "score_users.py", {"prepare_training_data": "@prepare_training_data"})
    else:
        pipeline.ok("score_users", scripts / "score_users.py", dict(common, overlap_basic="@overlap_basic"))
    out = pipeline.ok("create_activated_audiences", scripts / "create_activated_audiences.py",
                      dict(activated, score_users="@score_users"))
    entries = load_json(out / "activated_audience_users.json")["activated_audiences"]
    return {entry["audience_type"]: read_lines(out / entry["users_file"]) for entry in entries}


@pytest.mark.parametrize("ratio", sorted(RATIOS))
def test_an_id_of_nobody_retrains_at_a_whole_ratio(lists, ratio):
    """Every variant has its list; the exact re-upload gives the carrier's
    list (the same upload gives the same output), while the carrier plus an id of nobody gives
    another list, as the carrier plus a member does: the list no longer tells the two apart."""
    revision, by_secret = lists
    for secret, listed in by_secret.items():
        carrier, copy, nobody, member = (listed[_type(ratio, variant)] for variant in VARIANTS)
        assert len(carrier) >= 100, (revision, secret)
        assert copy == carrier, (revision, secret, "an exact re-upload must give the same list")
        assert member != carrier, (revision, secret, "a member must retrain")
        assert nobody != carrier, (revision, secret, ratio, "an id of nobody left the list as it was")

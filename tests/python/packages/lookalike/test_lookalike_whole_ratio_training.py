"""An upload with one more id of nobody retrains afresh in every lookalike revision, whatever the
ratio of the seed to the scope's other matchable users.

Balancing the classes draws a sample only where a class is scaled by a fraction or cut, and a
gradient-boosted model at its defaults ignores its seed: where the seed and the other matchable
users stand in a whole ratio (1:1, 4:1, or ten and more to one) nothing was drawn, the model was
a fixed function of who matched, and the list of C plus an id nobody holds was C's list to the
byte, while C plus a member moved it: an exact membership test for whoever receives the lists.

One upload through the rooms' own scripts holds, per ratio, the carrier C and C again under
another name (an exact re-upload, which must give C's list: the runs are deterministic), and C
plus an id of nobody and C plus a member, each beside a carrier of its own: an id counts in at
most two types of one upload, so each pair of types is a block of the publisher's users copied
under ids of their own, in a scope of their own (`whole_ratio_carriers`), where the carrier
stands in the ratio C does. The users carry embeddings, so every retraining reorders the ranks.
"""
import json

import pytest

from lookalike_sandbox import SCRIPTS, Pipeline, archive_bytes, csv_bytes, load_json, read_lines
from whole_ratio_carriers import carried_population, own_carrier as _carrier, ratio_blocks
from whole_ratio_uploads import type_name as _type, whole_ratio_population

SECRETS = ["0a1b2c3d" + "0" * 56, "5e6f7a8b" * 8]
USERS, MATCHABLE = 1_800, 1_700
# A list's share of the publisher's users: each block adds its 1,800 users to them, so 2% of the
# nine blocks' users is about what 20% of one block's were.
REACH = 2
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
    """The publisher's files and the one upload: per ratio, a carrier of that many matchable
    users (leaning towards a high first embedding value) with its copy, and the carrier plus an
    id of nobody and the carrier plus a matchable user outside it, each beside the carrier in a
    block of its own."""
    population = whole_ratio_population(USERS, MATCHABLE, 4, 4, RATIOS)
    blocks = ratio_blocks(population, RATIOS)
    carried = carried_population(population, blocks)
    return {"segments": csv_bytes(carried.segments), "audiences": csv_bytes(carried.rows),
            "matching": csv_bytes(carried.matching),
            "embeddings": csv_bytes([u, scope, *map(str, e)] for u, scope, *e in carried.embeddings),
            "types": [name for block in blocks for name in block]}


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
    pipeline.env["RESULT_HASH_HASH"] = SECRETS[0]
    pipeline.ok("ingest_segments", scripts / "ingest_segments.py", {"segments": files["segments"]}, **ingest)
    pipeline.ok("ingest_embeddings", scripts / "ingest_embeddings.py", {"embeddings": files["embeddings"]}, **ingest)
    if (scripts / "ingest_matching_info.py").exists():
        pipeline.ok("ingest_matching_info", scripts / "ingest_matching_info.py",
                    {"audiences/dataset.csv": files["audiences"], "matching": files["matching"]}, **ingest)
        matched = ["ingest_matching_info"]
    else:
        pipeline.ok("ingest_audiences", scripts / "ingest_audiences.py", {"audiences/dataset.csv": files["audiences"]},
                    **ingest)
        pipeline.ok("ingest_matching", scripts / "ingest_matching.py",
                    {"ingest_audiences": "@ingest_audiences", "matching": files["matching"]}, **ingest)
        matched = ["ingest_matching", "ingest_audiences"]
    pipeline.ok("compute_relevant_users", scripts / "compute_relevant_users.py",
                {"ingest_segments": "@ingest_segments", "ingest_embeddings": "@ingest_embeddings"})
    common = {name: f"@{name}" for name in matched + ["compute_relevant_users", "ingest_segments",
                                                      "ingest_embeddings"]}
    pipeline.ok("overlap_basic", scripts / "overlap_basic.py", common)
    configured = revision.startswith("compute")
    if configured:
        pipeline.ok("prepare_training_data", scripts / "prepare_training_data.py",
                    dict(common, overlap_basic="@overlap_basic"))
    activated = {"activated_audiences.json": json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": name, "reach": REACH, "is_published": True} for name in files["types"]]})}
    result = {}
    # One secret per revision, the two taking turns: the scoring is most of the time.
    for secret in [SECRETS[sorted(ROOMS).index(revision) % len(SECRETS)]]:
        pipeline.env["RESULT_HASH_HASH"] = secret
        if configured:
            pipeline.ok("score_users", scripts / "score_users.py", {"prepare_training_data": "@prepare_training_data"})
        else:
            pipeline.ok("score_users", scripts / "score_users.py", dict(common, overlap_basic="@overlap_basic"))
        out = pipeline.ok("create_activated_audiences", scripts / "create_activated_audiences.py",
                          dict(activated, score_users="@score_users"))
        entries = load_json(out / "activated_audience_users.json")["activated_audiences"]
        result[secret] = {entry["audience_type"]: read_lines(out / entry["users_file"]) for entry in entries}
    return revision, result


@pytest.mark.parametrize("ratio", sorted(RATIOS))
def test_an_id_of_nobody_retrains_at_a_whole_ratio(lists, ratio):
    """Every variant has its list; the exact re-upload gives the carrier's
    list (the same upload gives the same output), while the carrier plus an id of nobody gives
    another list, as the carrier plus a member does: the list no longer tells the two apart."""
    revision, by_secret = lists
    for secret, listed in by_secret.items():
        carrier, copy = (listed[_type(ratio, variant)] for variant in ("carrier", "copy"))
        # Each target beside the carrier of its own block.
        (member_carrier, member), (nobody_carrier, nobody) = (
            (listed[_carrier(_type(ratio, v))], listed[_type(ratio, v)]) for v in ("member", "nobody"))
        assert min(len(carrier), len(member_carrier), len(nobody_carrier)) >= 100, (revision, secret)
        assert copy == carrier, (revision, secret, "an exact re-upload must give the same list")
        assert member != member_carrier, (revision, secret, "a member must retrain")
        assert nobody != nobody_carrier, (revision, secret, ratio, "an id of nobody left the list as it was")

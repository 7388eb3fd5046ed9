"""The lookalike offer of a media insights v5 room where the seed covers 80% of a scope
(`seed_coverage`), through the room's own scripts over the packed archive (v4 ships the same
activation and scoring modules): for each target, a carrier of its own covering 80% of a copy
of the scope, and that carrier plus the target (an id counts in at most two types of one
upload; `seed_coverage_carriers`), in two uploads over one publisher's data whose nodes run
once. Members of the scope and ids of nobody (or members of another scope) must not be told
apart by the offer: no field of it is "the same as its carrier's" or "one off its carrier's"
more often for members. When the addressable size was the users kept less the exact seed users
among them, every member published one less than its carrier and nothing else did. A list
persisted at the largest offered reach holds the users the offer states, the seed left out or
not."""
import json
import sys
from pathlib import Path

import pytest

from media_rooms import bounded_rooms

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from bounded_uploads import types_of_rows  # noqa: E402
from membership import assert_no_pooled_equality_oracle  # noqa: E402
from seed_coverage import offer_fields, offers  # noqa: E402
from seed_coverage_carriers import carried_flagged_counts, make_carried_upload  # noqa: E402

SECRET = "5e6f7a8b" * 8
PER_KIND = {"member": 8, "nobody": 8, "other_scope": 8}
# The copies of the mostly covered scope: two targets' carriers a copy, so two uploads.
COPIES = 12
CONFIG = ('{"modelEvaluation":null,"enableDebugMode":false,"enableRetargeting":false,"enableInsights":true,'
          '"enableLookalike":true,"hideAbsoluteValuesFromInsights":false,"enableExclusionTargeting":false}')
# The nodes of the publisher's data alone, run once for every upload.
PUBLISHER_NODES = ["ingest_demographics", "ingest_segments", "ingest_embeddings", "compute_relevant_users"]
NODES = ["ingest_audiences", "ingest_matching", "overlap_basic", "prepare_training_data", "score_users",
         "compute_available_audiences"]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """(the upload, the room of the first target's carrier, the offers by type of every
    upload)."""
    upload = make_carried_upload(PER_KIND, COPIES)
    rooms = bounded_rooms("v5", tmp_path_factory.mktemp("offer_coverage_v5"),
                          {name: content.encode() for name, content in upload.files.items()},
                          types_of_rows(upload.rows), PUBLISHER_NODES + NODES, SECRET, CONFIG,
                          PUBLISHER_NODES)
    distinct = list({id(room): room for room in rooms.values()}.values())
    assert len(distinct) == -(-len(upload.targets) // COPIES)
    found = {}
    for room in distinct:
        available = json.loads((room.outputs["compute_available_audiences"] / "available_audiences.json").read_text())
        found.update(offers(available))
    return upload, rooms[next(iter(upload.carriers.values()))], found


def test_the_offer_does_not_tell_members_of_a_mostly_covered_scope(run):
    upload, _, found = run
    by_type = {t: offer_fields(found.get(t)) for t in [*upload.carriers.values(), *upload.targets]}
    # Every carrier is offered, as C was.
    unoffered = {c: by_type[c] for c in upload.carriers.values() if not by_type[c].get("addressable") or
                 not by_type[c]["reaches"]}
    assert not unoffered, unoffered
    print(f"v5 {SECRET[:8]}: flagged {carried_flagged_counts(by_type, upload)}")

    # Each target's fields are judged against its own carrier's.
    members = [(by_type[upload.carriers[t]], [by_type[t]], []) for t in upload.of_kind("member")]
    for other in ("nobody", "other_scope"):
        assert_no_pooled_equality_oracle(
            members + [(by_type[upload.carriers[t]], [], [by_type[t]]) for t in upload.of_kind(other)])


@pytest.mark.parametrize("exclude_seed", [True, False], ids=["seed_left_out", "seed_kept"])
def test_a_list_at_the_largest_offered_reach_holds_the_users_the_offer_states(run, exclude_seed):
    upload, room, found = run
    carrier = next(iter(upload.carriers.values()))
    reach, size = max((f["reach"], f["size"]) for f in found[carrier]["filtered_audiences"])
    room.files["activated_audiences.json"] = json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": carrier, "activation_type": "lookalike", "reach": reach,
         "exclude_seed_audience": exclude_seed, "is_published": False}]})
    room.run("persist_lookalike_audience_users", env={"RESULT_HASH_HASH": SECRET})
    persisted = room.outputs["persist_lookalike_audience_users"]
    listed = json.loads((persisted / "activated_audience_users.json").read_text())["activated_audiences"]
    users = (persisted / listed[0]["users_file"]).read_text().split()
    assert size == listed[0]["num_users"] == len(users)

"""The lookalike offer of a media insights v5 room where the seed covers 80% of a scope
(`seed_coverage`), through the room's own scripts over the packed archive (v4 ships the same
activation and scoring modules): C and C plus each target, two types an upload (an id counts in
at most two types of one upload), the publisher's nodes run once. Members of the scope
and ids of nobody (or members of another scope) must not be told apart by the offer: no field
of it is "the same as C's" or "one off C's" more often for members. When the addressable size
was the users kept less the exact seed users among them, every member published one less than C
and nothing else did. A list persisted at the largest offered reach holds the users the offer
states, the seed left out or not."""
import io
import json
import sys
from pathlib import Path

import pandas as pd
import pytest

from media_rooms import MediaRoom

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from bounded_uploads import check_within_bound, split_uploads, types_of_rows  # noqa: E402
from membership import assert_no_equality_oracle  # noqa: E402
from seed_coverage import CARRIER, flagged_counts, make_upload, offer_fields, offers  # noqa: E402

SECRET = "5e6f7a8b" * 8
PER_KIND = {"member": 8, "nobody": 8, "other_scope": 8}
CONFIG = ('{"modelEvaluation":null,"enableDebugMode":false,"enableRetargeting":false,"enableInsights":true,'
          '"enableLookalike":true,"hideAbsoluteValuesFromInsights":false,"enableExclusionTargeting":false}')
# The nodes of the publisher's data and the secret alone, run once for every upload.
PUBLISHER_NODES = ["ingest_demographics", "ingest_segments", "ingest_embeddings", "ingest_matching",
                   "compute_relevant_users"]
NODES = ["ingest_audiences", "overlap_basic", "prepare_training_data", "score_users", "compute_available_audiences"]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """(the fixture's types, the room of the upload that holds C, the offers by type of every
    upload)."""
    upload = make_upload(PER_KIND)
    types = types_of_rows(upload.rows)
    uploads = split_uploads(types)
    check_within_bound(uploads, types)
    root, found, carrier_room, publisher = tmp_path_factory.mktemp("offer_coverage_v5"), {}, None, {}
    for number, names in enumerate(uploads):
        room = MediaRoom("v5", root / f"upload{number}", CONFIG)
        room.files = {name: content.encode() for name, content in upload.files.items()}
        room.files["audiences"] = {"dataset.parquet": upload_parquet(types, names)}
        room.outputs.update(publisher)
        room.run_all([node for node in PUBLISHER_NODES + NODES if node not in room.outputs],
                     env={"RESULT_HASH_HASH": SECRET})
        publisher = {node: room.outputs[node] for node in PUBLISHER_NODES}
        available = json.loads((room.outputs["compute_available_audiences"] / "available_audiences.json").read_text())
        found.update(offers(available))
        carrier_room = room if CARRIER in names else carrier_room
    return upload, carrier_room, found


def upload_parquet(types, names) -> bytes:
    """The upload of the types `names` of `types` ({type: its ids})."""
    buffer = io.BytesIO()
    rows = [(i, name) for name in names for i in types[name]]
    pd.DataFrame(rows, columns=["matching_id", "audience_type"]).to_parquet(buffer, index=False)
    return buffer.getvalue()


def test_the_offer_does_not_tell_members_of_a_mostly_covered_scope(run):
    upload, _, found = run
    by_type = {t: offer_fields(found.get(t)) for t in [CARRIER, *upload.targets]}
    assert by_type[CARRIER]["addressable"] is not None and by_type[CARRIER]["reaches"]
    print(f"v5 {SECRET[:8]}: flagged {flagged_counts(by_type, upload)}")
    members = [by_type[t] for t in upload.of_kind("member")]
    for other in ("nobody", "other_scope"):
        assert_no_equality_oracle(by_type[CARRIER], members, [by_type[t] for t in upload.of_kind(other)])


@pytest.mark.parametrize("exclude_seed", [True, False], ids=["seed_left_out", "seed_kept"])
def test_a_list_at_the_largest_offered_reach_holds_the_users_the_offer_states(run, exclude_seed):
    _, room, found = run
    reach, size = max((f["reach"], f["size"]) for f in found[CARRIER]["filtered_audiences"])
    room.files["activated_audiences.json"] = json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": CARRIER, "activation_type": "lookalike", "reach": reach,
         "exclude_seed_audience": exclude_seed, "is_published": False}]})
    room.run("persist_lookalike_audience_users", env={"RESULT_HASH_HASH": SECRET})
    persisted = room.outputs["persist_lookalike_audience_users"]
    listed = json.loads((persisted / "activated_audience_users.json").read_text())["activated_audiences"]
    users = (persisted / listed[0]["users_file"]).read_text().split()
    assert size == listed[0]["num_users"] == len(users)

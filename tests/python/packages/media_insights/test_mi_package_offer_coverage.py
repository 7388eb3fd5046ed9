"""The lookalike offer of a SQLite media insights room where the seed covers 80% of a scope
(`seed_coverage`): through the room's own scripts over the packed archives (compute v3, and the
v0 archive's own offer and lists on the same scoring), one upload of C and, for each target, a
carrier of its own covering 80% of a scope of its own and that carrier plus the target
(`seed_coverage_publishers`: no id in more than two types), under two secrets. Members of the scope
and ids of nobody (or members of another scope) must not be told apart by the offer: no field of
it is "the same as its carrier's" or "one off its carrier's" more often for members. The offer's addressable size, ratio, largest reach and reach sizes are made of
published values only; when they were the users kept less the exact seed users among them,
every member published one less than its carrier and nothing else did. A list persisted at an offered
reach holds the users the offer states, the seed left out or not."""
import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from seed_coverage import CARRIER, offer_fields, offers  # noqa: E402
from seed_coverage_publishers import assert_no_paired_equality_oracle, make_carrier_uploads, paired_flagged_counts  # noqa: E402

from mi_package_rooms import ARCHIVES, ARCHIVE_OF, INGEST, Room, room_config  # noqa: E402

SECRETS = ["0a1b2c3d" + "0" * 56, "5e6f7a8b" * 8]
PER_KIND = {"member": 10, "nobody": 10, "other_scope": 8}


def _activated(audience_type: str, reach, exclude_seed: bool) -> str:
    return json.dumps({"advertiser_manifest_hash": None, "activated_audiences": [
        {"audience_type": audience_type, "activation_type": "lookalike", "reach": reach,
         "exclude_seed_audience": exclude_seed, "is_published": False}]})


def _carrier_lists(room: Room, offer) -> list:
    """(offered size, persisted size) of C's lists at its largest offered reach, with the seed
    left out and kept."""
    reach, size = max((f["reach"], f["size"]) for f in offer["filtered_audiences"])
    sizes = []
    for exclude_seed in (True, False):
        room.publish("activated_audiences.json", _activated(CARRIER, reach, exclude_seed))
        persisted = room.run("persist_lookalike_audience_users")
        listed = persisted.json("activated_audience_users.json")["activated_audiences"]
        users = (persisted.output / listed[0]["users_file"]).read_text().split()
        sizes.append((size, listed[0]["num_users"], len(users)))
    return sizes


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """{(room version, secret): ([the offers of each publisher's room], the room of C)} and the
    uploads: each publisher's data ingested once, its room run under each secret."""
    uploads = make_carrier_uploads(PER_KIND)
    root = tmp_path_factory.mktemp("offer_coverage")
    results = {}
    for publisher, upload in enumerate(uploads.uploads):
        base = Room("v3", root / f"ingest_{publisher}", room_config("v3"))
        for name, content in upload.files.items():
            base.publish(name, content)
        base.publish("audiences.csv", upload.audiences_csv())
        base.run_all(INGEST[:-1])
        for number, secret in enumerate(SECRETS):
            room = Room("v3", root / f"v3_{publisher}_{number}", base.config, archive=base.archive)
            room.files, room.outputs = dict(base.files), dict(base.outputs)
            room.env["RESULT_HASH_HASH"] = secret
            room.run_all(["overlap_basic", "prepare_training_data", "score_users", "compute_available_audiences"])
            older = Room("v0", root / f"v0_{publisher}_{number}", room_config("v0"), archive=ARCHIVES / ARCHIVE_OF["v0"])
            older.files, older.env = dict(room.files), dict(room.env)
            older.outputs = {node: room.outputs[node] for node in INGEST + ["prepare_training_data", "score_users"]}
            older.run("compute_available_audiences")
            for version, run in (("v3", room), ("v0", older)):
                available = run.outputs["compute_available_audiences"] / "available_audiences.json"
                # The room kept is the first publisher's, which holds C.
                results.setdefault((version, secret), ([], run))[0].append(json.loads(available.read_text()))
    return uploads, results


def _v0_fields(available: dict, audience_type: str) -> dict:
    """The v0 offer of a type: its reaches with their sizes (v0 publishes no addressable size)."""
    return {"reaches": [(e["reach"], e["size"]) for e in available["available_audiences"]
                        if e["audience_type"] == audience_type and e["activation_type"] == "lookalike"]}


@pytest.mark.parametrize("version", ["v3", "v0"])
@pytest.mark.parametrize("secret", SECRETS, ids=["secret0", "secret1"])
def test_the_offer_does_not_tell_members_of_a_mostly_covered_scope(runs, version, secret):
    uploads, results = runs
    by_type = {}
    for upload, available in zip(uploads.uploads, results[version, secret][0]):
        types = [*upload.targets, *upload.carrier_of.values()] + ([CARRIER] if upload is uploads.uploads[0] else [])
        if version == "v3":
            found = offers(available)
            by_type.update({t: offer_fields(found.get(t)) for t in types})
        else:
            by_type.update({t: _v0_fields(available, t) for t in types})
    if version == "v3":
        assert all(by_type[t]["addressable"] is not None for t in uploads.carriers)
        print(f"{version} {secret[:8]}: flagged {paired_flagged_counts(by_type, uploads)}")
    assert by_type[CARRIER]["reaches"], "C's offer lists no reach"
    # Nearly every carrier's offer lists a reach: the check measures the offers.
    assert sum(bool(by_type[t]["reaches"]) for t in uploads.carriers) >= 0.9 * len(uploads.carriers)
    for other in ("nobody", "other_scope"):
        assert_no_paired_equality_oracle(by_type, uploads, "member", other)


@pytest.mark.parametrize("version", ["v3", "v0"])
def test_a_list_at_an_offered_reach_holds_the_users_the_offer_states(runs, version):
    """C's lists at its largest offered reach (where the seed is most likely to run short), the
    seed left out and kept: each persisted list holds exactly the size its offer states."""
    _, results = runs
    (available, *_), room = results[version, SECRETS[0]]
    if version == "v3":
        offer = offers(available)[CARRIER]
    else:
        offer = {"filtered_audiences": [{"reach": e["reach"], "size": e["size"]}
                                        for e in available["available_audiences"]
                                        if e["audience_type"] == CARRIER and e["activation_type"] == "lookalike"]}
    for offered, listed, users in _carrier_lists(room, offer):
        assert offered == listed == users

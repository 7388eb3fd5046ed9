"""The lookalike offer of a SQLite media insights room where the seed covers 80% of a scope
(`seed_coverage`): through the room's own scripts over the packed archives (compute v3, and the
v0 archive's own offer and lists on the same scoring), one upload of C and C plus each target,
under two secrets. Members of the scope and ids of nobody (or members of another scope) must
not be told apart by the offer: no field of it is "the same as C's" or "one off C's" more often
for members. The offer's addressable size, ratio, largest reach and reach sizes are made of
published values only; when they were the users kept less the exact seed users among them,
every member published one less than C and nothing else did. A list persisted at an offered
reach holds the users the offer states, the seed left out or not."""
import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from membership import assert_no_equality_oracle  # noqa: E402
from seed_coverage import CARRIER, flagged_counts, make_upload, offer_fields, offers  # noqa: E402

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
    """{(room version, secret): (the offers by type, C's lists)} and the upload."""
    upload = make_upload(PER_KIND)
    root = tmp_path_factory.mktemp("offer_coverage")
    base = Room("v3", root / "ingest", room_config("v3"))
    for name, content in upload.files.items():
        base.publish(name, content)
    base.publish("audiences.csv", upload.audiences_csv())
    base.run_all(INGEST[:-1])
    results = {}
    for number, secret in enumerate(SECRETS):
        room = Room("v3", root / f"v3_{number}", base.config, archive=base.archive)
        room.files, room.outputs = dict(base.files), dict(base.outputs)
        room.env["RESULT_HASH_HASH"] = secret
        room.run_all(["overlap_basic", "prepare_training_data", "score_users", "compute_available_audiences"])
        older = Room("v0", root / f"v0_{number}", room_config("v0"), archive=ARCHIVES / ARCHIVE_OF["v0"])
        older.files, older.env = dict(room.files), dict(room.env)
        older.outputs = {node: room.outputs[node] for node in INGEST + ["prepare_training_data", "score_users"]}
        older.run("compute_available_audiences")
        for version, run in (("v3", room), ("v0", older)):
            available = run.outputs["compute_available_audiences"] / "available_audiences.json"
            results[version, secret] = (json.loads(available.read_text()), run)
    return upload, results


def _v0_fields(available: dict, audience_type: str) -> dict:
    """The v0 offer of a type: its reaches with their sizes (v0 publishes no addressable size)."""
    return {"reaches": [(e["reach"], e["size"]) for e in available["available_audiences"]
                        if e["audience_type"] == audience_type and e["activation_type"] == "lookalike"]}


@pytest.mark.parametrize("version", ["v3", "v0"])
@pytest.mark.parametrize("secret", SECRETS, ids=["secret0", "secret1"])
def test_the_offer_does_not_tell_members_of_a_mostly_covered_scope(runs, version, secret):
    upload, results = runs
    available, _ = results[version, secret]
    if version == "v3":
        found = offers(available)
        by_type = {t: offer_fields(found.get(t)) for t in [CARRIER, *upload.targets]}
        assert by_type[CARRIER]["addressable"] is not None
        counts = flagged_counts(by_type, upload)
        print(f"{version} {secret[:8]}: flagged {counts}")
    else:
        by_type = {t: _v0_fields(available, t) for t in [CARRIER, *upload.targets]}
    assert by_type[CARRIER]["reaches"], "C's offer lists no reach"
    members = [by_type[t] for t in upload.of_kind("member")]
    for other in ("nobody", "other_scope"):
        assert_no_equality_oracle(by_type[CARRIER], members, [by_type[t] for t in upload.of_kind(other)])


@pytest.mark.parametrize("version", ["v3", "v0"])
def test_a_list_at_an_offered_reach_holds_the_users_the_offer_states(runs, version):
    """C's lists at its largest offered reach (where the seed is most likely to run short), the
    seed left out and kept: each persisted list holds exactly the size its offer states."""
    upload, results = runs
    available, room = results[version, SECRETS[0]]
    if version == "v3":
        offer = offers(available)[CARRIER]
    else:
        offer = {"filtered_audiences": [{"reach": e["reach"], "size": e["size"]}
                                        for e in available["available_audiences"]
                                        if e["audience_type"] == CARRIER and e["activation_type"] == "lookalike"]}
    for offered, listed, users in _carrier_lists(room, offer):
        assert offered == listed == users

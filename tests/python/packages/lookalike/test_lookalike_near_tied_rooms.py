"""The near-tied halves (`support/near_tied_rooms.py`) through the lookalike compute v3's own
scripts and archive, read as a requester reads it without download: C is a cross of seeds and
PLANTED seeds among the users of the first of two halves of hundreds of users a hair apart, the
upload C plus one target. The room's model choice takes the neighbours for many types (a thin
cross that a tree splits only in steps), which "scored_users.json" names (`model_name`); the
modelled-audience insights of each such type's list show how many of each half it holds.

The scorer reads noisy counts over regions that no label chose (`neighbour_regions`), so the
half's rows read their regions' draws, and a member moves its own region's counts by one. With
the exact k-th distances restored (the nodes import the package with
`package_patches.kth_distances`) the rows read one exact decision on the count of seeds the
member's row settles. The statistic over every target's uploads (two and a half minutes for both
jitters and scorers) runs with PVL_NEAR_TIED_ROOMS=1; the default run checks on a few uploads
that the room chooses the neighbours and its lists read the half."""
import os

import pytest

import lookalike_upload_rooms as rooms
# The test support modules, on the module path through lookalike_sandbox.
import near_tied_rooms as attack  # noqa: E402
from near_copies_rooms import TOLD_APART, flagged, told_apart  # noqa: E402
from package_patches import kth_distances, patched_on_import  # noqa: E402

REVISION = "compute-v3"
# Two secrets of this suite's own, each a fresh room of every target's upload.
SECRETS = ["7e1d" * 16, "0dd5eed5" * 8]
# The scorer as packed, and with the exact k-th distances restored in the package the nodes import.
ORDERS = {"regions": {}, "kth": {"kx_media_dcr.neighbour_regions": kth_distances}}
GATE = "PVL_NEAR_TIED_ROOMS"
# A list of the neighbours that takes the planted half takes at least this many of its users
# (measured over the gated run's lists: 217 to 327 of 400; the list's room past the cross and the
# background is about 280).
WHOLE = 200


def _room(folder, jitter: float = attack.JITTER):
    fixture = attack.fixture(jitter)
    return fixture, rooms.publisher_room(folder, fixture.ids, fixture.segments(), fixture.embeddings(),
                                         revision=REVISION)


# The halves' jitters the room's rows read as one: at a tenth of the spread the half's rows lie
# at distances from the seeds as different as the cluster's, and a list takes a part of it by
# their distances alone (measured: 176 of 400 with the orders of the model), which the
# function-level fixtures of every lineage judge instead.
JITTERS = (0.001, attack.JITTER)


@pytest.fixture(scope="module")
def rooms_of(tmp_path_factory):
    """The room of each jitter, its publisher's nodes run once."""
    made = {}

    def room_of(jitter: float):
        if jitter not in made:
            made[jitter] = _room(tmp_path_factory.mktemp(f"near_tied_rooms_{jitter}"), jitter)
        return made[jitter]
    return room_of


def _read(room, secret: str, target: str, orders: str):
    """(the model the room chose for C plus `target` under `secret`, the users of the planted
    half its list holds as the insights show them, 0 where hidden)."""
    fixture, pipeline = room
    with patched_on_import(ORDERS[orders]):
        audiences = rooms.run_upload(pipeline, fixture.upload(target), secret, attack.REACH)
    [entry] = rooms.scored_entries(pipeline)
    shares = rooms.interests(audiences, attack.REACH).get(attack.AUDIENCE, {})
    return entry["model_name"], shares.get(attack.SEGMENTS["planted"], 0)


# The uploads of the default run: the first targets of each kind under the first secret, of
# which the neighbours are chosen for some (measured: 3 and 4 of 6), one taking the half.
QUICK_TARGETS = 3


@pytest.mark.parametrize("jitter", JITTERS)
def test_the_room_chooses_the_neighbours_and_their_lists_read_the_near_tied_half(rooms_of, jitter):
    """The readout the gated statistic judges measures what it means to: the room chooses the
    neighbours for some of a few uploads, and some such list holds WHOLE or more of the planted
    half's users."""
    room = rooms_of(jitter)
    fixture, _ = room
    read = [_read(room, SECRETS[0], target, "regions")
            for target in fixture.members[:QUICK_TARGETS] + fixture.non_members[:QUICK_TARGETS]]
    neighbours = [count for model, count in read if model == "KNN"]
    print(f"jitter {jitter}: {read}")
    assert len(neighbours) >= 2, read
    assert max(neighbours) >= WHOLE, read


@pytest.mark.skipif(not os.environ.get(GATE), reason=f"the near-tied rooms run with {GATE}=1")
@pytest.mark.parametrize("orders", sorted(ORDERS))
@pytest.mark.parametrize("jitter", JITTERS)
def test_near_tied_halves_flag_members_and_ids_of_nobody_alike_through_the_room(rooms_of, jitter, orders):
    """C plus each target under each secret: of the types the room's neighbours learned (their
    `model_name`), a target is flagged where its list holds more of the planted half than the
    median of every such target's. Members and ids of nobody are flagged alike (one-sided Fisher
    p of at least TOLD_APART). With the exact k-th distances the p is printed: the room's keyed
    split of the planted seeds into training, validation and test users dilutes the rows'
    decision, which the function-level fixtures of every lineage read undiluted."""
    room = rooms_of(jitter)
    fixture, _ = room
    values = {"members": [], "nobody": []}
    chosen = {"members": 0, "nobody": 0}
    for secret in SECRETS:
        for kind, targets in (("members", fixture.members), ("nobody", fixture.non_members)):
            for target in targets:
                model, count = _read(room, secret, target, orders)
                if model == "KNN":
                    values[kind].append(count)
                    chosen[kind] += 1
    members, nobody = flagged(values["members"], values["nobody"])
    p = told_apart(members, nobody, len(values["members"]), len(values["nobody"]))
    print(f"near-tied rooms jitter {jitter}, scorer {orders}: neighbours chosen {chosen}, flagged members {members}/"
          f"{len(values['members'])}, ids of nobody {nobody}/{len(values['nobody'])}, p {p:.2g}; "
          f"members {values['members']}, ids of nobody {values['nobody']}")
    # The attack measures what it means to: the neighbours are chosen for enough types of each
    # kind to judge.
    assert min(chosen.values()) >= attack.TARGETS // 2, chosen
    if orders == "regions":
        assert p >= TOLD_APART, (p, values)

"""Many scopes of the publisher's data (`support/many_scopes_rooms.py`) through the 0.3.0 room's
own scripts and archive, read from the modelled-audience insights alone (no download): every
scope holds nine users planted in the target's half of its tied block, one fewer than the
support a leaf needs, and the target is a user of every scope. A seed's row trains and gates in
at most `SCOPES_PER_SEED` of its scopes, so C plus a member is at most that many decisions on
the member, and the scopes' parts of the list tip the planted half for members and ids of
nobody alike. The 80 uploads of each bound (20 targets of each kind, two secrets) take two to
three minutes, so they run with PVL_MANY_SCOPES_ROOMS=1; the default run checks the bound on one
upload of six scopes.

The bound is lifted in the room's own package as each node imports it
(`package_patches.patched_on_import`): the nodes run in this process and import the package
of their archive afresh."""
import collections

import pytest

import lookalike_upload_rooms as rooms
# The test support modules, on the module path through lookalike_sandbox.
import many_scopes_rooms as attack  # noqa: E402
from many_scopes_rooms import BOUNDS, COMPARED_SCOPES, STATED_SCOPES  # noqa: E402
from package_patches import patched_on_import  # noqa: E402

# Two secrets of this suite's own, each a fresh room of every target's upload.
SECRETS = ["3a5c" * 16, "c0ffee17" * 8]


def _pipeline(fixture, folder):
    return rooms.publisher_room(folder, attack.users(fixture), attack.segments(fixture), attack.embeddings(fixture))


@pytest.mark.parametrize("bound", sorted(BOUNDS))
def test_a_members_row_trains_in_at_most_the_stated_scopes_of_the_room(bound, tmp_path):
    """C plus a member, through the room: every scope learns the type, and the boosted models
    whose training rows hold the member's are at most STATED_SCOPES (and at least one); the
    room's list and its insights show every scope. With the bound lifted, the member's row
    trains in every scope."""
    fixture = attack.fixture(scopes=COMPARED_SCOPES)
    member = fixture.members[0]
    trained = []

    def watch(seed_bound):
        bound_booster = seed_bound.bound_booster

        def watched(*args, user_ids=None, **kwargs):
            trained.append(member in set(user_ids))
            return bound_booster(*args, user_ids=user_ids, **kwargs)
        seed_bound.bound_booster = watched

    pipeline = _pipeline(fixture, tmp_path)
    with patched_on_import({"kx_media_dcr.seed_bound": watch, **BOUNDS[bound]}):
        audiences = rooms.run_upload(pipeline, attack.upload_rows(fixture, member), SECRETS[0], attack.REACH)
    shares = rooms.interests(audiences, attack.REACH)[attack.AUDIENCE]
    assert len(trained) == COMPARED_SCOPES, trained
    assert all(attack.segment(scope, 0) in shares or attack.segment(scope, 1) in shares
               for scope in fixture.scopes), shares
    if bound == "kept":
        assert 1 <= sum(trained) <= STATED_SCOPES, trained
    else:
        assert all(trained), trained


def _tipped(pipeline, fixture, secret, target):
    """The tipped scopes of C plus the target under `secret`, and the scopes its insights show."""
    lists = rooms.interests(rooms.run_upload(pipeline, attack.upload_rows(fixture, target), secret, attack.REACH),
                            attack.REACH)
    shares = lists.get(attack.AUDIENCE, {})
    shown = sum(attack.segment(scope, 0) in shares or attack.segment(scope, 1) in shares for scope in fixture.scopes)
    return attack.tipped(fixture, shares), shown


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    fixture = attack.fixture()
    return fixture, _pipeline(fixture, tmp_path_factory.mktemp("many_scopes_rooms"))


@attack.gated
@pytest.mark.parametrize("bound", sorted(BOUNDS))
def test_many_scopes_flag_members_and_ids_of_nobody_alike(many, bound):
    """C plus each target under each secret, read from the modelled-audience insights alone: the
    scopes whose part of the list takes the planted half of their block alone are counted, and a
    target above the median of every target's is flagged. Members and ids of nobody are flagged
    alike (one-sided Fisher p of at least TOLD_APART over both secrets' targets); with the bound
    lifted, every scope is one more decision on the member and the members are told apart. (On a
    shared machine, run with OMP_NUM_THREADS=1: the boosted models' threads otherwise wait on
    each other.)"""
    fixture, pipeline = many
    shown = []

    def readout(secret, target):
        count, scopes = _tipped(pipeline, fixture, secret, target)
        shown.append(scopes)
        return count
    with patched_on_import(BOUNDS[bound]):
        p, _ = attack.judge(fixture, SECRETS, readout, f"many-scopes rooms bound {bound}")
    # The attack measures what it means to: every upload's insights show the part of its list of
    # every scope but at most one (measured: 15 or 16 of 16).
    print(f"scopes shown: {sorted(collections.Counter(shown).items())}")
    assert min(shown) >= attack.SCOPES - 1, sorted(collections.Counter(shown).items())
    attack.assert_verdict(bound, p, None)

"""Does anything the SQLite media insights rooms publish tell whether one person is among the
publisher's users? The carrier-and-target attack of `mi_membership`, one upload of a carrier
and 40 targets run once per secret through the room's own scripts (compute v3, and the v0
archive's own nodes on the same runs), judged by the two checks of `membership`:
- no published field is "the same as the carrier's" or "off by exactly one from it" more
  often for members than for non-members (each secret on its own);
- the change of every quality figure between C and C+t is distributed alike for members and
  non-members (both secrets together, 40 of each).
Training used fixed seeds and scopes learned from exact counts: C plus a non-member trained the
very model of C, and C plus a member of the scope one seed short of 100 trained a model there,
adding the scope's users to the lists and the offers."""
import pytest

from membership import assert_membership_hidden, assert_no_equality_oracle, figure_changes, list_change
from mi_membership import CARRIER, make_fixture, run_older, run_room, figures, fields

SECRETS = ["0a1b2c3d" + "0" * 56, "5e6f7a8b" * 8]
VERSIONS = ["v3", "v0"]


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    """{version: {secret: what the room published}}, and the fixture."""
    fixture = make_fixture()
    root = tmp_path_factory.mktemp("membership")
    rooms = run_room(fixture, root, SECRETS)
    older = run_older(fixture, rooms, root)
    return fixture, {"v3": {s: r.published for s, r in rooms.items()},
                     "v0": {s: r.published for s, r in older.items()}}


@pytest.mark.parametrize("version", VERSIONS)
def test_no_published_field_tells_a_member(published, version):
    fixture, runs = published
    for secret, run in runs[version].items():
        carrier = fields(run, CARRIER)
        # The attack measures what it should: the carrier's model quality is published, its
        # lookalike list is handed out, and every type is listed.
        assert carrier["list.size"] and not carrier["list.error"], secret
        quality = "quality.XGB.post_merge.roc_curve.data.auc"
        assert 0.6 < carrier[quality] < 0.9, secret
        assert_no_equality_oracle(carrier, [fields(run, t) for t in fixture.members],
                                  [fields(run, t) for t in fixture.non_members])


@pytest.mark.parametrize("version", VERSIONS)
def test_quality_figures_change_alike_for_members_and_non_members(published, version):
    fixture, runs = published
    changes = ({}, {})
    for run in runs[version].values():
        carrier = figures(run, CARRIER)
        for group, targets in zip(changes, (fixture.members, fixture.non_members)):
            for target in targets:
                moved = figure_changes(carrier, figures(run, target))
                moved["list.change"] = list_change(run.lists[CARRIER], run.lists[target])
                for name, value in moved.items():
                    group.setdefault(name, []).append(value)
    members, non_members = changes
    assert_membership_hidden(members, non_members)
    # Retraining moves the models of members and non-members alike, and the scope one seed
    # short of 100 learns for some types and not for others, whatever the target.
    for name in ("quality.XGB.post_merge.roc_curve.data.auc", "list.change", "lookalike.reaches"):
        assert sum(1 for v in non_members[name] if v) >= 10, name

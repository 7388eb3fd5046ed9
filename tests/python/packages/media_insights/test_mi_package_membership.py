"""Does anything the SQLite media insights rooms publish tell whether one person is among the
publisher's users? The carrier-and-target attack of `mi_membership`: a carrier and 54 targets
of every kind the publisher holds, the carrier with its copy in one upload and the targets two an
upload beside the carrier's ids (an id counts in at most two of one upload's types;
`mi_membership.run_bounded`), run once per secret through the room's own scripts (compute v3, and the v0 archive's own nodes on the same runs; the overlap and insights
of rooms v0, v1 and v3 without embeddings), judged by the two checks of `membership`:
- no published field, nor the gap between the published overlap and the audience size the
  insights' shares imply, is "the same as the carrier's" or "off by exactly one from it" more
  often for members than for non-members (each secret on its own);
- the change of every quality figure between C and C+t is distributed alike for members and
  non-members (both secrets together).
Every noise draw of those runs is recorded: no draw may serve two different counts. An id counts
in at most two of one upload's types, so the rooms without embeddings read an upload in which
each target has a carrier of its own, a copy of C's users (`insights_carriers`), each target
judged against its own carrier. Two further checks need no statistics, as they hold exactly,
each on an upload of its own within that bound (`insights_carriers.exact_fixture`):
- the carrier's ids under a name that differs in case and white space only (its ids in
  another order, some twice) publish every field the carrier publishes: a draw is keyed by
  what it counts, never by how the request spells it;
- a second upload (under the first secret) in which only the other type changes (the carrier,
  and under the first member target's name C's ids plus an id of nobody, in place of the copy)
  leaves every field of the carrier as it was, in both rooms: a type's outputs depend on its
  own upload and the publisher's data alone.
Training used fixed seeds and scopes learned from exact counts: C plus a non-member trained the
very model of C, and C plus a member of the scope one seed short of 100 trained a model there,
adding the scope's users to the lists and the offers. The insights divided by the overlap's
noise drawn again on the matched users with an embedding (or a segment row): the gap to the
published overlap counted the matched users without one exactly. Every draw was keyed by the
type's name as well as its ids: the carrier under another name drew another overlap, model
and list."""
import os

import pytest

from insights_attack import implied_audience_sizes
from insights_carriers import carrier_fixture, exact_fixture
from membership import (assert_every_judgement, assert_membership_hidden, assert_no_equality_oracle,
                        assert_no_outlier_oracle, assert_no_pooled_equality_oracle, figure_changes, list_change)
from mi_membership import (CARRIER, COPIES, figures, fields, insights_fields, make_fixture, make_tied_fixture,
                           SCOPE_SIZES, overlap_sizes, run_bounded, run_insights, run_older, run_others, run_room)
from noise_draws import recorded_draws
from others_draws import assert_held_out_drawn_once

SECRETS = ["0a1b2c3d" + "0" * 56, "5e6f7a8b" * 8]
VERSIONS = ["v3", "v0"]
# Rooms without embeddings whose overlap and insights are run: v2 runs v1's scripts for both.
PLAIN_VERSIONS = ["v0", "v1", "v3"]
# Figures the runs draw: the overlap's and the insights', and with embeddings those of scoring,
# model quality and the offers.
PLAIN_FIGURES = {"overlap", "overlap.advertiser_size", "insights.total_publisher", "insights.addressable_audience_size",
                 "insights.count_users_overlap"}
DRAWN_FIGURES = PLAIN_FIGURES | {"lookalike.scope_seed", "lookalike.scope_users"}


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    """(the fixture, {room: {secret: what the room published}}, {room: the draws of its runs}).
    The v0 room's own nodes run on the v3 room's data: one room's draws. "others_v3" and
    "others_v0" are the rooms of the upload where only the other types change."""
    fixture = make_fixture()
    root = tmp_path_factory.mktemp("membership")
    draws = {}
    with recorded_draws() as draws["v3"]:
        runs = run_bounded(fixture, root, SECRETS)
    return fixture, runs, draws


@pytest.fixture(scope="module")
def exact(tmp_path_factory):
    """(the fixture, {room: {secret: what the room published}}, the draws of its runs) of the two
    uploads within the bound that the exact checks read (`insights_carriers.exact_fixture`): C
    and its copy, under each secret, and "others_v3" and "others_v0" of the upload where only
    the other type changes, on the same ingestion of the publisher's data."""
    fixture = exact_fixture()
    root = tmp_path_factory.mktemp("membership_exact")
    with recorded_draws() as draws:
        rooms = run_room(fixture, root, SECRETS)
        older = run_older(fixture, rooms, root)
        # Every field of the carrier must stay exactly as it was: one secret shows a dependence.
        others = run_others(fixture, {SECRETS[0]: rooms[SECRETS[0]]}, root / "others")
        older_others = run_older(fixture, others, root / "others", types=fixture.other_types)
    runs = {"v3": {s: r.published for s, r in rooms.items()}, "v0": {s: r.published for s, r in older.items()},
            "others_v3": {s: r.published for s, r in others.items()},
            "others_v0": {s: r.published for s, r in older_others.items()}}
    return fixture, runs, draws


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """(the fixture, {room: {secret: what the room published}}, {room: the draws of its runs}) of
    the rooms without embeddings, "plain_" and the version: one upload in which each target has
    a carrier of its own (`insights_carriers`), so no id is in more than two types."""
    fixture = carrier_fixture()
    root = tmp_path_factory.mktemp("membership_plain")
    runs, draws = {}, {}
    for version in PLAIN_VERSIONS:
        with recorded_draws() as draws["plain_" + version]:
            runs["plain_" + version] = run_insights(fixture, root / f"plain_{version}", SECRETS, version)
    return fixture, runs, draws


def _rooms_of(request, room: str):
    """The fixture of `room`'s runs: the rooms without embeddings have their own."""
    return request.getfixturevalue("plain" if room.startswith("plain_") else "published")


@pytest.mark.parametrize("version", VERSIONS)
def test_no_published_field_tells_a_member(published, version):
    fixture, runs = published[:2]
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
    fixture, runs = published[:2]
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


@pytest.mark.parametrize("room", ["v3"] + ["plain_" + v for v in PLAIN_VERSIONS])
def test_the_insights_divide_by_the_published_overlap(request, room):
    fixture, runs = _rooms_of(request, room)[:2]
    for secret, run in runs[room].items():
        implied, overlap = implied_audience_sizes(run.insights), overlap_sizes(run)
        pinned = {t: size for t, size in implied.items() if size is not None}
        # The rows pin the audience size of nearly every type: the check measures something.
        assert len(pinned) >= 0.8 * len(fixture.types), (room, secret, len(pinned))
        assert {t: overlap[t] for t in pinned} == pinned, (room, secret)
        if room.startswith("plain_"):
            # Each target's fields against its own carrier's.
            carrier_of = fixture.carrier_of
            assert_no_pooled_equality_oracle(
                [(insights_fields(run, carrier_of[t]), [insights_fields(run, t)], []) for t in fixture.members]
                + [(insights_fields(run, carrier_of[t]), [], [insights_fields(run, t)]) for t in fixture.non_members])


@pytest.mark.parametrize("room", ["v3"] + ["plain_" + v for v in PLAIN_VERSIONS])
def test_no_noise_draw_serves_two_counts(request, room):
    draws = _rooms_of(request, room)[2][room]
    if room != "v3":
        draws.assert_no_shared_draw(PLAIN_FIGURES)
        return
    # The v3 rooms' runs are those of the main upload and of the two exact ones: every figure
    # drawn in one of them, and no draw serving two counts in either.
    exact = request.getfixturevalue("exact")[2]
    for log in (draws, exact):
        log.assert_no_shared_draw()
    assert not DRAWN_FIGURES - draws.figures() - exact.figures(), sorted(DRAWN_FIGURES - draws.figures() - exact.figures())


def test_the_held_out_others_are_one_draw_for_every_type(published):
    """The room's many types hold out the same other users: their counts are drawn once per
    scope and publisher data under each secret, however many types are evaluated, and no type
    draws a count of its held-out others of its own (`others_draws`)."""
    assert_held_out_drawn_once(published[2]["v3"], groups=len(SCOPE_SIZES))


def _differing(expected: dict, got: dict):
    """The names of the fields two types published differently."""
    return sorted(name for name in set(expected) | set(got) if expected.get(name) != got.get(name))


@pytest.mark.parametrize("version", VERSIONS)
def test_a_type_publishes_what_its_ids_give_whatever_its_name(exact, version):
    for secret, run in exact[1][version].items():
        carrier = fields(run, CARRIER)
        assert carrier["list.size"] and carrier["overlap.overlap_size"], secret
        for copy in COPIES:
            differing = _differing(carrier, fields(run, copy))
            assert not differing, (secret, repr(copy), differing)


@pytest.mark.parametrize("version", VERSIONS)
def test_a_types_outputs_do_not_move_with_other_types(exact, version):
    fixture, runs = exact[:2]
    for secret, other in runs["others_" + version].items():
        # The second upload holds what it should: only the carrier and the swapped types.
        assert sorted(overlap_sizes(other)) == sorted(fixture.other_types), secret
        carrier = fields(runs[version][secret], CARRIER)
        assert carrier["list.size"] and carrier["quality.XGB.post_merge.roc_curve.data.auc"], secret
        differing = _differing(carrier, fields(other, CARRIER))
        assert not differing, (secret, differing)


# ---------------------------------------------------------------- a block of tied scores

# The features that split the tied block: a coin in a room with embeddings, a segment in a room
# without, whose models train on the segments.
TIED_SPLITS = ["coin", "segment"]


@pytest.fixture(scope="module", params=TIED_SPLITS)
def tied(request, tmp_path_factory):
    """(the tied-block fixture, {room: {secret: what it published}}): the v3 room of
    `tied_block`'s publisher and upload under each secret (one ingestion), and the v0 archive's
    own nodes on the same runs; the block split by a coin, or by a segment."""
    fixture = make_tied_fixture(request.param)
    root = tmp_path_factory.mktemp(f"tied_{request.param}")
    # Both secrets, their 20 targets of each kind judged together: a list that follows the
    # member's half moves far for the members of the half C's own model ranks last, about half
    # of them, and 20 of each kind leave that count too close to chance once corrected over
    # every figure.
    return fixture, _tied_runs(fixture, root, SECRETS)


# The secrets of the fresh targets that a figure unchanged for every id of nobody is checked on
# (`membership.assert_membership_hidden`): run only where a figure is so.
CONFIRM_SECRETS = ["9c8d7e6f" * 8, "31415926" * 8]


def _tied_runs(fixture, root, secrets, versions=VERSIONS) -> dict:
    """{room: {secret: what it published}} of `versions`: the v3 room under each secret, and the
    v0 archive's own nodes on the same runs."""
    return run_bounded(fixture, root, secrets, versions)


def _tied_changes(fixture, runs) -> tuple:
    """({figure: its changes from C to C plus each member}, the same for each id of nobody) over
    the runs of every secret."""
    changes = ({}, {})
    for run in runs.values():
        before = figures(run, fixture.carrier, fixture.reaches)
        for group, targets in zip(changes, (fixture.members, fixture.non_members)):
            for target in targets:
                moved = figure_changes(before, figures(run, target, fixture.reaches))
                moved["list.change"] = list_change(run.lists[fixture.carrier], run.lists[target])
                for name, value in moved.items():
                    group.setdefault(name, []).append(value)
    return changes


@pytest.mark.parametrize("version", VERSIONS)
def test_a_member_in_a_block_of_tied_scores_shows_in_no_published_figure(tied, version, tmp_path_factory):
    """80% of the publisher's users tie at the lowest score, split by a coin (or a segment) into
    two halves that only a member target's own training row tells apart (it lifts its half's
    score); the
    reaches past 20% and the list cut inside the block. Every
    published field (the points per reach and their thresholds, the curves, the report, the
    list) of C plus a member is judged against C plus an id of nobody: neither "the same as
    C's" nor "off by one" may tell them apart, nor the change of any figure, nor a change beyond
    every id of nobody's (a list that follows the member's half moves far for the members in
    the half C's own model ranks last, and for them alone)."""
    _judge_tied(*tied, version, tmp_path_factory)


def _judge_tied(fixture, runs, version, tmp_path_factory):
    """The tied block's judgement of `version`'s runs `runs` of `fixture`: every published
    field of C plus a member against C plus an id of nobody."""
    runs_judged = []
    for secret, run in runs[version].items():
        carrier = fields(run, fixture.carrier)
        # The attack measures what it should: the carrier's quality is shown, its offer has
        # points at the reaches inside the block, its list is handed out.
        (offer,) = [e for e in run.available["available_audiences"]["lookalike"]
                    if e["audience_type"] == fixture.carrier] if version == "v3" else [None]
        if offer is not None:
            points = {f["reach"]: f["quality"] for f in offer["filtered_audiences"]}
            assert all(points.get(reach) for reach in fixture.reaches), (secret, sorted(points))
        assert carrier["list.size"] and not carrier["list.error"], secret
        assert carrier["quality.XGB.post_merge.roc_curve.data.auc"], secret
        runs_judged.append((carrier, [fields(run, t) for t in fixture.members],
                            [fields(run, t) for t in fixture.non_members]))
    changes = _tied_changes(fixture, runs[version])

    def confirm(names):
        fresh = _tied_runs(fixture, tmp_path_factory.mktemp("tied_confirm"), CONFIRM_SECRETS, [version])[version]
        return _tied_changes(fixture, fresh)

    # The targets of both secrets are judged in one family, as the changes are.
    assert_every_judgement(lambda: assert_no_pooled_equality_oracle(runs_judged),
                           lambda: assert_membership_hidden(*changes, confirm=confirm),
                           lambda: assert_no_outlier_oracle(*changes))


# ---------------------------------------------------------------- planted seeds beside a member

# The planted threshold through the room: C also holds one fewer than the bound's support, the
# support, or one more, of the users of the members' half of the coin-split block
# (`tied_block(planted=...)`). Under an exact count of seeds, nine planted and a member made the
# member the tenth seed of its half's leaf, which kept its value: the half ranked first and the
# list at the reach inside the block took it, for every member and no id of nobody. Its three
# rooms, two secrets each, take about a minute each (three in all, more than the suite's
# default run should grow by): run with PVL_PLANTED_ROOMS=1.
PLANTED = [9, 10, 11]


@pytest.fixture(scope="module", params=PLANTED)
def planted(request, tmp_path_factory):
    """(the planted count, the fixture, {room: {secret: what it published}}) of the v3 room
    under each secret."""
    fixture = make_tied_fixture("coin", planted=request.param)
    return request.param, fixture, _tied_runs(fixture, tmp_path_factory.mktemp(f"planted_{request.param}"), SECRETS, ["v3"])


# The one-sided Fisher p under which members and ids of nobody are told apart.
TOLD_APART = 0.01


def _planted_first(fixture, run, audience_type) -> bool:
    """Whether the type's list holds more users of the planted half of the block (coin 0) than
    of the other half."""
    coins = {}
    for line in fixture.files["embeddings"].split():
        user, _, first, second = line.split(",")
        if first == "0":
            coins[user] = int(second)
    held = [coins[user] for user in run.lists[audience_type] if user in coins]
    return held.count(0) > held.count(1)


@pytest.mark.skipif(not os.environ.get("PVL_PLANTED_ROOMS"), reason="the planted rooms run with PVL_PLANTED_ROOMS=1")
def test_planted_seeds_beside_a_member_show_in_no_published_figure(planted, tmp_path_factory):
    """Every published field of C plus a member against C plus an id of nobody, as the tied
    block is judged, with k - 1, k and k + 1 of C's seeds planted in the member's half; and the
    lists that take more of the planted half than of the other, for members and ids of nobody
    of both secrets alike (one-sided Fisher p of at least TOLD_APART)."""
    from scipy.stats import fisher_exact

    count, fixture, runs = planted
    counts = [sum(_planted_first(fixture, run, t) for run in runs["v3"].values() for t in targets)
              for targets in (fixture.members, fixture.non_members)]
    judged = len(runs["v3"]) * len(fixture.members), len(runs["v3"]) * len(fixture.non_members)
    p = fisher_exact([[counts[0], judged[0] - counts[0]], [counts[1], judged[1] - counts[1]]],
                     alternative="greater")[1]
    print(f"planted {count}: lists taking the planted half, members {counts[0]}/{judged[0]}, "
          f"ids of nobody {counts[1]}/{judged[1]}, p {p:.2g}")
    assert p >= TOLD_APART, (counts, judged, p)
    _judge_tied(fixture, runs, "v3", tmp_path_factory)

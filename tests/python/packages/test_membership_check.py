"""The carrier-and-target check itself: it must fail on the leaks it exists to find and pass
where members and non-members change alike."""
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from membership import (assert_every_judgement, assert_membership_hidden, assert_no_equality_oracle,  # noqa: E402
                        assert_no_outlier_oracle, assert_no_pooled_equality_oracle, figure_changes, flatten)
from tied_block import tied_block  # noqa: E402


def _spread(seed, n, scale=0.02):
    return list(np.random.default_rng(seed).normal(0.0, scale, n))


@pytest.mark.parametrize("members, non_members, message", [
    # A figure that is a fixed function of the matched users: only members move it.
    (_spread(1, 20), [0.0] * 20, "unchanged for every non-member"),
    # A rounded figure that moves by one step for a quarter of members, never for non-members.
    ([0.01] * 5 + [0.0] * 15, [0.0] * 20, "unchanged for every non-member"),
    # Both move, but one extra seed shifts the members' figure well beyond retraining's spread.
    ([v + 0.05 for v in _spread(2, 20)], _spread(3, 20), "differ"),
    # Members spread much wider than non-members, centred alike.
    (_spread(4, 30, 0.2), _spread(5, 30, 0.01), "differ"),
    # Too few targets to judge.
    (_spread(6, 5), _spread(7, 5), "20 of each needed"),
])
def test_the_check_finds_what_tells_members_apart(members, non_members, message):
    with pytest.raises(AssertionError, match=message):
        assert_membership_hidden({"auc": members}, {"auc": non_members})


def test_the_check_passes_changes_drawn_alike():
    corrected = assert_membership_hidden({"auc": _spread(8, 25), "tpr": _spread(9, 25)},
                                         {"auc": _spread(10, 25), "tpr": _spread(11, 25)})
    assert set(corrected) == {"auc", "tpr"} and min(corrected.values()) > 0.05
    # A rounded size that moves now and then for either kind may move for one member alone.
    assert_membership_hidden({"size": [100.0] + [0.0] * 24}, {"size": [0.0] * 25})


def test_a_figure_fixed_for_every_id_of_nobody_is_checked_again_on_fresh_targets():
    """A one-sided flag stands only where fresh ids of nobody leave the figure fixed again: one
    that moves for some of them (it moves by their draws, as at one in ten) was fixed by chance;
    a fixed function of the matched users stays flagged. Nothing else is rerun."""
    # Among the figures of a room's run (ten here), whose two-sample tests are corrected for them.
    members = {"fpr": [0.02] * 7 + [0.0] * 33, **{f"auc{k}": _spread(12 + k, 40) for k in range(9)}}
    non_members = {"fpr": [0.0] * 40, **{f"auc{k}": _spread(30 + k, 40) for k in range(9)}}
    asked = []

    def fresh(moving):
        def confirm(names):
            asked.append(list(names))
            return {"fpr": [0.02] * 5 + [0.0] * 35}, {"fpr": [0.02] * moving + [0.0] * (40 - moving)}
        return confirm

    assert_membership_hidden(members, non_members, confirm=fresh(4))
    with pytest.raises(AssertionError, match="fpr: unchanged for every non-member but changed for 7 of 40 members, "
                                             r"and again unchanged for all 40 fresh non-members \(5 fresh"):
        assert_membership_hidden(members, non_members, confirm=fresh(0))
    assert asked == [["fpr"], ["fpr"]]
    # Too few fresh targets to check the flag: it is not dropped.
    with pytest.raises(AssertionError, match="3 fresh non-members measured"):
        assert_membership_hidden(members, non_members, confirm=lambda names: ({}, {"fpr": [0.02] * 3}))
    # A check with no one-sided figure runs nothing more.
    assert_membership_hidden({"auc": _spread(14, 25)}, {"auc": _spread(15, 25)}, confirm=fresh(0))
    assert len(asked) == 2


def test_changes_of_published_json():
    before = flatten({"post": {"auc": 0.71, "points": [{"tpr": 0.2}, {"tpr": 0.5}]}, "size": None, "ok": True})
    after = flatten({"post": {"auc": 0.74, "points": [{"tpr": 0.2}]}, "size": 150})
    changes = figure_changes(before, after)
    assert changes["post.auc"] == pytest.approx(0.03)
    assert changes["post.points.0.tpr"] == 0.0
    assert changes["post.points.1.tpr"] == float("inf") and changes["size"] == float("inf")
    assert "ok" not in changes


def _published(overlap, users, error=None):
    fields = {"overlap": overlap, "list": users}
    if error:
        fields = {"error": error}
    return fields


@pytest.mark.parametrize("members, non_members, message", [
    # An exact count: one more for every member, the same for every non-member.
    ([_published(101, ["a"]) for _ in range(8)], [_published(100, ["a"]) for _ in range(8)], "overlap: the same"),
    # A list that gains the target only where it matched.
    ([_published(100, ["a", "t"]) for _ in range(8)], [_published(100, ["a"]) for _ in range(8)], "list: the same"),
    # An error only for members.
    ([_published(None, None, "too small") for _ in range(8)], [_published(100, ["a"]) for _ in range(8)],
     "error: the same"),
    # A rounded figure that moves for a quarter of members and never for non-members.
    ([_published(100 + (i < 5), ["a"]) for i in range(20)], [_published(100, ["a"]) for _ in range(20)],
     "overlap: the carrier's for all 20 non-members but moved for 5 of 20 members"),
])
def test_the_field_check_finds_equality_oracles(members, non_members, message):
    with pytest.raises(AssertionError, match=message):
        assert_no_equality_oracle(_published(100, ["a"]), members, non_members)


@pytest.mark.parametrize("seed", range(12))
def test_the_field_check_passes_fresh_draws_and_population_figures(seed):
    # Hundreds of noisy figures drawn afresh for every target: chance associations between
    # a few of them and membership must not fail the check.
    rng = np.random.default_rng(seed)

    def draw():
        return {**{f"count{i}": int(round(100 + rng.laplace(0, 10))) for i in range(300)}, "population": 5000}

    counts = assert_no_equality_oracle(draw(), [draw() for _ in range(20)], [draw() for _ in range(20)])
    assert counts["population"] == (20, 20, 0, 0)


def test_the_outlier_check_finds_a_figure_that_moves_far_for_some_members():
    """Half of the members' lists follow the half of a tied block they are in (a change beyond
    every id of nobody's), the others change as ids of nobody do: the two-sample tests over many
    figures can miss it, this check may not; it passes changes drawn alike."""
    members = _spread(12, 20) + [0.5 + v for v in _spread(13, 20)]
    figures = {f"f{k}": _spread(20 + k, 40) for k in range(30)}
    with pytest.raises(AssertionError, match="list: beyond every id of nobody for 2[0-9] of 40 members"):
        assert_no_outlier_oracle({"list": members, **figures}, {"list": _spread(14, 40), **figures})
    counts = assert_no_outlier_oracle({"list": _spread(15, 20)}, {"list": _spread(16, 20)})
    assert counts["list"][1] == 2  # the smallest and the largest id of nobody, left out in turn


@pytest.mark.parametrize("seed", range(6))
def test_the_outlier_check_passes_changes_drawn_alike(seed):
    rng = np.random.default_rng(100 + seed)
    names = [f"f{k}" for k in range(40)]
    assert_no_outlier_oracle({n: list(rng.normal(0, 1, 20)) for n in names},
                             {n: list(rng.normal(0, 1, 20)) for n in names})


def test_the_pooled_field_check_judges_each_target_against_its_own_runs_carrier():
    """Two runs whose carriers differ: a member's count one more than its own run's carrier is
    found over both runs, and fields that differ between runs alone tell nothing."""
    runs = [(_published(100 + k, ["a"]), [_published(101 + k, ["a"]) for _ in range(5)],
             [_published(100 + k, ["a"]) for _ in range(5)]) for k in range(2)]
    with pytest.raises(AssertionError, match="overlap: the same as the carrier's for 0 of 10 members"):
        assert_no_pooled_equality_oracle(runs)
    alike = [(_published(100 + k, ["a", str(k)]), [_published(100 + k + j % 3, ["a"]) for j in range(5)],
              [_published(100 + k + j % 3, ["a"]) for j in range(5)]) for k in range(2)]
    assert assert_no_pooled_equality_oracle(alike)["list"] == (0, 0, 10, 10)


def test_every_judgement_is_run_and_every_failure_named():
    def fails(text):
        def judgement():
            raise AssertionError(text)
        return judgement

    with pytest.raises(AssertionError, match="first\nsecond"):
        assert_every_judgement(fails("first"), lambda: 1, fails("second"))
    assert assert_every_judgement(lambda: 1, lambda: 2) == [1, 2]


@pytest.mark.parametrize("split", [False, True, "coin", "segment", ("coin", "segment")])
def test_the_tied_block_is_split_by_the_features_asked_for(split):
    """The block's users (first value 0) differ by the second value where split by a coin, by
    the segment where split by a segment, and by nothing else; the users of first value 1 hold
    a coin as their second value in every variant. The whole block and the coin split draw the
    ids and targets of every variant alike."""
    block = tied_block(users=2000, ones=400, seeds=300, members=5, non_members=5, split=split)
    whole = tied_block(users=2000, ones=400, seeds=300, members=5, non_members=5)
    features = {"coin"} if split is True else set() if split is False else {split} if isinstance(split, str) \
        else set(split)
    inside = [(second, block.segment_of(user)) for user, first, second in block.embeddings if first == 0]
    seconds, segments = {s for s, _ in inside}, {g for _, g in inside}
    assert seconds == ({0, 1} if "coin" in features else {0})
    assert segments == ({0, 1} if "segment" in features else {0})
    assert {second for _, first, second in block.embeddings if first == 1} == {0, 1}
    assert (block.carrier, block.members, block.non_members) == (whole.carrier, whole.members, whole.non_members)
    with pytest.raises(ValueError):
        tied_block(users=100, ones=20, seeds=10, members=1, non_members=1, split="height")

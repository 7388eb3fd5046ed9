"""No exact comparison of something one seed moves decides a score or a model, in every lineage
that has the rule, each fed the fixtures of `support/exact_comparisons.py` through its own
builder, fit and bound (`support/lineage_trainers.py`), from its committed archive:

- the nearest-neighbour scorer: whether NEAR_PLANTED seeds a hair from a target and the target
  make a radius of enough seeds, and whether a row of values that exactly TEN_HOLDERS other
  users hold has enough others, are noisy counts: members and ids of nobody are flagged alike
  (one-sided Fisher p of at least TOLD_APART over the targets of each: QUICK_TARGETS of the
  fixture's, all TARGETS with PVL_EXACT_COMPARISONS=1);
- the scorer's share of the seeds among the users of one row of values (where both distances
  are 0) is of the same noisy counts: a member among a row's others does not lift the row above
  a row that every other user leaves tied with it;
- the scorer's orders are the model's, not each row's: the hundreds of rows of a near-tied half
  beside planted seeds, read together (the share of them above the other half's 95th
  percentile), flag members and ids of nobody alike at every jitter and planted count, through
  every lineage's builder and AB v7's cross-fitted scores;
- the lookalike computes' choice of model: validation areas that tie but for a member's row a
  hair aside choose alike for members and ids of nobody.

With the comparison made exact again (the k-th distances restored; the earlier candidate of the exact best
area), each fixture tells members apart, which is the fault guarded against."""
import os
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
import exact_comparisons as fixtures  # noqa: E402
import lineage_trainers  # noqa: E402
from lineage_archive import imported  # noqa: E402

# A secret of this suite alone, fresh to every other fixture of the bound.
SECRET = bytes.fromhex("e4ac" * 16)
TOLD_APART = 0.01
# The members and the ids of nobody of each neighbour fixture uploaded: QUICK_TARGETS of each,
# spread over the fixture's (built for all of them, its rows the same), every one of them with
# GATE=1. A restored exact comparison flags every member and no id of nobody, told apart at
# QUICK_TARGETS (p 8e-5 at 8 of 8 against 0 of 8).
GATE = "PVL_EXACT_COMPARISONS"
QUICK_TARGETS = 8


def _uploaded(targets):
    """The targets of a fixture (its members or its ids of nobody, a mapping or a list) uploaded
    in this run, in their order: QUICK_TARGETS spread over them, or all of them with GATE=1."""
    names = list(targets)
    if os.environ.get(GATE) or len(names) <= QUICK_TARGETS:
        return names
    return [names[at] for at in np.linspace(0, len(names) - 1, QUICK_TARGETS).astype(int).tolist()]
from neighbour_lineages import LINEAGES, lineage  # noqa: E402,F401


def _judge(name: str, members: int, nobody: int, exact: bool, n: int = fixtures.TARGETS) -> None:
    from scipy.stats import fisher_exact

    p = fisher_exact([[members, n - members], [nobody, n - nobody]], alternative="greater")[1]
    print(f"{name} {'exact' if exact else 'noisy'}: members {members}/{n}, ids of nobody {nobody}/{n}, p {p:.2g}")
    if exact:
        assert p < TOLD_APART, (name, members, nobody, p)
    else:
        assert p >= TOLD_APART, (name, members, nobody, p)


# Each neighbour fixture and its flag on the probe's score: a seed's lookalike (over one half)
# beside the planted seeds; any score above 0 at the row of ten others; the member's row ranked
# above its tied twin.
NEIGHBOUR_FIXTURES = {"near_tied": (fixtures.near_tied_neighbours, lambda scores, ranked: scores[0] > 0.5),
                      "ten_others": (fixtures.ten_others, lambda scores, ranked: scores[0] > 0.0),
                      "tied_shares": (fixtures.tied_shares, lambda scores, ranked: ranked[0] > ranked[1])}


@pytest.fixture(scope="module")
def neighbour_trials():
    return {name: make() for name, (make, _) in NEIGHBOUR_FIXTURES.items()}


def _flags(lineage, trials: fixtures.Trials, targets: dict, flag) -> int:
    name, modules = lineage
    privacy = modules["privacy"]
    weights = np.ones(len(trials.ids))
    flagged = 0
    for target in _uploaded(targets):
        probe = targets[target]
        request = privacy.upload_digest(trials.carrier + [target], SECRET).key()
        score = lineage_trainers.train(name, modules, trials.x, trials.labels(target), weights, trials.ids, SECRET,
                                       request, "KNN")(probe)
        scores = np.asarray(score, dtype=np.float64)
        flagged += int(flag(scores, privacy.ranking_scores(scores)))
    return flagged


@pytest.mark.parametrize("cut", ["noisy", "exact"])
@pytest.mark.parametrize("fixture", sorted(NEIGHBOUR_FIXTURES))
def test_the_neighbour_scorer_reads_no_exact_count_of_a_radius(lineage, neighbour_trials, fixture, cut, monkeypatch):
    """Nine seeds planted a hair from a target, a row of exactly ten other users holding the
    target, or a row of tied shares holding it among its others: members and ids of nobody
    score alike at the target's values."""
    if cut == "exact":
        fixtures.exact_neighbours(monkeypatch, lineage[1]["neighbour_regions"])
    trials, flag = neighbour_trials[fixture], NEIGHBOUR_FIXTURES[fixture][1]
    members = _flags(lineage, trials, trials.members, flag)
    nobody = _flags(lineage, trials, trials.non_members, flag)
    _judge(f"{lineage[0]} {fixture}", members, nobody, cut == "exact", len(_uploaded(trials.members)))


def _half_flags(halves: fixtures.Halves, targets, scores_of) -> int:
    """How many of `targets` flag the planted half (`Halves.flagged`), each upload of the carrier
    plus the target scored by `scores_of(labels, request)` (the scores of every row)."""
    trials = halves.trials
    flagged = 0
    for target in _uploaded(targets):
        flagged += int(halves.flagged(scores_of(trials.labels(target), trials.carrier + [target])))
    return flagged


def _judge_halves(name: str, halves: fixtures.Halves, scores_of, cut: str, neighbour_regions, monkeypatch) -> None:
    """Members and ids of nobody flag the planted half alike (`_judge`); with the `cut` exact
    (the scorer's counts made exact in the lineage's `seed_bound`), they are told apart."""
    if cut == "exact":
        fixtures.exact_neighbours(monkeypatch, neighbour_regions)
    members = _half_flags(halves, halves.trials.members, scores_of)
    nobody = _half_flags(halves, halves.trials.non_members, scores_of)
    _judge(name, members, nobody, cut == "exact", len(_uploaded(halves.trials.members)))


# The near-tied halves at each jitter and planted count, and the exact cut at nine planted (the
# rows' own draws, at every jitter, fail the noisy cases alike).
HALF_CASES = [(jitter, planted, "noisy") for jitter in fixtures.HALF_JITTERS for planted in fixtures.HALF_PLANTED]
HALF_CASES += [(fixtures.NEAR_JITTER, fixtures.NEAR_PLANTED, "exact")]


@pytest.fixture(scope="module")
def near_tied_halves():
    return {(jitter, planted): fixtures.near_tied_halves(jitter, planted)
            for jitter in fixtures.HALF_JITTERS for planted in fixtures.HALF_PLANTED}


@pytest.mark.parametrize("jitter,planted,cut", HALF_CASES)
def test_the_rows_of_a_near_tied_half_tip_no_more_than_one_draw_together(lineage, near_tied_halves, jitter, planted,
                                                                          cut, monkeypatch):
    """Hundreds of rows jittered about a spot beside planted seeds, scored together: the share of
    the planted half above the other half's 95th percentile flags members and ids of nobody
    alike, at every jitter and planted count. With the orders drawn per row of values, each row
    took its own decision on the count that the member's row settles, and the share told every
    member; with the counts exact, nine planted seeds and a member tell it at once."""
    name, modules = lineage
    halves = near_tied_halves[(jitter, planted)]
    trials = halves.trials
    privacy = modules["privacy"]
    scored = np.concatenate([halves.planted_half, halves.other_half])

    def scores_of(labels, upload):
        request = privacy.upload_digest(upload, SECRET).key()
        model = lineage_trainers.train(name, modules, trials.x, labels, np.ones(len(labels)), trials.ids, SECRET,
                                       request, "KNN")
        scores = np.zeros(len(labels))
        scores[scored] = np.asarray(model(trials.x[scored]), dtype=np.float64)
        return scores

    _judge_halves(f"{name} halves jitter {jitter} planted {planted}", halves, scores_of, cut, modules["neighbour_regions"],
                  monkeypatch)


@pytest.fixture(scope="module", params=lineage_trainers.AB_FORM)
def ab_v7(request, tmp_path_factory):
    """(the lineage, its modules): AB v7's, or those of a data lab that carries its package."""
    with imported(LINEAGES[request.param], ("score_users", "seed_bound", "privacy", "neighbour_regions"),
                  tmp_path_factory.mktemp("cross_fit")) as modules:
        yield request.param, modules


# The planted counts of the cross-fit, whose folds each learn from about four fifths of them:
# eleven and thirteen make a fold's count nine and ten.
CROSS_FIT_PLANTED = (11, 13)


@pytest.fixture(scope="module")
def cross_fit_halves():
    return {planted: fixtures.near_tied_halves(fixtures.NEAR_JITTER, planted) for planted in CROSS_FIT_PLANTED}


@pytest.mark.parametrize("planted,cut", [(11, "noisy"), (13, "noisy"), (11, "exact")])
def test_the_cross_fitted_scores_of_a_near_tied_half_tip_no_more_than_one_draw_together(ab_v7, cross_fit_halves,
                                                                                         planted, cut, monkeypatch,
                                                                                         tmp_path):
    """AB v7's out-of-fold scores (`_cross_fit`, which its lists and lookalike statistics read; the
    data labs' alike):
    every fold's nearest-neighbour model reads the upload's two orders, so the near-tied half's
    rows, scored by the folds together, flag members and ids of nobody alike. A fold learns from
    the other folds' planted seeds, so the flag's cut is that of their share."""
    import pandas as pd

    name, modules = ab_v7
    score_users, privacy = modules["score_users"], modules["privacy"]
    halves = cross_fit_halves[planted]
    halves = halves.read_at(round(planted * (score_users.FOLDS - 1) / score_users.FOLDS))
    table = pd.DataFrame({"user_id": halves.trials.ids})

    def scores_of(labels, upload):
        draws = privacy.TrainingDraws(SECRET, privacy.upload_digest(upload, SECRET).key())
        scores, _ = score_users._cross_fit(table, set(upload), score_users.ModelType.KNN, str(tmp_path),
                                           halves.trials.x, draws)
        return scores

    _judge_halves(f"{name} cross-fit halves planted {planted}", halves, scores_of, cut, modules["neighbour_regions"],
                  monkeypatch)


@pytest.fixture(scope="module")
def lookalike(tmp_path_factory):
    with imported(LINEAGES["lookalike"], ("models", "noisy_counts", "privacy", "neighbour_regions"),
                  tmp_path_factory.mktemp("choice")) as modules:
        yield modules


def _exact_choice(areas, labels, draws, names) -> int:
    """The choice as it was: the exact best area, the earlier candidate on a tie."""
    best = 0
    for at, area in enumerate(areas):
        if area is not None and (areas[best] is None or area > areas[best]):
            best = at
    return best


@pytest.mark.parametrize("cut", ["noisy", "exact"])
def test_the_model_choice_reads_no_exact_comparison_of_validation_areas(lookalike, cut, monkeypatch):
    """Two rows that every candidate ranks alike tie the validation areas; a member a hair aside
    among the validation users chooses no differently from an id of nobody (flag: a candidate
    other than the first). A candidate must rank the hair-aside row apart for its area to move:
    the neighbours scored by their exact k-th distances are that candidate here in both cuts
    (the kind's regions score the hair-aside row as its tied row), so the choice's own noise is
    what is judged."""
    import pandas as pd

    models, privacy = lookalike["models"], lookalike["privacy"]
    fixtures.exact_neighbours(monkeypatch, lookalike["neighbour_regions"])
    if cut == "exact":
        monkeypatch.setattr(models, "chosen", _exact_choice)
    tied = fixtures.tied_models()
    carrier = tied.training.loc[tied.training["label"] == 1, "user_id"].tolist()

    def flagged(target, row) -> int:
        validation = tied.validation if row is None else pd.concat([tied.validation, row], ignore_index=True)
        draws = lookalike["noisy_counts"].TrainingDraws(SECRET, privacy.upload_digest(carrier + [target], SECRET).key())
        chosen = models.choose_model(tied.training, "label", ["f0", "f1"], validation, draws=draws)
        return int(chosen.name != models.MODEL_NAMES[0])

    members = sum(flagged(target, row) for target, row in tied.members.items())
    nobody = sum(flagged(target, None) for target in tied.non_members)
    _judge("lookalike model choice", members, nobody, cut == "exact")

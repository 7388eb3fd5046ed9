"""No exact comparison of something one seed moves decides a score or a model, in every lineage
that has the rule, each fed the fixtures of `support/exact_comparisons.py` through its own
builder, fit and bound (`support/lineage_trainers.py`), from its committed archive:

- the nearest-neighbour scorer: whether NEAR_PLANTED seeds a hair from a target and the target
  make a radius of enough seeds, and whether a row of values that exactly TEN_HOLDERS other
  users hold has enough others, are noisy counts: members and ids of nobody are flagged alike
  (one-sided Fisher p of at least TOLD_APART over TARGETS of each);
- the scorer's share of the seeds among the users of one row of values (where both distances
  are 0) is of the same noisy counts: a member among a row's others does not lift the row above
  a row that every other user leaves tied with it;
- the lookalike computes' choice of model: validation areas that tie but for a member's row a
  hair aside choose alike for members and ids of nobody.

With the comparison made exact again (every draw 0; the earlier candidate of the exact best
area), each fixture tells members apart, which is the fault guarded against."""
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
# The archive of each lineage holding the nearest-neighbour scorer (Spark v4 and v5 share one
# builder in distinct archives; the lookalike computes v1 and v3 are one archive's bytes).
LINEAGES = {"sqlite_mi": "media_insights/kx_media_dcr_v3.tar.gz", "spark_v4": "media_insights/kx_media_dcr_v4.tar.gz",
            "spark_v5": "media_insights/kx_media_dcr_v5.tar.gz", "ab_v7": "ab_media/kx_media_dcr_v7.tar.gz",
            "lookalike": "lookalike_media/kx_media_dcr-compute-v3.tar.gz"}
NAMES = {"lookalike": ("models", "noisy_counts")}


@pytest.fixture(scope="module", params=sorted(LINEAGES))
def lineage(request, tmp_path_factory):
    names = NAMES.get(request.param, ("score_users",)) + ("seed_bound", "privacy")
    with imported(LINEAGES[request.param], names, tmp_path_factory.mktemp(request.param)) as modules:
        yield request.param, modules


def _judge(name: str, members: int, nobody: int, exact: bool) -> None:
    from scipy.stats import fisher_exact

    n = fixtures.TARGETS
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
    for target, probe in targets.items():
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
        monkeypatch.setattr(lineage[1]["seed_bound"], "neighbour_noise", lambda keys, key: np.zeros(len(keys)))
    trials, flag = neighbour_trials[fixture], NEIGHBOUR_FIXTURES[fixture][1]
    members = _flags(lineage, trials, trials.members, flag)
    nobody = _flags(lineage, trials, trials.non_members, flag)
    _judge(f"{lineage[0]} {fixture}", members, nobody, cut == "exact")


@pytest.fixture(scope="module")
def lookalike(tmp_path_factory):
    with imported(LINEAGES["lookalike"], ("models", "noisy_counts", "privacy"),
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
    other than the first)."""
    import pandas as pd

    models, privacy = lookalike["models"], lookalike["privacy"]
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

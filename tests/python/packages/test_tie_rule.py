"""The one rule by which every lineage ranks users: by score, users of equal score in a keyed
order drawn for the request (`privacy.tie_order`, `privacy.ranked_order`); points per reach by
rank with the rounded band-mean threshold (`quality_figures.reach_points`); published curves of
a fixed shape (`privacy.roc_points`, `privacy.published_roc_curve`). The shared modules are
imported from their source, as every lineage's archive carries them."""
import importlib
import math
import re
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[3]
SHARED = REPO / "assets" / "packages" / "kx_media_dcr" / "media_insights" / "base" / "kx_media_dcr"
STAND_INS = REPO / "tests" / "stand_ins" / "python"
# error.py imports safe_text; privacy.py re-exports the modules of its concerns (those it imports),
# which import the registry of figures.
PRIVACY_MODULES = tuple(f"{name}.py" for name in re.findall(r"^from \.(\w+) import", (SHARED / "privacy.py").read_text(),
                                                             re.M))
MODULES = ("error.py", "privacy.py", "published_figures.py", "quality_figures.py", "safe_text.py") + PRIVACY_MODULES
SECRETS = (bytes.fromhex("0badc0de" * 8), bytes.fromhex("5eed" * 16))


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """The shared modules as a package of their own (nothing else of the lineage imported)."""
    root = tmp_path_factory.mktemp("shared")
    (root / "tie_rule_shared").mkdir()
    (root / "tie_rule_shared" / "__init__.py").write_text("")
    for name in MODULES:
        shutil.copyfile(SHARED / name, root / "tie_rule_shared" / name)
    added = [p for p in (str(root), str(STAND_INS)) if p not in sys.path]
    sys.path[:0] = added
    try:
        yield (importlib.import_module("tie_rule_shared.privacy"),
               importlib.import_module("tie_rule_shared.quality_figures"))
    finally:
        for path in added:
            sys.path.remove(path)
        for name in [m for m in sys.modules if m.split(".")[0] == "tie_rule_shared"]:
            del sys.modules[name]


def tied_block(users=400, tied=300, seeds_in_block=100, seeds_above=60, seed=0):
    """Scores of `users` users, ids "u0000"..., where `tied` of them tie at the lowest score
    (`seeds_in_block` of those are seed users) and the others score apart above it
    (`seeds_above` of them seed users), more than two rank steps apart in log-odds, in a shuffled
    row order."""
    rng = np.random.default_rng(seed)
    above = users - tied
    scores = np.concatenate([1 / (1 + np.exp(-0.1 * np.arange(above, 0, -1))), np.full(tied, 0.01)])
    labels = np.concatenate([np.arange(above) < seeds_above, np.arange(tied) < seeds_in_block]).astype(int)
    ids = np.array([f"u{i:04d}" for i in range(users)], dtype=object)
    rows = rng.permutation(users)
    return scores[rows], labels[rows], ids[rows]


def test_the_tie_order_is_keyed_by_the_secret_the_request_and_the_parts_and_follows_each_id(shared):
    privacy, _ = shared
    ids = np.array([f"u{i:04d}" for i in range(500)], dtype=object)
    base = privacy.tie_order(ids, SECRETS[0], b"upload-1", "audience")
    assert base.dtype == np.uint64 and len(set(base.tolist())) == len(ids)
    assert np.array_equal(base, privacy.tie_order(ids, SECRETS[0], b"upload-1", "audience"))
    for other in [(SECRETS[1], b"upload-1", "audience"), (SECRETS[0], b"upload-2", "audience"),
                  (SECRETS[0], b"upload-1", "evaluation"), (SECRETS[0], b"upload-1", "audience", "web")]:
        keys = privacy.tie_order(ids, *other)
        # Another draw orders the users afresh: far from the same ranking.
        assert abs(np.corrcoef(np.argsort(base), np.argsort(keys))[0, 1]) < 0.2, other
    # The key of a user follows their id alone, whatever the other users or the row order.
    rows = np.random.default_rng(1).permutation(len(ids))
    assert np.array_equal(privacy.tie_order(ids[rows], SECRETS[0], b"upload-1", "audience"), base[rows])
    assert np.array_equal(privacy.tie_order(ids[:7], SECRETS[0], b"upload-1", "audience"), base[:7])
    # A bound secret (the publisher's data) draws another order than the task's secret alone.
    bound = privacy.bind_data(SECRETS[0], privacy.PublisherData(training=privacy.DataDigest(5, 9)))
    assert not np.array_equal(privacy.tie_order(ids, bound, b"upload-1", "audience"), base)
    assert len(privacy.tie_order(ids[:0], SECRETS[0], b"upload-1")) == 0


def test_the_ranking_orders_a_tied_block_by_the_drawn_keys_never_by_row_or_id(shared):
    privacy, _ = shared
    scores, labels, ids = tied_block()
    orders = {}
    for secret in SECRETS:
        for key in (b"upload-1", b"upload-2"):
            ties = privacy.tie_order(ids, secret, key, "evaluation")
            order = privacy.ranked_order(scores, ties)
            assert np.array_equal(order, privacy.rank_users(scores, ids, secret, key, "evaluation"))
            ranked = scores[order]
            assert np.all(ranked[:-1] >= ranked[1:])
            block = order[ranked == 0.01]
            assert np.all(np.diff(ties[block].astype(np.float64)) >= 0)
            orders[secret, key] = tuple(ids[block])
    block_rows = tuple(ids[scores == 0.01])
    # Neither the rows' order nor the ids' order, and another draw for every secret and upload.
    assert all(order not in (block_rows, tuple(sorted(block_rows))) for order in orders.values())
    assert len(set(orders.values())) == len(orders)
    # A score that is not a number ranks last; every user needs a key.
    assert privacy.ranked_order(np.array([0.2, np.nan, 0.7]), np.zeros(3, dtype=np.uint64)).tolist() == [2, 0, 1]
    with pytest.raises(ValueError):
        privacy.ranked_order(scores, np.zeros(3))


@pytest.mark.parametrize("reach", [45, 50, 62.5, 80])
def test_points_per_reach_take_exactly_the_ranked_share_with_drawn_ties(shared, reach):
    """Reaches that cut inside the tied block (which starts after 25% of the users) select
    exactly ceil(r n / 100) users, the block's users taken in the drawn order: the rates are
    those of that many users, never of the whole block, and the threshold is the rounded mean
    of the scores about the cut."""
    privacy, quality = shared
    scores, labels, ids = tied_block()
    n, positives = len(scores), int(labels.sum())
    seen = set()
    for secret in SECRETS:
        ties = privacy.tie_order(ids, secret, b"upload", "evaluation")
        (point,) = quality.reach_points(scores, labels, [reach], ties=ties)
        top = math.ceil(reach * n / 100)
        chosen = privacy.ranked_order(scores, ties)[:top]
        assert point == {"roc_curve": {"tpr": round(labels[chosen].sum() / positives, 2),
                                       "fpr": round((top - labels[chosen].sum()) / (n - positives), 2),
                                       "score": quality.cut_score(np.sort(scores)[::-1], top)}}
        seen.add(point["roc_curve"]["tpr"])
        if top >= 200:
            # The band of 200 users about the cut holds tied users only: their score, rounded.
            assert point["roc_curve"]["score"] == 0.01
    # Which of the block's seed users a cut inside it takes is drawn: the tpr moves with the key.
    assert len(seen) == 2
    # The tie-inclusive rule is gone: no keyword but the drawn keys.
    with pytest.raises(TypeError):
        quality.reach_points(scores, labels, [reach])


def test_the_threshold_is_the_rounded_band_mean_about_the_cut(shared):
    """A member's row that lifts a tied block across a gap moves the threshold of a cut beside
    it by at most half a step, as a rate: the band of round(2 / step) users about the cut."""
    privacy, quality = shared
    ranked = np.concatenate([np.full(100, 0.9), np.full(300, 0.0025)])
    lifted = ranked.copy()
    lifted[100:] = 0.004
    ties = np.arange(400, dtype=np.uint64)
    for step in (None, 0.02, 0.05):
        for top in (90, 101, 150, 399):
            before = quality.cut_score(ranked, top, step)
            after = quality.cut_score(lifted, top, step)
            assert before == after, (step, top)
    # Where the users score apart the threshold is the band's mean rounded, never the last score.
    spread = np.linspace(1.0, 0.0, 400)
    (point,) = quality.reach_points(spread, (np.arange(400) % 3 == 0).astype(int), [30], ties=ties)
    assert point["roc_curve"]["score"] == round(float(spread[120 - 100:120 + 100].mean()), 2)


@pytest.mark.parametrize("distinct", [1, 2, 7, 150, 400])
def test_a_published_curve_has_the_fixed_grid_whatever_the_distinct_scores(shared, distinct):
    privacy, _ = shared
    rng = np.random.default_rng(distinct)
    labels = (rng.random(400) < 0.4).astype(int)
    labels[:2] = [0, 1]
    scores = np.round(rng.integers(0, distinct, 400) + labels * rng.random(400) * (distinct > 1), 0) / distinct
    ids = np.array([f"u{i:04d}" for i in range(400)], dtype=object)
    ties = privacy.tie_order(ids, SECRETS[0], b"upload", "evaluation")
    for step in (None, 0.05):
        curve = privacy.published_roc_curve(scores, labels, ties, step, with_reach=True)
        assert set(curve) == {"fpr", "tpr", "reach"}
        assert len(curve["fpr"]) == len(curve["tpr"]) == len(privacy.CURVE_REACHES) == 101
        assert curve["reach"] == [float(r) for r in range(101)]
        assert (curve["fpr"][0], curve["tpr"][0], curve["fpr"][-1], curve["tpr"][-1]) == (0.0, 0.0, 1.0, 1.0)
        # Each point is the ranked share of the grid, by rank with the drawn ties, its rates rounded.
        order = privacy.ranked_order(scores, ties)
        for reach, fpr, tpr in zip(privacy.CURVE_REACHES, curve["fpr"], curve["tpr"]):
            top = -(-reach * 400 // 100)
            hits = labels[order[:top]].sum()
            assert tpr == privacy.published_rate(hits / labels.sum(), step)
            assert fpr == privacy.published_rate((top - hits) / (400 - labels.sum()), step)
    assert privacy.published_roc_curve(scores, np.zeros(400), ties, with_reach=True) == {"fpr": [], "tpr": [],
                                                                                          "reach": []}


def test_a_curve_keeps_every_point_of_its_grid(shared):
    """A curve the features separate is published at every point of its grid, repeated and
    collinear points included: cutting it to its corners gave it as many points as the scores."""
    privacy, _ = shared
    labels = np.array([1] * 200 + [0] * 200)
    scores = np.where(labels == 1, 0.9, 0.1)
    curve = privacy.published_roc_curve(scores, labels, np.arange(400, dtype=np.uint64))
    assert len(curve["fpr"]) == 101 and curve["tpr"][50:] == [1.0] * 51 and curve["fpr"][:51] == [0.0] * 51
    assert privacy.published_curve([0.0, 0.5, 0.5, 1.0], [0.0, 0.5, 0.5, 1.0], 0.05, reach=[0, 1, 2, 3]) == \
        {"fpr": [0.0, 0.5, 0.5, 1.0], "tpr": [0.0, 0.5, 0.5, 1.0], "reach": [0, 1, 2, 3]}


def _reference_step(score: float, privacy) -> float:
    """The step of a score in 40-digit decimals, apart from the module's tables: the log-odds of
    the float64 odds the score has, over RANK_STEP, rounded half up."""
    import decimal
    from fractions import Fraction

    context = decimal.Context(prec=40)
    odds = float(np.float64(score) / (1.0 - np.float64(score)))
    exact = Fraction(odds)
    log_odds = context.divide(decimal.Decimal(exact.numerator), decimal.Decimal(exact.denominator)).ln(context)
    steps = log_odds / (decimal.Decimal(2).ln(context) / privacy.RANK_STEPS_PER_DOUBLING)
    return float(min(max(math.floor(steps + decimal.Decimal("0.5")), privacy.RANK_LOWEST), privacy.RANK_HIGHEST))


def test_the_rank_step_is_one_in_log_odds_and_keeps_an_unbalanced_trainings_scores_apart(shared):
    """Scores rank by their log-odds in whole steps of ln 2 / 16: near a seed share of 1e-4 a
    score 5% higher ranks higher, where a step of 0.001 in score tied every score below 5e-4;
    near 0.5 a step is 0.011 in score. The step of every score agrees with a decimal reference,
    and no higher score ranks lower."""
    privacy, _ = shared
    assert math.isclose(privacy.RANK_STEP, math.log(2) / 16)
    low = privacy.ranking_scores([1e-4, 1.05e-4, 1.1e-4, 2e-4, 4e-4])
    assert np.all(np.diff(low) > 0), low
    assert privacy.ranking_scores([0.5, 0.5 + 0.0108 / 2 - 1e-4])[1] == 0
    assert privacy.ranking_scores([0.5 + 0.0108 / 2 + 1e-4])[0] == 1
    rng = np.random.default_rng(3)
    scores = np.concatenate([rng.random(300), 10.0 ** rng.uniform(-12, 0, 300), 1 - 10.0 ** rng.uniform(-12, -1, 100)])
    steps = privacy.ranking_scores(scores)
    assert steps.tolist() == [_reference_step(s, privacy) for s in scores]
    order = np.argsort(scores, kind="stable")
    assert np.all(np.diff(steps[order]) >= 0)


def test_a_score_at_a_steps_edge_ranks_on_the_higher_step_on_every_machine(shared):
    """The step is found without a logarithm (one division, the odds' binary exponent, a table):
    about each edge of RANK_EDGES in five doublings, a score whose odds reach the edge ranks on
    the higher step and one whose odds fall short on the lower; scores whose odds are exactly
    an edge are among them."""
    privacy, _ = shared
    exact = 0
    for doublings in (-20, -10, -1, 0, 5):
        for edge, value in enumerate(privacy.RANK_EDGES):
            target = math.ldexp(float(value), doublings)
            near = [target / (1 + target)]
            for _ in range(32):
                near = [np.nextafter(near[0], 0.0)] + near + [np.nextafter(near[-1], 1.0)]
            near = np.array(near)
            odds = near / (1.0 - near)
            higher = doublings * privacy.RANK_STEPS_PER_DOUBLING + edge + 1
            assert np.array_equal(privacy.ranking_scores(near), np.where(odds >= target, higher, higher - 1)), \
                (doublings, edge)
            assert (odds < target).any() and (odds > target).any()
            exact += int((odds == target).any())
    assert exact >= 10


def test_scores_of_0_1_and_not_a_number_and_the_scores_a_list_shows(shared):
    """0 (or below) and 1 (or above) are steps of their own below and above every other score,
    what is not a number ranks last; each step maps back to a score of its own
    (`published_scores`), which ranks on that step again."""
    privacy, _ = shared
    scores = np.array([np.nan, 0.0, 1e-305, 0.5, 1.0, 1.2, -1.0, 1 - 1e-14])
    steps = privacy.ranking_scores(scores)
    assert np.isnan(steps[0]) and steps[1] == steps[6] == -np.inf and steps[4] == steps[5] == np.inf
    assert steps[2] == privacy.RANK_LOWEST and steps[7] == privacy.RANK_HIGHEST
    order = privacy.ranked_order(scores, np.arange(8, dtype=np.uint64))
    assert order.tolist() == [4, 5, 7, 3, 2, 1, 6, 0]
    every = np.arange(privacy.RANK_LOWEST, privacy.RANK_HIGHEST + 1)
    shown = privacy.step_scores(every)
    assert np.all(np.diff(shown) > 0) and np.array_equal(privacy.ranking_scores(shown), every)
    published = privacy.published_scores(scores)
    assert np.array_equal(published[[1, 4, 5, 6]], [0.0, 1.0, 1.0, 0.0]) and np.isnan(published[0])
    assert np.array_equal(privacy.published_scores(published), published, equal_nan=True)
    assert privacy.published_scores([0.5])[0] == 0.5
    # Places made from steps rank as they are.
    assert privacy.ranked_order(np.array([-3.0, -1.0, -2.0]), np.zeros(3, dtype=np.uint64), stepped=True).tolist() == \
        [1, 2, 0]

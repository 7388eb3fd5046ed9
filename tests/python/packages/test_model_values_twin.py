"""A twin of a target's surroundings read through the boosted trees' and the logistic model's
values, in every lineage that trains them, each lineage's model code imported from its committed
archive and trained through its own builder, fit and bound (`support/lineage_trainers.py`), on
the fixtures of `support/model_twins.py`.

The bounds draw a model's values (`model_noise`) where `model_noise.VALUES_DRAWN`, which no room
sets yet; the suites set it (`_drawn`), and read the exact values, as the rooms learn them now,
beside. By default each lineage checks, on one upload, that the values it scores from then carry
their draws: the same upload scores alike, another upload's draws differ, and the scores are not
those of the exact values; and that a model takes the draws the registry enters. With
PVL_MODEL_TWINS=1, 100 uploads a kind (a member's and an id of nobody's) per lineage and model:
the twin's and the calibrated twin's decisions of "member" at rates within e^MODEL_EPSILON
either way (a likelihood-ratio test at p >= 0.01) and no decision right with certainty; and,
measured beside them, the same decisions from the exact values (printed)."""
import contextlib
import os
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
import lineage_trainers  # noqa: E402
import model_twins  # noqa: E402
from lineage_archive import imported  # noqa: E402

SECRET = bytes.fromhex("7a3c" * 16)
GATE = "PVL_MODEL_TWINS"
UPLOADS = 100
# Each lineage: its archive, the trainer's name (`lineage_trainers.train`) and the kinds it trains.
LINEAGES = {
    "sqlite_mi_v3": ("media_insights/kx_media_dcr_v3.tar.gz", "sqlite_mi", ("XGB", "LOGIT")),
    "spark_v4": ("media_insights/kx_media_dcr_v4.tar.gz", "spark_v4", ("XGB", "LOGIT")),
    "spark_v5": ("media_insights/kx_media_dcr_v5.tar.gz", "spark_v5", ("XGB", "LOGIT")),
    "ab_v7": ("ab_media/kx_media_dcr_v7.tar.gz", "ab_v7", ("XGB", "LOGIT")),
    "dl_v15": ("data_lab/kx_media_dcr_v15.tar.gz", "dl_v15", ("XGB", "LOGIT")),
    "lookalike_compute_v3": ("lookalike_media/kx_media_dcr-compute-v3.tar.gz", "lookalike", ("XGB", "LOGIT")),
    "lookalike_0.3.0": ("lookalike_media/kx_media_dcr-0.3.0.tar.gz", "lookalike_030", ("XGB",)),
}
MODULES = {"lookalike": ("models",), "lookalike_030": ("score_users", "noisy_counts")}


@pytest.fixture(scope="module", params=sorted(LINEAGES))
def lineage(request, tmp_path_factory):
    """(trainer's name, kinds, the package's modules by name) of one lineage."""
    archive, name, kinds = LINEAGES[request.param]
    names = MODULES.get(name, ("score_users",)) + ("seed_bound", "privacy", "model_noise")
    with imported(archive, names, tmp_path_factory.mktemp(request.param)) as modules:
        yield name, kinds, modules


@contextlib.contextmanager
def _drawn(modules, on: bool = True):
    """The lineage's models learned with their values drawn (`model_noise.VALUES_DRAWN`: every
    bound the lineage calls draws them from its audience's noise, every builder learns the
    shape they need), or exact where not `on`, for as long as the block runs."""
    model_noise = modules["model_noise"]
    drawn = model_noise.VALUES_DRAWN
    model_noise.VALUES_DRAWN = on
    try:
        yield
    finally:
        model_noise.VALUES_DRAWN = drawn


def _scores(lineage, kind: str, upload: model_twins.Upload, request: bytes, values: bool = True) -> dict:
    name, _, modules = lineage
    spots = sorted(upload.probes)
    with _drawn(modules, values):
        score = lineage_trainers.train(name, modules, upload.x, upload.y, upload.weights, upload.ids, SECRET,
                                       request, kind)
        scores = np.asarray(score(np.vstack([upload.probes[spot] for spot in spots])), dtype=np.float64)
    return dict(zip(spots, scores.tolist()))


def _needs(lineage, kind: str) -> None:
    if kind not in lineage[1]:
        pytest.skip(f"no {kind} model in this lineage")


@pytest.mark.parametrize("kind", ["XGB", "LOGIT"])
def test_the_values_a_model_scores_from_carry_their_keyed_draws(lineage, kind):
    """On the twin's member upload: the model learned with its values' noise scores the spots
    alike when the same upload learns again (each value drawn once, keyed by the upload and the
    users it holds), apart from the scores of the exact values, and apart again under another
    upload's key."""
    _needs(lineage, kind)
    upload = model_twins.twin_rows(True, seed=3)
    first = _scores(lineage, kind, upload, b"twin upload")
    assert _scores(lineage, kind, upload, b"twin upload") == first
    exact = _scores(lineage, kind, upload, b"twin upload", values=False)
    other = _scores(lineage, kind, upload, b"another upload")
    assert any(first[spot] != exact[spot] for spot in first), (first, exact)
    assert any(first[spot] != other[spot] for spot in first), (first, other)


def test_the_values_draw_under_their_registered_figure(lineage):
    """The values' draws name the registered figure of every room kind, entered at the draws one
    seed meets in a boosted model, and a model given no secret fails closed."""
    _, _, modules = lineage
    model_noise, privacy = modules["model_noise"], modules["privacy"]
    registry = sys.modules[privacy.__name__.rsplit(".", 1)[0] + ".published_figures"]
    entries = [entry for entry in registry.FIGURES if entry.name == model_noise.MODEL_FIGURE]
    assert len(entries) == 1 and set(entries[0].rooms) == set(registry.ROOMS)
    assert entries[0].entered == model_noise.BOOSTED_DRAWS == 2 * model_noise.BOOSTED_TREES + 1
    noise = model_noise.ModelNoise(SECRET, b"registered")
    draws = noise.laplace(model_noise.LEAF_GRADIENT_PART, 0, np.arange(4000, dtype=np.uint64), np.full(4000, 5))
    assert noise.taken == {model_noise.LEAF_GRADIENT_PART: 4000}
    assert abs(np.mean(np.abs(draws)) - 1.0) < 0.06 and abs(np.mean(draws > 0) - 0.5) < 0.03
    with pytest.raises(Exception, match="secret"):
        model_noise.ModelNoise(None, b"registered")


@pytest.mark.parametrize("kind", ["XGB", "LOGIT"])
def test_a_model_takes_the_draws_the_registry_enters(lineage, kind, monkeypatch):
    """A model the lineage learns through its own builder and bound takes its values' draws from
    one noise of its audience: a boosted model draws a leaf's gradient and hessian sums in each
    of its BOOSTED_TREES trees and one start, so a seed's rows, one leaf a tree, meet the
    registry's entered count; the logistic model draws its one vector."""
    _needs(lineage, kind)
    name, _, modules = lineage
    model_noise = modules["model_noise"]
    monkeypatch.setattr(model_noise, "VALUES_DRAWN", True)
    made = []
    of = model_noise.ModelNoise.of.__func__
    monkeypatch.setattr(model_noise.ModelNoise, "of", classmethod(lambda cls, support: made.append(
        of(cls, support)) or made[-1]))
    _scores(lineage, kind, model_twins.twin_rows(True, seed=5), b"counted upload")
    assert len(made) == 1, len(made)
    taken, positions = made[0].taken, made[0].positions
    if kind == "LOGIT":
        assert taken == {model_noise.LINEAR_PART: 1}
        return
    gradient, hessian = model_noise.LEAF_GRADIENT_PART, model_noise.LEAF_HESSIAN_PART
    assert set(taken) == {gradient, hessian, model_noise.START_PART} and taken[model_noise.START_PART] == 1
    assert taken[gradient] == taken[hessian] >= model_noise.BOOSTED_TREES
    assert positions[gradient] == positions[hessian] == set(range(model_noise.BOOSTED_TREES))
    assert 2 * len(positions[gradient]) + taken[model_noise.START_PART] == model_noise.BOOSTED_DRAWS


def test_the_values_draw_their_noise_at_the_stated_scales(lineage):
    """Over 4,000 leaves of one tree (four rows each), each leaf's noisy gradient and hessian sums
    stand from the exact sums by Laplace draws of scales T / (GRADIENT_SHARE e) and T HESSIAN_MOST
    / (HESSIAN_SHARE e) (their mean size within 5% of the scale, their median about 0); and the
    logistic model's noise vector, over 60 uploads, has the mean length of a gamma draw of the
    coefficients' count times 2 C R / e."""
    _, _, modules = lineage
    model_noise = modules["model_noise"]
    rng = np.random.default_rng(4)
    rows, leaves = 16_000, 4_000
    at = np.repeat(np.arange(leaves), 4)
    labels = rng.integers(0, 2, rows).astype(float)
    weights = rng.uniform(0.2, 1.0, rows)
    margins = rng.normal(0.0, 1.0, rows)
    noise = model_noise.ModelNoise(SECRET, b"scales")
    learned = model_noise.BoostedValues(noise, labels, weights, margins, 10, 0.3, 1.0, 0)
    p = 1.0 / (1.0 + np.exp(-margins))
    kept = np.arange(leaves)
    gradients, hessians = learned.noisy_sums(3, at, leaves, kept, np.arange(leaves, dtype=np.uint64) * 7919,
                                             np.full(leaves, 4))
    exact = (np.bincount(at, weights=weights * (p - labels)), np.bincount(at, weights=weights * p * (1 - p)))
    for drawn, sums, most, share in ((gradients, exact[0], model_noise.GRADIENT_MOST, model_noise.GRADIENT_SHARE),
                                     (hessians, exact[1], model_noise.HESSIAN_MOST, model_noise.HESSIAN_SHARE)):
        scale = 10 * most / (share * model_noise.MODEL_EPSILON)
        moved = drawn - sums
        assert abs(np.mean(np.abs(moved)) / scale - 1.0) < 0.05, (np.mean(np.abs(moved)), scale)
        assert abs(np.median(moved)) < 0.1 * scale
    from sklearn.linear_model import LogisticRegression

    x = rng.normal(size=(300, 3))
    y = (x[:, 0] + rng.normal(size=300) > 0).astype(int)
    ids = np.array([f"u{i}" for i in range(300)], dtype=object)
    norm = model_noise.ROW_NORM_MOST * np.sqrt(4.0)
    bare = LogisticRegression(C=model_noise.LINEAR_REGULARISATION, fit_intercept=False)
    bare.fit(model_noise.clipped_rows(x, norm), y, sample_weight=model_noise.user_weights(ids, None))
    lengths = []
    for upload in range(60):
        estimator = LogisticRegression()
        model_noise.perturbed_linear(estimator, x, y, None, ids, model_noise.ModelNoise(SECRET, b"linear %d" % upload),
                                     (upload, 300))
        drawn = np.r_[estimator.coef_[0], estimator.intercept_]
        lengths.append(float(np.linalg.norm(drawn - bare.coef_[0])))
    expected = 4 * model_noise.linear_scale(model_noise.LINEAR_REGULARISATION, norm)
    assert abs(np.mean(lengths) / expected - 1.0) < 0.2, (np.mean(lengths), expected)


def _rates(lineage, kind: str, values: bool):
    """{decision: (member uploads deciding "member", uploads of nobody deciding it)} over UPLOADS
    uploads a kind, each of a request key of its own."""
    hits = {"twin": [0, 0], "calibrated": [0, 0]}
    for at in range(UPLOADS):
        for side, member in enumerate((True, False)):
            scores = _scores(lineage, kind, model_twins.twin_rows(member, seed=at),
                             b"twin %d %s" % (at, b"member" if member else b"nobody"), values)
            hits["twin"][side] += model_twins.twin_decision(scores)
            hits["calibrated"][side] += model_twins.calibrated_decision(scores)
    return hits


@pytest.mark.skipif(not os.environ.get(GATE), reason=f"the twins' statistical run is gated by {GATE}=1")
@pytest.mark.parametrize("kind", ["XGB", "LOGIT"])
def test_a_twin_tells_a_member_no_better_than_the_models_bound(lineage, kind):
    _needs(lineage, kind)
    bound = lineage[2]["model_noise"].MODEL_EPSILON
    exact = _rates(lineage, kind, values=False)
    noisy = _rates(lineage, kind, values=True)
    print(f"\n{lineage[0]} {kind}: exact values {exact}, noisy values {noisy} (member, nobody) of {UPLOADS}")
    for decision, (members, nobodies) in noisy.items():
        assert model_twins.judge(members, nobodies, UPLOADS, bound) >= 0.01, (decision, members, nobodies)
        assert not model_twins.certain(members, nobodies, UPLOADS), (decision, members, nobodies)


def _leaf_sums(x, y, w, ids, model_noise):
    """The gradient and hessian sums of the logistic loss at margin 0 over the two sides of a
    one-round tree's split of rows `x` (labels `y`), at the rows' user weights (`w` cut to 1 a
    user of `ids`); the split's feature and threshold."""
    import json

    import xgboost as xgb

    params = {"objective": "binary:logistic", "eta": 0.3, "lambda": 1.0, "max_depth": 1, "min_child_weight": 0,
              "base_score": 0.5, "seed": 0, "nthread": 1}
    booster = xgb.train(params, xgb.DMatrix(x, y, weight=w), num_boost_round=1)
    tree = json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"][0]
    leaves = booster.predict(xgb.DMatrix(x), pred_leaf=True).astype(int).reshape(-1)
    weights = model_noise.user_weights(ids.astype(str), w)
    nodes = len(tree["left_children"])
    return (np.bincount(leaves, weights=weights * (0.5 - y), minlength=nodes)[1:],
            np.bincount(leaves, weights=weights * 0.25, minlength=nodes)[1:],
            (tree["split_indices"][0], tree["split_conditions"][0]))


def test_one_seeds_rows_move_a_leaf_and_the_linear_model_by_no_more_than_the_stated_sensitivity():
    """A tree of one round and a refitted logistic model, learned with a seed's four rows (its
    copies, weighing 4.9 in all) as a seed, as an other user and without them: at the rows'
    user weights the seed moves its leaf's gradient sum by at most GRADIENT_MOST and its hessian
    sum by at most HESSIAN_MOST (each noise is drawn at its sum's sensitivity) and by more than a
    fifth of each, while at the rows' own weights it would move them four times as far; the
    logistic model's minimiser (the intercept regularised, rows at their user weights and cut to
    their bounded length) by at most 2 C R."""
    import seed_bound_source
    from sklearn.linear_model import LogisticRegression

    model_noise = seed_bound_source.load("model_noise")
    rng = np.random.default_rng(12)
    x = rng.normal(size=(300, 2)) * 0.3
    x[:, 0] += np.repeat([0.0, 3.0], 150)
    y = np.repeat([0.0, 1.0], 150)
    w = rng.gamma(4.0, 0.25, size=300)
    target = np.flatnonzero(y == 1)[:1]
    rows = np.vstack([x, np.repeat(x[target], 3, axis=0)])
    weights = np.r_[w, np.full(3, 1.5)]
    ids = np.r_[np.arange(300), np.repeat(target, 3)]
    seed_y = np.r_[y, np.ones(3)]
    kinds = {"seed": (rows, seed_y, weights, ids), "other": (rows, np.r_[y, np.zeros(3)], weights, ids),
             "absent": (x, y, w, np.arange(300))}
    kinds["other"][1][target] = 0.0
    sums = {kind: _leaf_sums(*data, model_noise) for kind, data in kinds.items()}
    # One split on the first value, in the gap between the two clusters, in every fit.
    gap = (x[y == 0, 0].max(), x[y == 1, 0].min())
    assert all(fit[2][0] == 0 and gap[0] < fit[2][1] < gap[1] for fit in sums.values())
    for at, most in ((0, model_noise.GRADIENT_MOST), (1, model_noise.HESSIAN_MOST)):
        moved = max(np.max(np.abs(sums[kind][at] - sums["seed"][at])) for kind in ("other", "absent"))
        assert 0.2 * most < moved <= most + 1e-9, (at, moved, most)
    raw = float(weights[-3:].sum() + w[target].sum())
    assert raw > 4 and np.isclose(model_noise.user_weights(ids.astype(str), weights)[ids == target[0]].sum(), 1.0)
    # The logistic model, as `perturbed_linear` learns it again, without its noise: at the
    # lineages' C, and at a C of 1, where the losses' curvature is most of the loss's.
    norm = model_noise.ROW_NORM_MOST * np.sqrt(3.0)
    nearest = 0.0
    for regularisation in (model_noise.LINEAR_REGULARISATION, 1.0):
        thetas = {}
        for kind, (data, labels, weighed, users) in kinds.items():
            fit = LogisticRegression(C=regularisation, fit_intercept=False, max_iter=5000, tol=1e-12)
            fit.fit(model_noise.clipped_rows(data, norm), labels,
                    sample_weight=model_noise.user_weights(users.astype(str), weighed))
            thetas[kind] = fit.coef_[0]
        most = model_noise.linear_scale(regularisation, norm) * model_noise.MODEL_EPSILON
        for kind in ("other", "absent"):
            move = float(np.linalg.norm(thetas[kind] - thetas["seed"]))
            assert move <= most, (regularisation, kind, move, most)
            nearest = max(nearest, move / most)
    assert nearest > 0.2, nearest

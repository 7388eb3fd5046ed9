"""A twin of a target's surroundings read through the boosted trees' and the logistic model's
values, in every lineage that trains them, each lineage's model code imported from its committed
archive and trained through its own builder, fit and bound (`support/lineage_trainers.py`), on
the fixtures of `support/model_twins.py`.

The bound draws a model's values (`model_noise`) where it is given their noise (`values`); the
lineages give none yet, so the suites switch it on by handing every bound the lineage calls the
noise of its own audience (`_with_values`). By default each lineage checks, on one upload, that
the values it scores from then carry their draws: the same upload scores alike, another upload's
draws differ, and the scores are not those of the exact values. With PVL_MODEL_TWINS=1, 100
uploads a kind (a member's and an id of nobody's) per lineage and model: the twin's and the
calibrated twin's decisions of "member" at rates within e^MODEL_EPSILON either way (a
likelihood-ratio test at p >= 0.01) and no decision right with certainty; and, measured beside
them, the same decisions from the exact values (printed)."""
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
def _with_values(modules, on: bool = True):
    """Every bound the lineage calls (`seed_bound.bound_booster`, `bound_linear`) given the
    noise of the model's values of its own audience (`model_noise.ModelNoise.of` its support
    noise), for as long as the block runs."""
    seed_bound, model_noise = modules["seed_bound"], modules["model_noise"]
    booster, linear = seed_bound.bound_booster, seed_bound.bound_linear
    if on:
        seed_bound.bound_booster = lambda *args, noise, **kwargs: booster(
            *args, noise=noise, values=model_noise.ModelNoise.of(noise), **kwargs)
        seed_bound.bound_linear = lambda *args, noise, **kwargs: linear(
            *args, noise=noise, values=model_noise.ModelNoise.of(noise), **kwargs)
    try:
        yield
    finally:
        seed_bound.bound_booster, seed_bound.bound_linear = booster, linear


def _scores(lineage, kind: str, upload: model_twins.Upload, request: bytes, values: bool = True) -> dict:
    name, _, modules = lineage
    spots = sorted(upload.probes)
    with _with_values(modules, values):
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
    """The values' draws name the registered figure of every room kind, and a model given no
    secret fails closed."""
    _, _, modules = lineage
    model_noise, privacy = modules["model_noise"], modules["privacy"]
    registry = sys.modules[privacy.__name__.rsplit(".", 1)[0] + ".published_figures"]
    entries = [entry for entry in registry.FIGURES if entry.name == model_noise.MODEL_FIGURE]
    assert entries and set(entries[0].rooms) == set(registry.ROOMS)
    noise = model_noise.ModelNoise(SECRET, b"registered")
    draws = noise.laplace(model_noise.LEAF_VALUE_PART, 0, np.arange(4000, dtype=np.uint64), np.full(4000, 5))
    assert noise.taken == {model_noise.LEAF_VALUE_PART: 4000}
    assert abs(np.mean(np.abs(draws)) - 1.0) < 0.06 and abs(np.mean(draws > 0) - 0.5) < 0.03
    with pytest.raises(Exception, match="secret"):
        model_noise.ModelNoise(None, b"registered")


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


def _one_tree(x, y, w):
    import xgboost as xgb

    params = {"objective": "binary:logistic", "eta": 0.3, "lambda": 1.0, "max_depth": 1, "min_child_weight": 0,
              "base_score": 0.5, "seed": 0, "nthread": 1}
    import json

    booster = xgb.train(params, xgb.DMatrix(x, y, weight=w), num_boost_round=1)
    tree = json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"][0]
    leaf = np.array(tree["left_children"]) == -1
    return (tuple(tree["split_indices"]), np.array(tree["split_conditions"])[~leaf],
            np.array(tree["split_conditions"])[leaf], np.array(tree["sum_hessian"])[leaf])


def test_one_seeds_rows_move_a_leaf_and_the_linear_model_by_no_more_than_the_stated_sensitivity():
    """A tree of one round and a refitted logistic model, learned with a seed's three rows (its
    copies) as a seed, as an other user and without them: the seed's leaf moves by at most the
    sensitivity the noise is drawn at (`leaf_value_scales` of one tree at MODEL_EPSILON), and by
    more than a fifth of it, so the scale is neither low nor far too high; the logistic model's
    minimiser (the intercept regularised, rows cut to their bounded length) by at most 2 C c R."""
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
    c = float(weights[-3:].sum() + w[target].sum())
    ids = np.r_[np.arange(300), np.repeat(target, 3)]
    seed_y = np.r_[y, np.ones(3)]
    kinds = {"seed": (rows, seed_y, weights), "other": (rows, np.r_[y, np.zeros(3)], weights),
             "absent": (x, y, w)}
    kinds["other"][1][target] = 0.0
    fits = {kind: _one_tree(*data) for kind, data in kinds.items()}
    values, hessians = fits["seed"][2], fits["seed"][3]
    # One split on the first value, in the gap between the two clusters, in every fit.
    gap = (x[y == 0, 0].max(), x[y == 1, 0].min())
    assert all(fit[0][0] == 0 and gap[0] < fit[1][0] < gap[1] and len(fit[2]) == 2 for fit in fits.values())
    assert c == model_noise.most_user_weight(ids.astype(str), weights)
    bound = model_noise.leaf_value_scales(hessians, 0.3, 1.0, c, 1) * model_noise.MODEL_EPSILON
    moved = np.maximum(np.abs(fits["other"][2] - values), np.abs(fits["absent"][2] - values))
    assert np.all(moved <= bound + 1e-6), (moved, bound)
    assert np.max(moved / bound) > 0.2, (moved, bound)
    # The logistic model, as `perturbed_linear` learns it again, without its noise: at the
    # lineages' C of 1, and at a C of 0.01, where the regulariser's curvature is most of the
    # loss's and one seed moves the minimiser near the bound.
    norm = model_noise.ROW_NORM_MOST * np.sqrt(3.0)
    nearest = 0.0
    for regularisation in (1.0, 0.01):
        thetas = {}
        for kind, (data, labels, weighed) in kinds.items():
            fit = LogisticRegression(C=regularisation, fit_intercept=False, max_iter=5000, tol=1e-12)
            fit.fit(model_noise.clipped_rows(data, norm), labels, sample_weight=weighed)
            thetas[kind] = fit.coef_[0]
        most = model_noise.linear_scale(regularisation, c, norm) * model_noise.MODEL_EPSILON
        for kind in ("other", "absent"):
            move = float(np.linalg.norm(thetas[kind] - thetas["seed"]))
            assert move <= most, (regularisation, kind, move, most)
            nearest = max(nearest, move / most)
    assert nearest > 0.2, nearest

"""The seed bound's rules for the nearest-neighbour scorer, the linear model and the distinct seed
users it counts, at function level in every lineage that has each of them, each lineage's model
code imported from its committed archive (`support/lineage_archive.py`) and fed the small
fixtures of `support/seed_bound_rules.py`:

- the nearest-neighbour scorer scores from the nearest distinct seed and other user of noisy
  orders about SEED_SUPPORT: a lone seed beside a user among the other users does not make it a seed's lookalike,
  nor a lone other user beside a user among the seeds the reverse;
- the linear model's coefficients are fixed at 0 both where a feature tells seeds from other
  users nothing (the significance rule, LINEAR_SIGNIFICANCE) and where fewer than SEED_SUPPORT
  seeds differ from the other users' usual value (`thin_features`), each rule on its own;
- the boosted model's leaves count distinct seed users, not the rows a balancing repeats: a
  group of four seeds repeated 25 times scores as a group of none."""
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
import seed_bound_rules as fixtures  # noqa: E402
import lineage_trainers  # noqa: E402
import seed_bound_source  # noqa: E402
from lineage_archive import imported  # noqa: E402

SECRET = bytes.fromhex("b0d1" * 16)
# Each lineage: its archive and the form of its model code (the adapters below).
LINEAGES = {
    "sqlite_mi_v0": ("media_insights/kx_media_dcr_v0.tar.gz", "sqlite_mi"),
    "sqlite_mi_v3": ("media_insights/kx_media_dcr_v3.tar.gz", "sqlite_mi"),
    "spark_v4": ("media_insights/kx_media_dcr_v4.tar.gz", "spark"),
    "spark_v5": ("media_insights/kx_media_dcr_v5.tar.gz", "spark"),
    "ab_v7": ("ab_media/kx_media_dcr_v7.tar.gz", "ab"),
    "lookalike_compute_v1": ("lookalike_media/kx_media_dcr-compute-v1.tar.gz", "lookalike"),
    "lookalike_compute_v3": ("lookalike_media/kx_media_dcr-compute-v3.tar.gz", "lookalike"),
    "lookalike_0.1.0": ("lookalike_media/kx_media_dcr-0.1.0.tar.gz", "lookalike_old"),
    "lookalike_0.2.0": ("lookalike_media/kx_media_dcr-0.2.0.tar.gz", "lookalike_old"),
    "lookalike_0.3.0": ("lookalike_media/kx_media_dcr-0.3.0.tar.gz", "lookalike_old"),
}
# The model kinds each form trains: the older lookalike revisions train boosted trees alone.
KINDS = {"lookalike_old": ("XGB",)}
MODULES = {"lookalike": ("models",)}


@pytest.fixture(scope="module", params=sorted(LINEAGES))
def lineage(request, tmp_path_factory):
    """(form, the package's modules by name) of one lineage."""
    archive, form = LINEAGES[request.param]
    names = MODULES.get(form, ("score_users",)) + ("seed_bound", "privacy")
    with imported(archive, names, tmp_path_factory.mktemp(request.param)) as modules:
        yield form, modules


def _needs(lineage, kind: str) -> None:
    if kind not in KINDS.get(lineage[0], ("XGB", "LOGIT", "KNN")):
        pytest.skip(f"no {kind} model in this lineage")


def _weights(count: int) -> np.ndarray:
    return np.random.default_rng(3).gamma(4.0, 0.25, size=count)


def _scores(lineage, kind: str, rows: fixtures.Rows, request: bytes) -> dict:
    """The scores of the probes of `rows` of the lineage's model of `kind` learned from the rows
    (labels, users, repeats as given) through the lineage's own builder, fit and bound."""
    form, modules = lineage
    names = sorted(rows.probes)
    probes = fixtures.probe_matrix(rows, names)
    x, y, ids = rows.x, rows.y, rows.ids
    support = modules["seed_bound"].SupportNoise(SECRET, request)
    if form == "sqlite_mi":
        scores = lineage_trainers.sqlite_mi(modules, kind, x, y, _weights(len(x)), ids, support)(probes)
    elif form == "spark":
        score_users = modules["score_users"]
        model = score_users.BatchModel(score_users.ModelType[kind], support)
        if kind == "XGB":
            # Through the batch's own gathering of its distinct seed users.
            frame = lineage_trainers.frame(x, y, ids)
            balanced = (frame[frame["label"] == 1], frame[frame["label"] == 0])
            model.fit_balanced(balanced, "label", list(frame.columns[:x.shape[1]]), np.random.default_rng(1), seed=7,
                               weighing=np.random.default_rng(2))
        else:
            model.fit_batch(x, y, seed=7, weights=None if kind == "KNN" else _weights(len(x)), user_ids=ids)
        scores = model.score(probes)
    elif form == "ab":
        score_users, privacy = modules["score_users"], modules["privacy"]
        draws = privacy.TrainingDraws(SECRET, request)
        model_type = score_users.ModelType[kind]
        model = score_users._model(model_type, "", len(x), draws)
        scores = score_users._scores(model, x, y, probes, score_users._weights(model_type, len(x), draws),
                                     user_ids=ids, draws=draws)
    elif form == "lookalike":
        scores = lineage_trainers.lookalike(modules, kind, x, y, _weights(len(x)), ids, support)(probes)
    else:
        # The older lookalike revisions take the users one a row and balance them themselves.
        score_users, privacy = modules["score_users"], modules["privacy"]
        once = fixtures.distinct(rows)
        table = lineage_trainers.frame(once.x).assign(at_seed=once.y.astype(int), user_id=once.ids)
        model = score_users.train_model(table, "at_seed", [], "seed", "scope",
                                        draws=privacy.TrainingDraws(SECRET, request))
        scores = model.predict(lineage_trainers.frame(probes))
    return dict(zip(names, np.asarray(scores, dtype=np.float64).tolist()))


def _expected_neighbour_scores(seed_bound, model, x, y, probes, power: int) -> np.ndarray:
    """The rule as stated, from the library's neighbours: 1 / (1 + (k_o / k_s) (d_s / d_o)^m),
    d_s (d_o) the distance to the k_s-th (k_o-th) nearest seed (other user), each order the least
    whole k at which k plus the model's draw of its class reaches SEED_SUPPORT, the same for
    every probe."""
    from sklearn.neighbors import NearestNeighbors

    orders = [np.full(len(probes), order) for order in model._orders]
    at = np.arange(len(probes))
    reach = seed_bound.NEIGHBOURS_READ
    # An order of 0 (a draw of SEED_SUPPORT or more) is a distance of 0.
    d_s, d_o = (np.where(order > 0, NearestNeighbors(n_neighbors=reach).fit(x[y == label]).kneighbors(probes)[0][
        at, np.maximum(order, 1) - 1], 0.0) for order, label in zip(orders, (1, 0)))
    with np.errstate(divide="ignore"):
        return np.where(d_s == 0, 1.0, 1 / (1 + orders[1] / np.maximum(orders[0], 1) * (d_s / d_o) ** power))


def test_the_neighbour_scorer_reads_the_neighbours_of_noisy_orders():
    """The rule as stated: a user's score is 1 / (1 + (k_o / k_s) (d_s / d_o)^m), d_s (d_o) the
    distance to the k_s-th (k_o-th) nearest seed (other user), each class's rows once, m the
    number of values up to NEIGHBOUR_POWER, each order SEED_SUPPORT less a Laplace draw of scale
    SUPPORT_NOISE_SCALE keyed by the upload and the class, one for every row the model scores:
    another upload draws afresh. The counts of the users holding a row's very values draw by the
    values: equal values alike, another upload afresh. In many values the power keeps the scores
    apart (a cap that slipped would pass the highest rank step)."""
    seed_bound = seed_bound_source.load()
    rows = fixtures.lone_neighbours()
    model = seed_bound.SeedNeighbours().fit(rows.x, rows.y, user_ids=rows.ids,
                                            noise=seed_bound.SupportNoise(SECRET, b"kth"))
    # The orders of 4,000 uploads: Laplace of the stated scale, the two classes apart; the orders
    # a model reads are those of its upload's draws.
    draws = np.array([seed_bound.neighbour_draws(seed_bound.SupportNoise(SECRET, b"upload %d" % at))
                      for at in range(4000)])
    assert np.all(np.abs(draws.mean(axis=0)) < 0.15) and np.all(np.abs(np.abs(draws).mean(axis=0) - 2.0) < 0.15)
    assert abs(np.corrcoef(draws[:, 0], draws[:, 1])[0, 1]) < 0.05
    kth = seed_bound.neighbour_draws(seed_bound.SupportNoise(SECRET, b"kth"))
    assert model._orders == tuple(seed_bound.neighbour_orders(kth).tolist())
    probes = fixtures.probe_matrix(rows, sorted(rows.probes))
    expected = _expected_neighbour_scores(seed_bound, model, rows.x, rows.y, probes, rows.x.shape[1])
    assert np.allclose(model.predict_proba(probes)[:, 1], expected, rtol=1e-12, atol=0)
    # Scores of 64 values: raised to NEIGHBOUR_POWER, not to 64 nor 1, and exact.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(400, 64))
    y = (x[:, 0] + rng.normal(0.0, 1.0, 400) > 1.0).astype(float)
    ids = np.array([f"w{i:03d}" for i in range(400)], dtype=object)
    wide = seed_bound.SeedNeighbours().fit(x, y, user_ids=ids, noise=seed_bound.SupportNoise(SECRET, b"wide"))
    probes = rng.normal(size=(50, 64))
    m = seed_bound.NEIGHBOUR_POWER
    expected = _expected_neighbour_scores(seed_bound, wide, x, y, probes, m)
    assert m < 64 and np.allclose(wide.predict_proba(probes)[:, 1], expected, rtol=1e-12, atol=0)
    # The draws of the counts of a row's very values: Laplace of the stated scale over many
    # values, alike for equal values, afresh for another upload.
    many = rng.normal(size=(4000, 2))
    keys = seed_bound._row_keys(np.vstack([many, many[:10]]))
    key = seed_bound.SupportNoise(SECRET, b"draws").values_key(seed_bound.SEED_RADIUS_PART)
    draws = seed_bound.neighbour_noise(keys, key)
    assert np.array_equal(draws[:10], draws[-10:])
    assert abs(np.mean(np.abs(draws[:4000])) - seed_bound.SUPPORT_NOISE_SCALE) < 0.15
    assert abs(np.mean(draws[:4000] > 0) - 0.5) < 0.03
    other = seed_bound.neighbour_noise(keys, seed_bound.SupportNoise(SECRET, b"other").values_key(
        seed_bound.SEED_RADIUS_PART))
    assert abs(np.corrcoef(draws[:4000], other[:4000])[0, 1]) < 0.05


def test_the_fitted_scorer_travels_by_value_and_scores_alike():
    """The Spark executors receive the fitted scorer pickled by value (its module registered as
    the Spark scoring does): every function it reaches pickles, and the copy scores alike."""
    from pyspark import cloudpickle

    seed_bound = seed_bound_source.load()
    rows = fixtures.lone_neighbours()
    model = seed_bound.SeedNeighbours().fit(rows.x, rows.y, user_ids=rows.ids,
                                            noise=seed_bound.SupportNoise(SECRET, b"by value"))
    probes = fixtures.probe_matrix(rows, sorted(rows.probes))
    cloudpickle.register_pickle_by_value(seed_bound)
    try:
        travelled = cloudpickle.loads(cloudpickle.dumps(model))
    finally:
        cloudpickle.unregister_pickle_by_value(seed_bound)
    assert np.array_equal(travelled.predict_proba(probes), model.predict_proba(probes))


def test_a_tree_index_read_in_steps_gives_every_order_its_distance_to_the_bit():
    """A tree index is asked for as few neighbours as each row's order needs
    (`neighbour_reads`): every order from 0 to past NEIGHBOURS_READ, on both sides of each step,
    reads the very distance one read of NEIGHBOURS_READ neighbours gives, ties of equal rows
    included, and the scores are those of the rule as stated."""
    from sklearn.neighbors import NearestNeighbors

    seed_bound = seed_bound_source.load()
    rng = np.random.default_rng(9)
    x = np.vstack([rng.normal(size=(1200, 3)), np.repeat(rng.normal(size=(4, 3)), 30, axis=0)])
    y = (rng.random(len(x)) < 0.4).astype(float)
    ids = np.array([f"t{i:04d}" for i in range(len(x))], dtype=object)
    model = seed_bound.SeedNeighbours().fit(x, y, user_ids=ids, noise=seed_bound.SupportNoise(SECRET, b"steps"))
    reach = seed_bound.NEIGHBOURS_READ
    reads = seed_bound.neighbour_reads(model.support, reach)
    assert model._seeds._fit_method == "kd_tree" and len(reads) > 2 and reads[-1] == reach
    probes = np.vstack([rng.normal(size=(300, 3)), x[-120::7]])
    orders = np.arange(len(probes)) % (reach + 2)
    for index, label in ((model._seeds, 1), (model._others, 0)):
        whole = NearestNeighbors(n_neighbors=reach).fit(x[y == label]).kneighbors(probes)[0]
        expected = np.where(orders > 0, whole[np.arange(len(probes)), np.clip(orders, 1, reach) - 1], 0.0)
        assert np.array_equal(model._kth(index, probes, orders), expected)
    # The scores of the probes apart from the repeated rows (where both distances are 0, the
    # share the stated rule leaves out).
    apart = probes[:300]
    scores = _expected_neighbour_scores(seed_bound, model, x, y, apart, x.shape[1])
    assert np.allclose(model.predict_proba(apart)[:, 1], scores, rtol=1e-12, atol=0)


def test_a_lone_neighbour_beside_a_user_does_not_decide_its_score(lineage):
    """The user beside a lone seed among the other users scores as the other users' cluster
    (under one half), the user beside a lone other user among the seeds as the seeds' (over);
    from the 1st nearest, the lone user alone would turn each."""
    _needs(lineage, "KNN")
    scores = _scores(lineage, "KNN", fixtures.lone_neighbours(), b"lone neighbours")
    assert scores["beside_seed"] < 0.4 and scores["beside_other"] > 0.6, scores


@pytest.mark.parametrize("probe", ["noise", "few"], ids=["significance rule", "usual-value rule"])
def test_each_linear_rule_alone_fixes_its_coefficient_at_zero(lineage, probe):
    """A probe moved along the feature that tells seeds nothing ("noise": the significance rule)
    or along the value only FEW_HOLDERS seeds hold ("few": the usual-value rule, whose
    coefficient is significant) scores as the base probe, while one moved along the signal
    scores higher."""
    _needs(lineage, "LOGIT")
    scores = _scores(lineage, "LOGIT", fixtures.linear_rules(), b"linear rules")
    assert scores["signal"] > scores["base"], scores
    assert scores[probe] == scores["base"], scores


def test_seed_rows_a_balancing_repeats_count_as_one_user_each(lineage):
    """The group of FEW_SEEDS seeds, each row repeated REPEATS times, scores as the group of no
    seed (both leaves take the root's value), while the group of many seeds scores higher."""
    scores = _scores(lineage, "XGB", fixtures.repeated_seeds(), b"repeated seeds")
    assert scores["many"] > scores["none"], scores
    assert scores["few"] == scores["none"], scores

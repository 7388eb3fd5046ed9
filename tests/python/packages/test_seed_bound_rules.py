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


def test_the_neighbour_scorer_reads_the_noisy_counts_of_its_nearest_regions():
    """The rule as stated: a user's score is the share of seeds among the weighed noisy counts of
    the REGIONS_READ regions whose centres lie nearest it, each weight (d_1 / d)^p, p a quarter of
    the number of values up to WEIGHT_POWER_LIMIT and at least LEAST_WEIGHT_POWER; the seeds'
    draws are Laplace of the stated scale (the noisy counts less the exact ones), and another
    upload draws afresh."""
    from sklearn.neighbors import NearestNeighbors

    regions = seed_bound_source.load("neighbour_regions")
    seed_bound = seed_bound_source.load()
    rng = np.random.default_rng(4)
    x = rng.normal(size=(6000, 3))
    y = (x[:, 0] + rng.normal(0.0, 1.0, len(x)) > 1.0).astype(int)
    ids = np.array([f"w{i:04d}" for i in range(len(x))], dtype=object)
    noise = seed_bound.SupportNoise(SECRET, b"regions")
    model = regions.SeedNeighbours().fit(x, y, user_ids=ids, noise=noise)
    probes = rng.normal(size=(50, 3))
    distances, nearest = NearestNeighbors(n_neighbors=regions.REGIONS_READ).fit(model.centres_).kneighbors(probes)
    weights = (distances[:, :1] / distances) ** max(regions.LEAST_WEIGHT_POWER, 3 / 4)
    seeds = np.maximum((weights * model.seed_counts_[nearest]).sum(axis=1), regions.LEAST_COUNT)
    others = np.maximum((weights * model.other_counts_[nearest]).sum(axis=1), regions.LEAST_COUNT)
    assert np.allclose(model.predict_proba(probes)[:, 1], seeds / (seeds + others), rtol=1e-9, atol=0)
    held = model.regions(x)
    drawn = model.seed_counts_ - np.bincount(held, weights=y.astype(float), minlength=len(model.centres_))
    seed_scale, other_scale = regions.count_scales(len(x), regions.noisy_seed_total(noise, y, ids))
    assert 1.0 / seed_scale + 1.0 / other_scale <= regions.COUNTS_BOUND + 1e-12 and seed_scale < other_scale
    assert len(drawn) > 100 and abs(np.mean(np.abs(drawn)) - seed_scale) < 0.2 * seed_scale
    again = regions.SeedNeighbours().fit(x, y, user_ids=ids, noise=seed_bound.SupportNoise(SECRET, b"another"))
    assert not np.array_equal(again.centres_, model.centres_)


def test_the_fitted_scorer_travels_by_value_and_scores_alike():
    """The Spark executors receive the fitted scorer pickled by value (its module registered as
    the Spark scoring does): every function it reaches pickles, and the copy scores alike."""
    from pyspark import cloudpickle

    seed_bound = seed_bound_source.load()
    regions = seed_bound_source.load("neighbour_regions")
    rows = fixtures.lone_neighbours()
    model = regions.SeedNeighbours().fit(rows.x, rows.y, user_ids=rows.ids,
                                         noise=seed_bound.SupportNoise(SECRET, b"by value"))
    probes = fixtures.probe_matrix(rows, sorted(rows.probes))
    cloudpickle.register_pickle_by_value(regions)
    try:
        travelled = cloudpickle.loads(cloudpickle.dumps(model))
    finally:
        cloudpickle.unregister_pickle_by_value(regions)
    assert np.array_equal(travelled.predict_proba(probes), model.predict_proba(probes))


LONE_CLUSTER, LONE_UPLOADS = 400, 5


def test_a_lone_neighbour_beside_a_user_does_not_decide_its_score(lineage):
    """The user beside a lone seed among the other users scores as the other users' cluster
    (under one half), the user beside a lone other user among the seeds as the seeds' (over);
    from the 1st nearest, the lone user alone would turn each. The kind reads noisy counts of the
    regions about a probe, so the scores are judged over LONE_UPLOADS uploads (their median)."""
    _needs(lineage, "KNN")
    rows = fixtures.lone_neighbours(LONE_CLUSTER)
    read = [_scores(lineage, "KNN", rows, b"lone neighbours %d" % at) for at in range(LONE_UPLOADS)]
    scores = {name: float(np.median([each[name] for each in read])) for name in rows.probes}
    assert scores["beside_seed"] < 0.4 and scores["beside_other"] > 0.6, read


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


def test_where_values_are_drawn_a_balancings_copies_of_a_seed_weigh_one_user_in_all(lineage, monkeypatch):
    """With the models' values drawn (`model_noise.VALUES_DRAWN` set), the boosted model's
    leaves learn from the rows at their users' weights: the group of FEW_SEEDS seeds, each row
    repeated REPEATS times, reaches the noisy sums as FEW_SEEDS users of weight at most 1 each,
    every seed of the upload among them, so the noise drawn at one user's effect covers a seed
    however often a balancing repeats its row."""
    seed_bound = lineage[1]["seed_bound"]
    model_noise = sys.modules[seed_bound.__name__.rsplit(".", 1)[0] + ".model_noise"]
    monkeypatch.setattr(model_noise, "VALUES_DRAWN", True)
    weighed, user_weights = [], model_noise.user_weights

    def recorded(user_ids, weights):
        drawn = user_weights(user_ids, weights)
        weighed.append((np.asarray(user_ids, dtype=object).astype(str), np.asarray(drawn, dtype=np.float64)))
        return drawn

    monkeypatch.setattr(model_noise, "user_weights", recorded)
    rows = fixtures.repeated_seeds()
    _scores(lineage, "XGB", rows, b"repeated seeds")
    assert weighed, lineage[0]
    seeds = set(rows.ids[rows.y == 1].astype(str).tolist())
    for ids, weights in weighed:
        users, at = np.unique(ids, return_inverse=True)
        totals = dict(zip(users.tolist(), np.bincount(at, weights=weights).tolist()))
        assert seeds <= set(totals), (lineage[0], sorted(seeds - set(totals))[:3])
        assert max(totals.values()) <= 1.0 + 1e-9, (lineage[0], max(totals.values()))
        assert all(totals[seed] > 0 for seed in seeds), lineage[0]

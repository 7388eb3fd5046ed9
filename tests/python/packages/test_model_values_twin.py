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

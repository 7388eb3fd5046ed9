"""Rankings at the rank step, not on raw scores, in every lineage that ranks users, on the block a
hair apart (`support/sub_step_scores.py`): held-out users whose raw scores differ by less than
one step, the seed users among them highest. Each lineage's own ranking functions are imported
from its committed archive: its points per reach (a reach cutting inside the block shows the
block's seed users at about their share, not all of them first) and its lists (shown at the
step their order reads, users of one shown score in their tie keys' order); its area under the
curve and its Jaccard scores per threshold (those of the scores at their steps, a block a hair
apart straddling a threshold counted on one side of it), AB's lookalike statistics' area too."""
import importlib
import math
import sys
import tarfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
from sub_step_scores import check_list, sub_step  # noqa: E402

ARCHIVES = REPO / "assets" / "archives"
STAND_INS = REPO / "tests" / "stand_ins" / "python"
SECRETS = (bytes.fromhex("5eed" * 16), bytes.fromhex("0badc0de" * 8))
KEY = b"sub-step-upload"
LINEAGES = {"sqlite_mi_v0": "media_insights/kx_media_dcr_v0.tar.gz", "sqlite_mi_v3": "media_insights/kx_media_dcr_v3.tar.gz",
            "spark_v4": "media_insights/kx_media_dcr_v4.tar.gz", "spark_v5": "media_insights/kx_media_dcr_v5.tar.gz",
            "ab_v7": "ab_media/kx_media_dcr_v7.tar.gz", "lookalike": "lookalike_media/kx_media_dcr-compute-v3.tar.gz"}
MODULES = {"ab_v7": ("segmentation", "lookalike_audience_statistics"), "lookalike": ("models", "score_users")}


def _forget():
    for name in [m for m in sys.modules if m == "kx_media_dcr" or m.startswith("kx_media_dcr.")]:
        del sys.modules[name]


@pytest.fixture(scope="module", params=sorted(LINEAGES))
def lineage(request, tmp_path_factory):
    """(name, the package's modules by name) of one lineage, imported from its archive."""
    target = tmp_path_factory.mktemp(request.param)
    with tarfile.open(ARCHIVES / LINEAGES[request.param]) as tar:
        tar.extractall(target, filter="data")
    _forget()
    saved = list(sys.path)
    sys.path[:0] = [str(STAND_INS), str(target)]
    try:
        names = MODULES.get(request.param, ("quality_figures", "score_users")) + ("privacy",)
        names += () if request.param == "lookalike" else ("model_quality",)
        yield request.param, {name: importlib.import_module(f"kx_media_dcr.{name}") for name in names}
    finally:
        _forget()
        sys.path[:] = saved


def _points_tpr(name, modules, fixture, secret) -> float:
    """The true-positive rate the lineage's points per reach show at the fixture's reach."""
    privacy = modules["privacy"]
    if name == "ab_v7":
        statistics = modules["lookalike_audience_statistics"]
        noise = privacy.FigureNoise(enabled=False)
        noise.secret = secret
        order = modules["segmentation"].scored_ranking(fixture.scores, fixture.ids, noise, KEY)
        (row,) = statistics.reach_statistics(fixture.scores, fixture.labels, order, reaches=[fixture.reach],
                                             noise=noise, positives=fixture.positives)
        return row["recall"]
    ties = privacy.tie_order(fixture.ids, secret, KEY, "scope", "evaluation")
    if name == "lookalike":
        curve = modules["models"].published_points(fixture.labels, fixture.scores, ties)
        return curve["tpr"][int(fixture.reach)]
    (point,) = modules["quality_figures"].reach_points(fixture.scores, fixture.labels, [fixture.reach], ties=ties)
    return point["roc_curve"]["tpr"]


class _Scored:
    """A fitted model whose scores are the fixture's, row for row (`predict` for the package's
    own scorers, `score` for the computes' fitted models)."""

    def __init__(self, scores):
        self.scores = scores

    def predict(self, rows):
        return self.scores

    score = predict


def _listed(name, modules, fixture, secret):
    """(the ids of the lineage's list in its order, the scores it shows, their tie keys)."""
    privacy = modules["privacy"]
    parts = ("scope", "audience")
    rows = pd.DataFrame({"user_id": fixture.ids, "score": fixture.scores, "in_overlap": fixture.labels})
    if name.startswith("spark"):
        best = modules["score_users"].best_per_user(rows, (secret, KEY, parts))
    elif name.startswith("sqlite_mi"):
        best = modules["score_users"].merge_scopes([rows], (secret, KEY, parts))
    else:
        if name == "ab_v7":
            noise = privacy.FigureNoise(enabled=False)
            noise.secret = secret
            order = modules["segmentation"].scored_ranking(fixture.scores, fixture.ids, noise, KEY)
            parts = (modules["segmentation"].LOOKALIKE_RANKING,)
        else:
            score_users = modules["score_users"]
            frame = pd.DataFrame({"user_id": fixture.ids, "e1": np.zeros(len(fixture.ids))})
            (ranking,) = score_users._scope_rankings({"web": {"prematch_count": 1}}, {"web": {"t": _Scored(fixture.scores)}},
                                                     "t", {"web": frame}, secret, KEY)
            order = ranking[-1]
            parts = ("web", score_users.RANKING)
        ids = fixture.ids[order]
        return ids, privacy.published_scores(fixture.scores[order]), privacy.tie_order(ids, secret, KEY, *parts)
    ids = best["user_id"].to_numpy(dtype=object)
    return ids, best["score"].to_numpy(dtype=float), privacy.tie_order(ids, secret, KEY, *parts)


@pytest.mark.parametrize("secret", SECRETS, ids=["secret-a", "secret-b"])
def test_a_reach_inside_a_block_a_hair_apart_takes_its_seeds_at_their_share(lineage, secret):
    name, modules = lineage
    fixture = sub_step()
    tpr = _points_tpr(name, modules, fixture, secret)
    # The break's rate (every seed of the block first) lies well above what any draw of the
    # rule's keys gives.
    assert fixture.raw_tpr() == 1.0 and fixture.rule_tpr_bound() < 0.7
    assert tpr <= fixture.rule_tpr_bound(), (name, tpr, "ranked by raw scores?")
    # And the cut does take users of the block, seeds among them.
    assert tpr > fixture.labels[~fixture.block].sum() / fixture.positives, (name, tpr)


@pytest.mark.parametrize("secret", SECRETS, ids=["secret-a", "secret-b"])
def test_a_list_of_a_block_a_hair_apart_shows_one_score_in_its_tie_keys_order(lineage, secret):
    name, modules = lineage
    fixture = sub_step()
    ids, shown, keys = _listed(name, modules, fixture, secret)
    assert sorted(ids.tolist()) == sorted(fixture.ids.tolist())
    check_list(fixture, ids, shown, keys, modules["privacy"].published_scores)


def test_the_area_and_the_jaccard_thresholds_read_the_scores_at_their_steps(lineage):
    """The block a hair apart moved to straddle the threshold of 0.5 (its seeds above it): the
    lineage's published evaluations (the area under the curve, the Jaccard score per
    threshold) are those of the scores at their steps (`privacy.published_scores`), where the
    whole block is one score on one side of the threshold. Raw scores put the block's seeds
    first (a higher area) and its upper half above the threshold."""
    from sklearn.metrics import roc_auc_score

    name, modules = lineage
    fixture = sub_step()
    scores = fixture.scores.copy()
    climb = scores[fixture.block] / scores[fixture.block].min() - 1.0
    scores[fixture.block] = 0.5 * (1.0 + climb - np.median(climb))
    stepped = modules["privacy"].published_scores(scores)
    ties = modules["privacy"].tie_order(fixture.ids, SECRETS[0], KEY, "scope", "evaluation")
    assert roc_auc_score(fixture.labels, scores) > roc_auc_score(fixture.labels, stepped) + 0.02
    if name == "lookalike":
        # The computes' area is the one under the published points, and those rank the scores at
        # their steps (the block one score, in its keyed order), not the raw scores.
        models, privacy = modules["models"], modules["privacy"]
        points = models.published_points(fixture.labels, scores, ties)
        raw = privacy.roc_points(scores, fixture.labels, ties, stepped=True)
        assert points == models.published_points(fixture.labels, stepped, ties, stepped=True)
        assert points["tpr"] != [privacy.published_rate(v, models.FINE_STEP) for v in raw["tpr"]], "raw scores?"
        assert models.curve_area(points) < roc_auc_score(fixture.labels, scores), "the area of raw scores?"
        return
    if name == "ab_v7":
        # The lookalike statistics' area too: its pairs in the order of the scores at their steps.
        plain = modules["privacy"].FigureNoise(enabled=False)
        positives = int(fixture.labels.sum())
        area = modules["lookalike_audience_statistics"].noisy_area_under_roc(
            scores, fixture.labels, plain, KEY, positives, len(scores) - positives)
        assert area == pytest.approx(roc_auc_score(fixture.labels, stepped), abs=1e-12), (area, "raw scores?")
    quality = modules["model_quality"]
    evaluations = [quality.ModelEvaluationRocCurve(), quality.ModelEvaluationJaccard()]
    published = dict(quality.calculate_quality_for_model(fixture.labels, scores, evaluations, None, ties))
    expected = dict(quality.calculate_quality_for_model(fixture.labels, stepped, evaluations, None, ties))
    assert published["roc_curve"]["data"]["auc"] == pytest.approx(roc_auc_score(fixture.labels, stepped), abs=1e-12)
    jaccard = {point["threshold"]: point["score"] for point in published["jaccard"]["data"]["scores"]}
    above = stepped > 0.5
    seeds = fixture.labels == 1
    assert jaccard[0.5] == pytest.approx((above & seeds).sum() / (above | seeds).sum()), "thresholds of raw scores?"
    assert published == expected

"""The published area under the curve of held-out users a little below 1 (`support/area_near_one.py`)
through every lineage's own entries, imported from its committed archive: the scoring's and the
evaluation node's evaluations (`published_evaluation`), the offers' quality (`offer_quality`),
and AB's and the data labs' published quality (`published_quality`). One seed user more, ranked
below everyone, lowers the exact pairs' area across the rounding's step; the published area is
that under the published points, which it leaves where they were, and stays within a step of
the exact area."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from area_near_one import BLOCKS, STEP, exact_area, near_one  # noqa: E402
from lineage_archive import imported  # noqa: E402

SECRETS = (b"\x4e" * 32, b"\x0b" * 32)
KEY = b"near-one-upload"
# Each lineage's archive and whether it publishes its quality as AB does.
LINEAGES = {"sqlite_mi_v0": ("media_insights/kx_media_dcr_v0.tar.gz", False),
            "sqlite_mi_v3": ("media_insights/kx_media_dcr_v3.tar.gz", False),
            "spark_v4": ("media_insights/kx_media_dcr_v4.tar.gz", False),
            "spark_v5": ("media_insights/kx_media_dcr_v5.tar.gz", False),
            "ab_v0": ("ab_media/kx_media_dcr_v0.tar.gz", True), "ab_v7": ("ab_media/kx_media_dcr_v7.tar.gz", True),
            "dl_v13": ("data_lab/kx_media_dcr_v13.tar.gz", True), "dl_v15": ("data_lab/kx_media_dcr_v15.tar.gz", True)}


@pytest.fixture(scope="module", params=sorted(LINEAGES))
def lineage(request, tmp_path_factory):
    """(whether it publishes as AB does, the package's modules by name) of one lineage."""
    archive, ab = LINEAGES[request.param]
    names = ("privacy", "model_quality") + (("score_users",) if ab else ("quality_figures",))
    with imported(archive, names, tmp_path_factory.mktemp(request.param)) as modules:
        yield ab, modules


def published_areas(ab, modules, case, secret):
    """The areas the lineage publishes of the held-out users `case`: its evaluation's, and its
    offer's where it makes offers."""
    privacy, quality = modules["privacy"], modules["model_quality"]
    ties = privacy.tie_order(list(case.ids), secret, KEY, "scope", "evaluation")
    evaluated = dict(quality.calculate_quality_for_model(case.labels, case.scores,
                                                         [quality.ModelEvaluationRocCurve()], None, ties))
    positives = int(case.labels.sum())
    if ab:
        published = modules["score_users"].published_quality(evaluated, positives, len(case.labels) - positives)
        return [published["roc_curve"]["data"]["auc"]]
    figures = modules["quality_figures"]
    noise = privacy.FigureNoise(enabled=False)
    area = figures.published_evaluation(evaluated["roc_curve"]["data"], noise, step=STEP)["auc"]
    order = privacy.ranked_order(case.scores, ties)
    offer, _ = figures.offer_quality(case.scores[order], case.labels[order], [10], STEP, {})
    return [area, offer["roc_curve"]["auc"]]


@pytest.mark.parametrize("secret", SECRETS, ids=["secret0", "secret1"])
def test_one_seed_user_ranked_last_moves_no_published_area(lineage, secret):
    ab, modules = lineage
    for block in BLOCKS:
        carrier, member = near_one(block, member=False), near_one(block, member=True)
        # The fixture does what it says: rounded, the exact area moves for the member.
        assert round(exact_area(carrier), 2) == 1.0 and round(exact_area(member), 2) == 0.99, block
        before, after = published_areas(ab, modules, carrier, secret), published_areas(ab, modules, member, secret)
        assert before == after, (block, before, after, "the exact pairs' area rounded?")
        assert all(abs(area - exact_area(carrier)) <= STEP for area in before), (block, before)

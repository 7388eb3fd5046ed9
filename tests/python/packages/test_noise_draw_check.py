"""The recorder of noise draws itself: it sees the draws of a package imported while it is
active, and its check fails on one draw serving two counts and only then."""
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "support"), str(HERE / "spark")]

from noise_draws import recorded_draws  # noqa: E402
from sandbox import ARCHIVES, imported_package  # noqa: E402

SECRET = bytes.fromhex("0a1b2c3d" * 8)


def _draw(kx, log_pairs):
    privacy = kx.privacy
    noise = privacy.FigureNoise(secret=SECRET)
    key = privacy.RequestKey(b"upload", "type")
    for figure, value in log_pairs:
        noise.count(figure, key, value)
    privacy.laplace(SECRET, "model_quality.auc", privacy.RequestKey(b"upload", "type"), 0.01)
    # A rate's draw taken through the noise itself, as AB's lookalike statistics take theirs.
    noise.draw("lookalike.auc_pairs", key)


@pytest.mark.parametrize("pairs, shared", [
    ([("overlap", 120), ("overlap", 120), ("insights.count", 120)], []),
    ([("overlap", 120), ("overlap", 119)], ["overlap"]),
    ([("model_quality.auc", 200)], ["model_quality.auc"]),  # a count's draw taken again for a rate
])
def test_the_check_fails_on_a_draw_that_serves_two_counts(tmp_path, pairs, shared):
    with recorded_draws() as log:
        with imported_package(ARCHIVES / "media_insights" / "kx_media_dcr_v3.tar.gz", tmp_path) as kx:
            _draw(kx, pairs)
    assert {figure for figure, _ in pairs} | {"model_quality.auc", "lookalike.auc_pairs"} == log.figures()
    assert [line.split(" ")[0] for line in log.shared()] == shared
    if shared:
        with pytest.raises(AssertionError, match="one noise draw serves different counts"):
            log.assert_no_shared_draw()
    else:
        log.assert_no_shared_draw()


@pytest.mark.parametrize("archive", ["kx_media_dcr_v3.tar.gz", "kx_media_dcr_v5.tar.gz"])
def test_a_draw_for_an_unregistered_figure_is_an_engine_fault(tmp_path, archive):
    """Every way a package draws (a count with noise and without, a figure's counts, a rate's
    draw) names a figure of the registry; any other name raises before anything is drawn."""
    with imported_package(ARCHIVES / "media_insights" / archive, tmp_path) as kx:
        privacy, fault = kx.privacy, kx.published_figures.UnregisteredFigure
        key = privacy.RequestKey(b"upload", "type")
        draws = [lambda noise: noise.count("overlap.unregistered", key, 3),
                 lambda noise: noise.figure("overlap.unregistered").count(key, 3),
                 lambda noise: privacy.laplace(SECRET, "overlap.unregistered", key, 0.01),
                 lambda noise: privacy.FigureDraws(SECRET, "overlap.unregistered")]
        for enabled in (True, False):
            noise = privacy.FigureNoise(enabled=enabled, secret=SECRET)
            for draw in draws:
                with pytest.raises(fault, match="Engine fault: a noise draw names the unregistered figure"):
                    draw(noise)
            # Registered names, a family's member among them, draw as before.
            assert noise.count("overlap", key, 3) >= 0
            assert noise.count("model_quality.sample_size", key, 3) >= 0

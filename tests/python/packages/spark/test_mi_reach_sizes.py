"""The size of a lookalike audience at a reach, in the offer and in the list that media insights
v4 and v5 hand out: reach / 100 / the addressable share x the addressable users, its whole part
taken exactly, never above the addressable users. In floating point 6% of a population of 3,000
is 179.99... through an addressable share of 0.07: one user short in the offer and the list
alike. The package is taken from the shipped archives."""
import importlib
import sys
from pathlib import Path

import pytest

from sandbox import ARCHIVES, imported_package

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "support"))
from reach_sizes import check_exact_sizes  # noqa: E402

ARCHIVE = {"v4": ARCHIVES / "media_insights" / "kx_media_dcr_v4.tar.gz",
           "v5": ARCHIVES / "media_insights" / "kx_media_dcr_v5.tar.gz"}


@pytest.mark.parametrize("version", sorted(ARCHIVE))
def test_reach_sizes_are_exact_in_the_offer_and_the_list(version, tmp_path):
    with imported_package(ARCHIVE[version], tmp_path / "pkg"):
        activation = importlib.import_module("kx_media_dcr.activation")
        check_exact_sizes(importlib.import_module("kx_media_dcr.quality_figures"), activation.addressable_ratio,
                          activation.lookalike_size)

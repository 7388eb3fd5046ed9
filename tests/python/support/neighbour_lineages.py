"""Every lineage holding the nearest-neighbour scorer, imported from its committed archive as the
neighbour suites read it: `lineage` is a module-scoped fixture of (name, modules) over each, for
`lineage_trainers.train`. A suite takes it by importing it."""
import pytest

from lineage_archive import imported

# The archive of each lineage (Spark v4 and v5 share one builder in distinct archives, as AB v7
# and the data labs that carry its package do; the lookalike computes v1 and v3 are one
# archive's bytes).
LINEAGES = {"sqlite_mi": "media_insights/kx_media_dcr_v3.tar.gz", "spark_v4": "media_insights/kx_media_dcr_v4.tar.gz",
            "spark_v5": "media_insights/kx_media_dcr_v5.tar.gz", "ab_v7": "ab_media/kx_media_dcr_v7.tar.gz",
            "dl_v13": "data_lab/kx_media_dcr_v13.tar.gz", "dl_v15": "data_lab/kx_media_dcr_v15.tar.gz",
            "lookalike": "lookalike_media/kx_media_dcr-compute-v3.tar.gz"}


def modules_of(name: str) -> tuple:
    """The modules of lineage `name` that `lineage_trainers.train` and the scorer's breaks read."""
    return (("models", "noisy_counts") if name == "lookalike" else ("score_users",)) + (
        "seed_bound", "privacy", "neighbour_regions")


@pytest.fixture(scope="module", params=sorted(LINEAGES))
def lineage(request, tmp_path_factory):
    with imported(LINEAGES[request.param], modules_of(request.param), tmp_path_factory.mktemp(request.param)) as modules:
        yield request.param, modules

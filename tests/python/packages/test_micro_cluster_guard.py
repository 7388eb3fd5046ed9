"""The stated lift a member gives its micro-cluster (`support/micro_clusters.py`), guarded in
every lineage and model kind: each lineage's own training (balancing, sample, weights, fit and
bound, as `benchmarks/packages/micro_cluster_lift.py` measures it), imported from its committed
archive, learns C plus each cluster's first user and C plus an id of nobody on the guard's fixed
fixture and secret; the mates' mean rank lift may not exceed the figure stated in `LIFT_BOUND`."""
import sys
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
sys.path.insert(0, str(REPO / "benchmarks" / "packages"))
import micro_cluster_lift  # noqa: E402
import model_quality_grid as grid  # noqa: E402
from lineage_archive import imported  # noqa: E402
from micro_clusters import GUARD_FIXTURE, GUARD_SECRET, LIFT_BOUND, micro_clusters  # noqa: E402

# The archive of each lineage the lift is measured in (the lookalike computes v1 and v3 are one
# archive, byte for byte).
ARCHIVES = {"mi_sqlite": "media_insights/kx_media_dcr_v3.tar.gz", "spark_v4": "media_insights/kx_media_dcr_v4.tar.gz",
            "spark_v5": "media_insights/kx_media_dcr_v5.tar.gz", "ab_v7": "ab_media/kx_media_dcr_v7.tar.gz",
            "lookalike_030": "lookalike_media/kx_media_dcr-0.3.0.tar.gz",
            "lookalike_compute_v3": "lookalike_media/kx_media_dcr-compute-v3.tar.gz"}


def lifts(name: str, work: Path) -> dict:
    """The mates' mean rank lift of every model kind the lineage `name` trains (HOWSO aside; the
    lookalike computes' own choice among their candidates as CHOSEN), on the guard's fixture and
    secret."""
    fixture = micro_clusters(**GUARD_FIXTURE)
    frame, features = grid._frame(fixture.x, fixture.labels(), "m")
    figures = {}
    with imported(ARCHIVES[name], ("score_users", "privacy"), work):
        lineage = grid.Lineage(name, str(work / "scratch"))
        for kind in [k for k in grid.LINEAGES[name][1] if k != "HOWSO"]:
            def ranks(target=-1, extra=()):
                return micro_cluster_lift.upload_percentiles(lineage, kind, fixture, frame, features, GUARD_SECRET,
                                                             target, extra)
            nobody = ranks(extra=["nobody"])
            figures[kind] = float(np.mean([ranks(int(c[0]))[c[1:]].mean() - nobody[c[1:]].mean()
                                           for c in fixture.clusters]))
    return figures


@pytest.mark.parametrize("name", sorted(ARCHIVES))
def test_a_member_lifts_its_micro_cluster_no_more_than_stated(name, tmp_path, monkeypatch):
    monkeypatch.setenv("RESULT_HASH_HASH", GUARD_SECRET.hex())
    figures = lifts(name, tmp_path)
    print(name, {kind: round(lift, 4) for kind, lift in figures.items()})
    assert set(figures) == {kind for lineage, kind in LIFT_BOUND if lineage == name}, (name, figures)
    beyond = {kind: lift for kind, lift in figures.items() if lift > LIFT_BOUND[(name, kind)]}
    assert not beyond, (name, beyond, LIFT_BOUND)

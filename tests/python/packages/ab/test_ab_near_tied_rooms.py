"""The near-tied halves (`support/near_tied_rooms.py`) through the AB v7 room's own nodes over the
committed archive, read as the advertiser reads its lists and lookalike statistics: C (a cross of
seeds and seeds planted among the users of the first of two halves a hair apart) plus one
target, its seed list scored (`family_v7/score_users.py`), its lookalike statistics, and its
lookalike at a reach filtered to each half's segment, of which the size estimate is shown.

The room scores every list and lookalike statistic with its one lookalike model, the boosted
trees: the nearest-neighbour scorer learns only in the evaluation of the model kinds. So the lists
and statistics read none of its draws: through the room's nodes no neighbour model is learned, and
with the exact k-th distances restored (`package_patches.kth_distances`, in the package the nodes
import) every list, estimate and statistic is the same to the byte. The scorer's own
rule, in the cross-fit those nodes would read with the neighbours, is held at function level
(`test_exact_comparisons`, AB v7's `_cross_fit` among them)."""
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))

import near_tied_rooms as attack  # noqa: E402
from package_patches import kth_distances  # noqa: E402
from test_ab_near_copies_rooms import SECRET, SpreadRoom  # noqa: E402

# The segments the lookalike is filtered to: the planted half's and the clustered other
# users' (a list under the room's minimum is refused, which is what the advertiser reads).
SEGMENTS = tuple(attack.SEGMENTS[part] for part in ("planted", "cluster"))
# The decimals of the values as ingested: the halves' jitter is a tenth of a unit.
DIGITS = 6


@pytest.fixture(scope="module")
def near_tied(spark, tmp_path_factory):
    fixture = attack.fixture()
    spread = SimpleNamespace(embeddings=[(user, a, b) for user, (a, b) in zip(fixture.ids, fixture.x.tolist())])
    return fixture, SpreadRoom(spread, tmp_path_factory.mktemp("ab_near_tied"), dict(fixture.segments()), DIGITS)


def _watched(fits: list, per_row: bool):
    """A patch of the imported `neighbour_regions` that records every neighbour model learned in
    `fits`, and with `per_row` restores the scorer's exact k-th distances."""
    def patch(neighbour_regions):
        fit = neighbour_regions.SeedNeighbours.fit

        def recorded(self, *args, **kwargs):
            fits.append(args[0].shape[0] if args else None)
            return fit(self, *args, **kwargs)
        neighbour_regions.SeedNeighbours.fit = recorded
        if per_row:
            kth_distances(neighbour_regions)
    return patch


def test_the_lists_and_lookalike_statistics_read_no_draw_of_the_neighbour_scorer(near_tied):
    """C plus a member: the seed list is made and scored, its statistics and its lookalike's
    estimates in each segment shown (or refused as too small), and no neighbour model learned;
    with the scorer's exact k-th distances restored, all of it reads the same. (One upload
    serves: what the nodes learn depends on no target's kind.)"""
    fixture, room = near_tied
    upload = {attack.AUDIENCE: fixture.carrier + [fixture.members[0]]}
    read, statistics = {}, {}
    for per_row in (False, True):
        fits = []
        patches = {"kx_media_dcr.neighbour_regions": _watched(fits, per_row)}
        read[per_row] = room.lists(upload, SECRET, attack.REACH, patches, segments=SEGMENTS, statistics=True)
        statistics[per_row] = room.statistics.pop(attack.AUDIENCE, None)
        assert fits == [], fits
    print(f"estimates {read[False]}")
    # The readout measures what it means to: the seed list is made and scored, its statistics
    # written, and its lookalike shown in some segment.
    assert read[False].get(attack.AUDIENCE), read[False]
    assert statistics[False], statistics[False]
    assert read[True] == read[False]
    assert statistics[True] == statistics[False]

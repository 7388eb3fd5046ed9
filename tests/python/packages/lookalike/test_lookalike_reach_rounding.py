"""The largest lookalike reach of the SQLite package revisions: the scored share rounded to two
places, in percent, with no level lost to binary floating point (0.29 gives 29, not 28)."""
import pytest

from lookalike_sandbox import import_revision, purge_package

RATIOS = [0.29, 0.57, 0.58, 0.14, 0.5, 0.0]


@pytest.mark.parametrize("revision", ["0.1.0", "0.3.0", "compute-v1", "compute-v3"])
def test_largest_reach_is_the_rounded_share(revision, tmp_path):
    import_revision(revision, tmp_path / "pkg")
    try:
        from kx_media_dcr.score_users import _reach_sizes

        tops = []
        for ratio in RATIOS:
            sizes = _reach_sizes({"num_users": round(ratio * 10_000), "publisher_population_size": 10_000})
            assert [reach for reach, _ in sizes] == list(range(1, len(sizes) + 1))
            tops.append(len(sizes))
    finally:
        purge_package()
    assert tops == [29, 57, 58, 14, 50, 0]


# (scored users, publisher population, reach, the users of the audience at the reach): reach /
# 100 / the scored share x the scored users, whose whole part in floating point falls one short
# in each of these (6% of 3,000 users is 179.99... through a share of 0.07).
EXACT_SIZES = [(210, 3000, 6, 180), (300, 3000, 1, 30), (300, 3000, 8, 240), (600, 3000, 15, 450),
               (1500, 3000, 29, 870), (3000, 3000, 29, 870), (600, 3000, 16, 480), (1000, 3000, 6, 180)]


@pytest.mark.parametrize("revision", ["0.1.0", "0.3.0", "compute-v1", "compute-v3"])
def test_reach_sizes_are_exact_in_the_offer_and_the_list(revision, tmp_path):
    """The audience sizes the offer lists and the number of users a list at that reach holds
    are one exact whole part."""
    import_revision(revision, tmp_path / "pkg")
    try:
        from kx_media_dcr.score_users import _list_size, _reach_sizes

        for users, population, reach, expected in EXACT_SIZES:
            entry = {"num_users": users, "publisher_population_size": population}
            assert dict(_reach_sizes(entry))[reach] == expected, (users, reach)
            assert _list_size(entry, reach) == _list_size(entry, float(reach)) == expected, (users, reach)
    finally:
        purge_package()

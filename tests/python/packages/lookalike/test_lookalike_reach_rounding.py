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

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from ab_modules import import_modules, put_api_on_path, write_room  # noqa: E402

put_api_on_path()


@pytest.fixture(scope="session")
def ab(tmp_path_factory):
    return import_modules(tmp_path_factory.mktemp("ab_package"))


@pytest.fixture(scope="session")
def room(tmp_path_factory, ab, spark):
    """The fixture room with its overlap computed once (no noise)."""
    folder = tmp_path_factory.mktemp("ab_room")
    paths = write_room(folder)
    overlap_dir = folder / "compute_overlap"
    overlap_dir.mkdir()
    paths["overlap_dir"] = str(overlap_dir)
    paths["overlap_entries"] = ab["overlap"].overlap_basic(
        audiences_path=paths["audiences"], matching_path=paths["matching"], output_dir=str(overlap_dir),
        temp_dir=str(folder), add_noise=False, ss=spark, min_overlap_size_in_statistics=0)
    paths["overlap"] = str(overlap_dir / "overlap.parquet")
    return paths


# The fixture room at three times the size: its audiences and the seed of its lookalike
# requests hold more users than the minimum audience size, so their figures are shown.
BIG_ROOM_SCALE = 3


@pytest.fixture(scope="session")
def big_room(tmp_path_factory):
    return write_room(tmp_path_factory.mktemp("ab_big_room"), scale=BIG_ROOM_SCALE)


@pytest.fixture(autouse=True)
def no_loaded_configuration(ab):
    """Each test starts without a room configuration loaded by an earlier one."""
    yield
    ab["config"]._LOADED.clear()

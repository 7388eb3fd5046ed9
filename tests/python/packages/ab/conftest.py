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
        temp_dir=str(folder), add_noise=False, ss=spark)
    paths["overlap"] = str(overlap_dir / "overlap.parquet")
    return paths

"""A safe error is one line of bounded length in every lineage, whatever text a participant
gave: each committed package archive (SQLite media insights, Spark media insights v4 and v5,
lookalike, AB media, data labs) is imported as a node imports it, and a text of 10^6 characters
holding "\\nSafe error: " (`forged_lines`) is handed to its readers of uploads (the Parquet check
names a column's type, its time zone included, and the columns it finds twice), to the
package's error itself and to what shows a participant's name; what the node's guard prints
must be one line under the bound, the forged line nowhere."""
import contextlib
import io
import sys
import tarfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))

from forged_lines import FORGED, FORGED_PARQUET, assert_one_safe_line, write_forged_parquet  # noqa: E402

STAND_INS = REPO / "tests" / "stand_ins" / "python"
ARCHIVES = sorted(path for path in (REPO / "assets" / "archives").rglob("*.tar.gz")
                  if path.parent.name in ("media_insights", "lookalike_media", "ab_media", "data_lab")
                  and path.name != "kx_media_dcr_api.tar.gz")
API = REPO / "assets" / "archives" / "data_lab" / "kx_media_dcr_api.tar.gz"
COLUMNS = ("user_id", "segment")


def _forget_package():
    for name in [name for name in sys.modules if name == "kx_media_dcr" or name.startswith("kx_media_dcr.")]:
        del sys.modules[name]


@contextlib.contextmanager
def imported(archive: Path, folder: Path):
    """The archive's package imported from `folder` (the package folder found where the archive
    places it), the stand-ins of the platform on the path; gone again on leaving."""
    with tarfile.open(archive) as tar:
        tar.extractall(folder, filter="data")
    home = next(path.parent.parent for path in folder.rglob("kx_media_dcr/__init__.py"))
    saved = list(sys.path)
    _forget_package()
    sys.path[:0] = [str(STAND_INS), str(home)]
    if archive.parent.name == "data_lab":
        # The data-lab revisions import their result models from the API package.
        with tarfile.open(API) as tar:
            tar.extractall(folder / "api", filter="data")
        sys.path.append(str(folder / "api"))
    try:
        import importlib

        importlib.import_module("kx_media_dcr")
        yield importlib.import_module("kx_media_dcr.strict_input"), importlib.import_module("kx_media_dcr.error")
    finally:
        _forget_package()
        sys.path[:] = saved


def printed(run) -> str:
    """What the platform's guard prints of the error `run()` raises."""
    from korvantix_util.error import catch_safe_error

    stderr = io.StringIO()
    with contextlib.redirect_stderr(stderr), pytest.raises(SystemExit):
        with catch_safe_error():
            run()
    return stderr.getvalue()


@pytest.fixture(scope="module")
def forged_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("forged")
    return {case: write_forged_parquet(case, folder / case / "dataset.parquet", COLUMNS) for case in FORGED_PARQUET}


@pytest.mark.parametrize("archive", ARCHIVES, ids=[f"{p.parent.name}/{p.name}" for p in ARCHIVES])
def test_every_safe_error_of_a_lineage_is_one_bounded_line(tmp_path, forged_files, archive):
    with imported(archive, tmp_path) as (strict_input, error):
        name = strict_input.shown(FORGED)
        assert "\n" not in name and "\r" not in name and "\x1b" not in name and "\u2028" not in name
        assert len(name) < 1_000
        refusals = {}
        for case, path in forged_files.items():
            refusals[case] = assert_one_safe_line(printed(lambda: strict_input.check_parquet(str(path), "segments",
                                                                                              COLUMNS)))
        assert refusals["forged-time-zone"].startswith(
            "The segments dataset has a column 'user_id' of type timestamp[us, tz=UTC\\nSafe error: forged line\\r")
        assert refusals["forged-column-names"].startswith(
            "The segments dataset has two columns named 'UTC\\nSafe error: forged line")
        # Whatever text reaches the package's error, the guard prints one line of it.
        whole = assert_one_safe_line(printed(lambda: (_ for _ in ()).throw(error.MediaDcrError.from_safe(FORGED))))
        assert whole.startswith("UTC\\nSafe error: forged line\\r\\x1b[2K\\u2028xxx")

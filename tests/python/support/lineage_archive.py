"""A lineage's package imported from its committed archive, as the function-level suites of the
seed bound read it: the archive unpacked once into a folder of its own and its modules imported
with the stand-ins first on the path; the package forgotten again afterwards, so that the next
lineage's archive is imported afresh."""
import contextlib
import importlib
import sys
import tarfile
from pathlib import Path
from typing import Dict, Iterator, Sequence

REPO = Path(__file__).resolve().parents[3]
ARCHIVES = REPO / "assets" / "archives"
STAND_INS = REPO / "tests" / "stand_ins" / "python"
PACKAGE = "kx_media_dcr"


def forget() -> None:
    for name in [m for m in sys.modules if m.split(".")[0] in (PACKAGE, PACKAGE + "_api")]:
        del sys.modules[name]


# The archives a lineage's package imports beside itself: the data labs' result models.
COMPANIONS = {"data_lab/": ("data_lab/kx_media_dcr_api.tar.gz",)}


@contextlib.contextmanager
def imported(archive: str, names: Sequence[str], target: Path) -> Iterator[Dict[str, object]]:
    """The modules `names` of the package in `archive` (relative to assets/archives), unpacked
    into `target` with the archives it imports beside itself (`COMPANIONS`), by name."""
    companions = [c for prefix, named in COMPANIONS.items() if archive.startswith(prefix) for c in named]
    for name in [archive, *companions]:
        with tarfile.open(ARCHIVES / name) as tar:
            tar.extractall(target, filter="data")
    # The older lookalike archives hold the package under a folder named by its version.
    root = min((p.parent.parent for p in target.rglob(f"{PACKAGE}/__init__.py")), key=lambda p: len(p.parts))
    forget()
    saved = list(sys.path)
    sys.path[:0] = [str(STAND_INS), str(root)]
    try:
        yield {name: importlib.import_module(f"{PACKAGE}.{name}") for name in names}
    finally:
        forget()
        sys.path[:] = saved

"""The shared bound module (`seed_bound.py` of the media insights base) imported from its source,
with the modules it draws its noise from, as a package of its own: a test of the rule reads the
source as it is, beside any archive a test imports."""
import importlib
import sys
import types
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
BASE = REPO / "assets" / "packages" / "kx_media_dcr" / "media_insights" / "base" / "kx_media_dcr"
STAND_INS = REPO / "tests" / "stand_ins" / "python"
PACKAGE = "seed_bound_source_package"


def load(name: str = "seed_bound"):
    """The module `name` of the base's source (seed_bound, privacy), in a package that holds the
    base's folder alone: its relative imports read the same source."""
    if str(STAND_INS) not in sys.path:
        sys.path.append(str(STAND_INS))
    if PACKAGE not in sys.modules:
        package = types.ModuleType(PACKAGE)
        package.__path__ = [str(BASE)]
        sys.modules[PACKAGE] = package
    return importlib.import_module(f"{PACKAGE}.{name}")

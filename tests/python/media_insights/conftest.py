import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

from mi_helpers import pb  # noqa: F401  (the session fixture of the media insights suites)

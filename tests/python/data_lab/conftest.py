import sys
from pathlib import Path

# Helper modules that more than one suite uses.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

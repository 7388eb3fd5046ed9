import sys
from pathlib import Path

# Helper modules that more than one suite uses: test_skipped_nesting.py loads the other
# suites' room helpers, which import them.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

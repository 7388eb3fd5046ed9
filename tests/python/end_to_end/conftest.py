import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

# The model libraries start one thread per core by default; one keeps small fits fast on a
# shared machine (set before anything loads them).
os.environ.setdefault("OMP_NUM_THREADS", "1")

"""The examples of examples/ run against the module under test and report every check
as passed (each example prints "ok" where it verified a room)."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import _pvl_py

EXAMPLES = Path(__file__).resolve().parents[3] / "examples"


@pytest.mark.parametrize("name,checks", [
    ("compile_example.py", 2),
    ("data_lab_room.py", 1),
    ("media_insights_room.py", 1),
    ("lookalike_media_room.py", 1),
    ("ab_media_room.py", 1),
])
def test_example_runs_and_verifies(name, checks):
    module_dir = str(Path(_pvl_py.__file__).parent)
    environment = dict(os.environ, PYTHONPATH=module_dir)
    result = subprocess.run([sys.executable, str(EXAMPLES / name)], cwd=EXAMPLES.parent, env=environment,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count(": ok") == checks, result.stdout
    assert "differs" not in result.stdout and "missing" not in result.stdout

"""Sandbox for running the room's scripts for real.

The scripts use the platform's fixed paths (/input, /output, /scratch, /tmp,
/sys/fs/cgroup, /nix/store). They prefix each of them with PVL_SANDBOX_ROOT,
which the worker never sets; here it points at a temporary folder laid out
like the container. Node commands are run as the room writes them, with
their absolute /input, /output and /bin paths mapped into that folder and
"python" mapped to the test's interpreter.
"""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
ASSETS = REPO / "assets"
VALIDATION_ASSETS = ASSETS / "validation"
PYTHON_ENV_ASSETS = ASSETS / "python_env"
STAND_INS = REPO / "tests" / "stand_ins"
FIXTURES = Path(__file__).resolve().parent / "fixtures"

MIB = 1024 * 1024
GIB = 1024 * MIB


class Sandbox:
    def __init__(self, root: Path):
        self.root = root
        for folder in ("input", "output", "scratch", "tmp", "bin", "sys/fs/cgroup"):
            (root / folder).mkdir(parents=True, exist_ok=True)
        shutil.copy(STAND_INS / "bin" / "validate", root / "bin" / "validate")
        self.validate_log = root / "validate_calls.jsonl"
        self.spark_log = root / "spark_calls.jsonl"
        self.env = dict(os.environ)
        self.env.update(
            {
                "PVL_SANDBOX_ROOT": str(root),
                "PATH": f"{STAND_INS / 'bin'}:{Path(sys.executable).parent}:{os.environ['PATH']}",
                "PYTHONPATH": str(STAND_INS / "python"),
                "STAND_IN_VALIDATE_LOG": str(self.validate_log),
                "STAND_IN_SPARK_LOG": str(self.spark_log),
            }
        )

    def path(self, absolute: str) -> Path:
        return self.root / absolute.lstrip("/")

    def map_argument(self, argument: str) -> str:
        if argument == "python":
            return sys.executable
        if argument.startswith(("/input/", "/output/", "/bin/", "/scratch/")):
            return str(self.path(argument))
        return argument

    def mount_file(self, mount_path: str, source) -> Path:
        target = self.path("/input/" + mount_path)
        target.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(source, (bytes, str)):
            target.write_bytes(source.encode() if isinstance(source, str) else source)
        else:
            shutil.copy(source, target)
        return target

    def set_memory_limit(self, value):
        (self.root / "sys/fs/cgroup/memory.max").write_text(f"{value}\n")

    def run(self, command, extra_env=None, timeout=600):
        env = dict(self.env)
        env.update(extra_env or {})
        return subprocess.run(
            [self.map_argument(argument) for argument in command],
            env=env,
            cwd=self.root,
            capture_output=True,
            text=True,
            timeout=timeout,
        )

    def validate_calls(self):
        if not self.validate_log.exists():
            return []
        return [json.loads(line) for line in self.validate_log.read_text().splitlines()]

    def spark_calls(self):
        if not self.spark_log.exists():
            return []
        return [json.loads(line) for line in self.spark_log.read_text().splitlines()]

    def output_report(self):
        return json.loads(self.path("/output/validation-report.json").read_text())


@pytest.fixture
def sandbox(tmp_path):
    return Sandbox(tmp_path / "root")


def validation_config(columns, table=None):
    config = {"columns": columns}
    if table is not None:
        config["table"] = table
    return json.dumps({"version": "v0", "config": config}, separators=(",", ":"))


def unique_on(*column_lists):
    return {"uniqueness": {"uniqueKeys": [{"columns": list(columns)} for columns in column_lists]}}

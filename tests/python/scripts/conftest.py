"""Sandbox for running the room's scripts for real.

The scripts use the platform's fixed paths (/input, /output, /scratch, /tmp,
/sys/fs/cgroup, /nix/store). They prefix each of them with PVL_SANDBOX_ROOT,
which the worker never sets; here it points at a temporary folder laid out
like the container. Node commands are run as the room writes them, with
their absolute /input, /output and /bin paths mapped into that folder and
"python" mapped to the test's interpreter.
"""
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
ASSETS = REPO / "assets"
VALIDATION_ASSETS = ASSETS / "validation"
PYTHON_ENV_ASSETS = ASSETS / "python_env"
STAND_INS = REPO / "tests" / "stand_ins"
FIXTURES = Path(__file__).resolve().parent / "fixtures"
# The Spark suites' runner of a script as this process's main program.
SPARK_SANDBOX = REPO / "tests" / "python" / "packages" / "spark" / "sandbox.py"
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))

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

    def run_here(self, command, spark, extra_env=None):
        """Runs a Python node command (`python script arguments...`) as the main program of this
        process, as `run` would run it, except that its Spark is `spark`, this process's session
        (the stand-in helper keeps it open), instead of a Spark of its own. The result holds the
        program's status and its output, that of the programs it starts included. The
        environment and the session's settings the program changed are restored after it."""
        run_main = _spark_sandbox().run_main
        interpreter, script, *arguments = [self.map_argument(argument) for argument in command]
        assert interpreter == sys.executable, command
        env = dict(self.env, STAND_IN_SPARK_SHARED="1", **(extra_env or {}))
        saved_env, saved_conf = dict(os.environ), spark.conf.getAll
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            sys.stdout.flush()
            sys.stderr.flush()
            saved_fds = os.dup(1), os.dup(2)
            os.dup2(out.fileno(), 1)
            os.dup2(err.fileno(), 2)
            try:
                done = run_main(Path(script), self.root, env, STAND_INS / "python", arguments)
            finally:
                os.dup2(saved_fds[0], 1)
                os.dup2(saved_fds[1], 2)
                os.close(saved_fds[0])
                os.close(saved_fds[1])
                os.environ.clear()
                os.environ.update(saved_env)
                _restore_conf(spark, saved_conf)
            out.seek(0)
            err.seek(0)
            done.stdout += out.read().decode(errors="replace")
            done.stderr += err.read().decode(errors="replace")
        return done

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


def _spark_sandbox():
    """The Spark suites' module `sandbox`, loaded from its file once (under its own name, which
    those suites import it by), without adding their folder to the module path."""
    if "sandbox" not in sys.modules:
        spec = importlib.util.spec_from_file_location("sandbox", SPARK_SANDBOX)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        sys.modules["sandbox"] = module
    return sys.modules["sandbox"]


def _restore_conf(spark, saved):
    """Gives the session's runtime settings the values `saved` again."""
    for key, value in spark.conf.getAll.items():
        if saved.get(key) != value and spark.conf.isModifiable(key):
            if key in saved:
                spark.conf.set(key, saved[key])
            else:
                spark.conf.unset(key)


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

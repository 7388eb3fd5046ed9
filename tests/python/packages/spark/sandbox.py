"""Runs room scripts in this test process, each in a container-like folder, all sharing the
suite's one Spark session.

A node's folder holds input/ (its mounts: the script, the package archive, files and copies
of other nodes' outputs), output/, tmp/ and scratch/. The scripts prefix their fixed paths
with PVL_SANDBOX_ROOT, which the enclave worker never sets. The stand-in korvantix_util keeps
the Spark session alive between scripts (STAND_IN_SPARK_SHARED); `run_script` starts that
session with the suites' settings (support/suite_spark.py) when a script runs before any test
took the fixture `spark`.
"""
import atexit
import contextlib
import io
import json
import logging
import os
import runpy
import shutil
import subprocess
import sys
import traceback
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, Optional, Sequence, Union

REPO = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(REPO / "tests" / "python" / "support"))
import suite_spark  # noqa: E402
from script_assets import copy_script  # noqa: E402
STAND_INS = REPO / "tests" / "stand_ins" / "python"
ARCHIVES = REPO / "assets" / "archives"
PACKAGE = "kx_media_dcr"
# The computation hash every node sees unless a test gives another; it seeds the noise.
SANDBOX_RESULT_HASH = "0a1b2c3d" + "0" * 56


@dataclass
class NodeResult:
    code: int
    stderr: str
    output: Path

    @property
    def returncode(self) -> int:
        return self.code

    def json(self, name: str):
        return json.loads((self.output / name).read_text())

    @property
    def safe_error(self) -> Optional[str]:
        for line in self.stderr.splitlines():
            if line.startswith("Safe error: "):
                return line[len("Safe error: "):]
        return None


def _forget_package() -> None:
    for name in [m for m in sys.modules if m == PACKAGE or m.startswith(PACKAGE + ".")]:
        module = sys.modules.pop(name)
        # A node's process closes its open scope at exit; here many nodes share one process, and
        # each import's exit hook would keep its package (every module of it) alive to the end.
        hook = getattr(module, "_close_open_scope", None)
        if hook is not None:
            atexit.unregister(hook)
    logging.getLogger("kx-media-dcr").handlers.clear()


@contextlib.contextmanager
def environment(settings: Dict[str, str]):
    """`settings` added to the environment for the length of the with-block. The task's secret
    is the one `settings` gives or none: a node never reads the one the test process holds
    (the suites' default), so a node run without it fails as the worker's would."""
    saved = {key: os.environ.get(key) for key in {*settings, "RESULT_HASH_HASH"}}
    os.environ.pop("RESULT_HASH_HASH", None)
    os.environ.update(settings)
    try:
        yield
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def run_script(node_root: Path, script: Path, script_mount: str, archive: Path,
               mounts: Dict[str, Union[bytes, str, Path]], env: Optional[Dict[str, str]] = None,
               link: bool = False) -> NodeResult:
    """Runs `script` as the main program of a fresh node folder. A mount that is a Path is
    copied (a file or a whole folder, a symbolic link kept as one), or with `link`
    hard-linked file by file (a benchmark's gigabytes of inputs are then not written twice;
    nodes never write their inputs); bytes or text are written as a file."""
    prepare_node(node_root, script, script_mount, archive, mounts, link)
    return run_prepared(node_root, script_mount, env)


def prepare_node(node_root: Path, script: Path, script_mount: str, archive: Path,
                 mounts: Dict[str, Union[bytes, str, Path]], link: bool = False) -> None:
    """The node folder of `run_script`, made afresh, its inputs mounted; nothing run."""
    if node_root.exists():
        shutil.rmtree(node_root)
    inputs = node_root / "input"
    for sub in ("input", "output", "tmp", "scratch"):
        (node_root / sub).mkdir(parents=True)
    copy_script(script, inputs / script_mount)
    shutil.copy(archive, inputs / "kx_media_dcr.tar.gz")
    for name, content in mounts.items():
        target = inputs / name
        if isinstance(content, Path):
            if content.is_dir():
                # A link in an upload stays a link, as a participant's upload would hold it.
                shutil.copytree(content, target, symlinks=True, copy_function=os.link if link else shutil.copy2)
            elif content.is_symlink():
                target.symlink_to(os.readlink(content))
            else:
                (os.link if link else shutil.copy)(content, target)
        else:
            target.write_bytes(content.encode() if isinstance(content, str) else content)


def run_prepared(node_root: Path, script_mount: str, env: Optional[Dict[str, str]] = None) -> NodeResult:
    """Runs the script of a node folder that `prepare_node` made, over whatever its folders hold
    (a run before may have left files in them)."""
    inputs = node_root / "input"
    suite_spark.ensure_session()
    settings = {"PVL_SANDBOX_ROOT": str(node_root), "STAND_IN_SPARK_SHARED": "1",
                "RESULT_HASH_HASH": SANDBOX_RESULT_HASH, **(env or {})}
    saved_path = list(sys.path)
    if str(STAND_INS) not in sys.path:
        sys.path.insert(0, str(STAND_INS))
    _forget_package()
    stderr, code = io.StringIO(), 0
    try:
        with environment(settings), contextlib.redirect_stderr(stderr):
            runpy.run_path(str(inputs / script_mount), run_name="__main__")
    except SystemExit as exit_:
        code = exit_.code if isinstance(exit_.code, int) else 1
    finally:
        _forget_package()
        sys.path[:] = saved_path
    return NodeResult(code, stderr.getvalue(), node_root / "output")


def main_status(script: Path) -> int:
    """Runs `script` as the main program; the status the interpreter would end with: that of
    sys.exit (a message given to it is written to the error stream, status 1) or, after an
    uncaught exception, status 1 with its traceback written to the error stream."""
    try:
        runpy.run_path(str(script), run_name="__main__")
    except SystemExit as exit_:
        if exit_.code is None or isinstance(exit_.code, int):
            return exit_.code or 0
        print(exit_.code, file=sys.stderr)
        return 1
    except Exception:  # an uncaught error ends the program with its traceback
        traceback.print_exc()
        return 1
    return 0


def run_main(script: Path, cwd: Path, env: Dict[str, str], modules: Path,
             arguments: Sequence[str] = ()) -> subprocess.CompletedProcess:
    """Runs `script` as the main program of this process, as `python script arguments...` would
    run it in `cwd` with `env` added to its environment and `modules` on its module path; the result
    holds what the interpreter would give: the status of sys.exit (a message given to it is
    written to the error stream, status 1) or, after an uncaught exception, its traceback and
    status 1. The libraries a script imports stay loaded for the next run; the package does not."""
    saved_path, saved_argv, saved_cwd = list(sys.path), list(sys.argv), os.getcwd()
    sys.path[:0] = [str(script.parent), str(modules)]
    sys.argv = [str(script), *arguments]
    os.chdir(cwd)
    _forget_package()
    stdout, stderr = io.StringIO(), io.StringIO()
    try:
        with environment(env), contextlib.redirect_stderr(stderr), contextlib.redirect_stdout(stdout):
            code = main_status(script)
    finally:
        _forget_package()
        os.chdir(saved_cwd)
        sys.argv[:] = saved_argv
        sys.path[:] = saved_path
    return subprocess.CompletedProcess([sys.executable, str(script), *arguments], code, stdout.getvalue(), stderr.getvalue())


@contextlib.contextmanager
def imported_package(archive: Path, target: Path):
    """Unpacks the archive and imports the package into this process, for direct calls; on
    leaving, the package and its search path are gone again, so later script runs import
    the package of their own archive."""
    import importlib
    import tarfile

    target.mkdir(parents=True, exist_ok=True)
    with tarfile.open(archive) as tar:
        tar.extractall(target, filter="data")
    saved_path = list(sys.path)
    _forget_package()
    sys.path[:0] = [str(STAND_INS), str(target)]
    try:
        yield importlib.import_module(PACKAGE)
    finally:
        _forget_package()
        sys.path[:] = saved_path

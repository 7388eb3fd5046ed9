"""The Python examples of docs/api.md and of the README's quick start run against the module
under test and print what the text after each says they print; mypy accepts them against the
module's type stubs, and the stubs match the module (mypy's stubtest)."""
import contextlib
import io
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _pvl_py

ROOT = Path(__file__).resolve().parents[3]
API = ROOT / "docs" / "api.md"
README = ROOT / "README.md"
STUBS = ROOT / "src" / "module"

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)


def examples(text):
    """(python source, expected output or None, line number) of every Python block, in order.
    A text block that follows a Python block, with no heading or other block between, is what
    that Python block prints."""
    found = []
    last_end = 0
    for match in FENCE.finditer(text):
        language, body = match.group(1), match.group(2)
        line = text.count("\n", 0, match.start()) + 1
        between = text[last_end:match.start()]
        if language == "python":
            found.append([body, None, line])
        elif language == "text" and found and found[-1][1] is None and "\n#" not in "\n" + between:
            found[-1][1] = body
        last_end = match.end()
    return found


def section(text, heading):
    start = text.index(heading + "\n")
    end = text.find("\n## ", start + len(heading))
    return text[start:end if end >= 0 else len(text)]


def quick_start():
    return examples(section(README.read_text(encoding="utf-8"), "## Quick start"))


def run(blocks, where):
    """Runs the blocks in order in one namespace (each may use the names of those before it),
    from the repository root, and compares what each prints with its expected output."""
    namespace = {"__name__": "__docs__"}
    cwd = os.getcwd()
    os.chdir(ROOT)
    try:
        for source, expected, line in blocks:
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                exec(compile(source, f"{where}:{line}", "exec"), namespace)
            if expected is not None:
                assert out.getvalue() == expected, f"{where}:{line} printed\n{out.getvalue()}"
    finally:
        os.chdir(cwd)


def test_every_function_and_class_has_its_entry_and_example():
    text = API.read_text(encoding="utf-8")
    headings = re.findall(r"^### `(\w+)", text, re.M)
    assert sorted(headings) == sorted(_pvl_py.__all__)
    code = "\n".join(source for source, _, _ in examples(text))
    for name in _pvl_py.__all__:
        assert re.search(r"\b_pvl_py\.%s\b" % name, code), f"no example uses {name}"


def test_the_api_reference_examples_run_and_print_what_it_says():
    blocks = examples(API.read_text(encoding="utf-8"))
    assert len(blocks) > 37
    run(blocks, "docs/api.md")


def test_the_quick_start_runs_and_prints_what_the_readme_says():
    blocks = quick_start()
    assert len(blocks) == 1 and blocks[0][1] is not None
    run(blocks, "README.md")


def mypy_env():
    """The environment of a mypy run: the stubs from the source, the module under test where the
    suite imports it from. The checks are static: they run once, in the test command's first
    pass (the other interpreters' passes install no mypy, the sanitized pass repeats nothing)."""
    pytest.importorskip("mypy", reason="the test requirements install mypy")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the stubs and examples are checked in the unsanitized pass")
    path = os.pathsep.join([str(Path(_pvl_py.__file__).parent), os.environ.get("PYTHONPATH", "")])
    return dict(os.environ, MYPYPATH=str(STUBS), PYTHONPATH=path)


def mypy_config(folder):
    """A configuration of mypy's defaults, so that no configuration of the machine's applies."""
    path = folder / "mypy.ini"
    path.write_text("[mypy]\n", encoding="utf-8")
    return str(path)


def test_the_stubs_match_the_module(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_pvl_py", "--mypy-config-file", mypy_config(tmp_path)],
                            env=mypy_env(), capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_accepts_the_examples_against_the_stubs(tmp_path):
    for name, blocks in (("api_examples.py", examples(API.read_text(encoding="utf-8"))),
                         ("quick_start.py", quick_start())):
        (tmp_path / name).write_text("\n".join(source for source, _, _ in blocks), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", mypy_config(tmp_path), "--strict", "--cache-dir", str(tmp_path / "cache"),
         str(tmp_path / "api_examples.py"), str(tmp_path / "quick_start.py")],
        env=mypy_env(), capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr

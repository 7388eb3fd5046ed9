"""The test command's choice of the Java runtime for the Spark suites (tools/find_java.sh): the
one JAVA_HOME names first, then the one on the path, then the oldest of 17 or later in the
folder of installed runtimes; nothing (so that one is installed) where none of 17 or later is
found. Runtimes here are stand-ins that print a version as a Java runtime does."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

PROBE = Path(__file__).resolve().parents[3] / "tools" / "find_java.sh"


def runtime(home: Path, version: str) -> Path:
    """A stand-in runtime under `home` whose `java -version` names `version`."""
    java = home / "bin" / "java"
    java.parent.mkdir(parents=True)
    java.write_text(f'#!/bin/sh\necho \'openjdk version "{version}" 2025-04-15\' >&2\n')
    java.chmod(0o755)
    return java


@pytest.fixture
def world(tmp_path):
    """Runtimes of several versions: some installed in the folder of runtimes, one elsewhere, and
    one on a folder meant for the path."""
    folder = tmp_path / "jvm"
    java = {name: runtime(folder / name, version) for name, version in
            (("java-21", "21.0.4"), ("java-17", "17.0.15"), ("java-11", "11.0.2"))}
    java["home-25"] = runtime(tmp_path / "elsewhere" / "java-25", "25.0.1")
    java["path-22"] = runtime(tmp_path / "onpath" / "java-22", "22.0.2")
    java["path-1.8"] = runtime(tmp_path / "old" / "java-8", "1.8.0_412")
    return tmp_path, java


def chosen(folder: Path, java_home=None, path_java=None) -> str:
    """The runtime the probe picks; the path holds the stand-in given and the probe's own tools,
    so that a Java runtime of this machine is never seen."""
    tools = folder.parent / "tools"
    if not tools.exists():
        tools.mkdir()
        for name in ("sed", "head"):
            (tools / name).symlink_to(shutil.which(name))
    env = {"PATH": os.pathsep.join(([str(path_java.parent)] if path_java else []) + [str(tools)]),
           "PVL_JVM_FOLDER": str(folder)}
    if java_home:
        env["JAVA_HOME"] = str(java_home.parent.parent)
    return subprocess.run([shutil.which("bash"), "-c", f'. "{PROBE}"; find_java'], env=env, capture_output=True,
                          text=True, check=True).stdout.strip()


def test_the_runtime_named_by_java_home_comes_first(world):
    root, java = world
    assert chosen(root / "jvm", java_home=java["home-25"], path_java=java["path-22"]) == str(java["home-25"])
    # A JAVA_HOME older than 17 is passed over for the one on the path.
    assert chosen(root / "jvm", java_home=java["path-1.8"], path_java=java["path-22"]) == str(java["path-22"])


def test_the_oldest_installed_runtime_of_17_or_later_where_none_is_named(world):
    root, java = world
    assert chosen(root / "jvm") == str(java["java-17"])
    assert chosen(root / "jvm", path_java=java["path-1.8"]) == str(java["java-17"])


def test_nothing_is_chosen_where_no_runtime_of_17_or_later_is_found(world):
    root, java = world
    empty = root / "none"
    empty.mkdir()
    assert chosen(empty) == ""
    assert chosen(empty, java_home=java["path-1.8"], path_java=java["path-1.8"]) == ""

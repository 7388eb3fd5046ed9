"""A write that fails part-way, for tests of nodes that must fail closed: the files a node opens
for writing below a folder are counted, and the chosen one is created with a few bytes and then
fails as a full disk does."""
import builtins
import contextlib
import errno
import os
from pathlib import Path
from typing import List, Optional

NO_SPACE = "The computation failed: no space left on the device"


def _writes(mode) -> bool:
    return isinstance(mode, str) and any(flag in mode for flag in "wax+")


@contextlib.contextmanager
def failing_write(folder: Path, at: Optional[int] = None):
    """Counts, in the list it yields, the files opened for writing below `folder` while the
    with-block runs (Python's own writes: the copies of Spark's files, JSON and CSV files); the
    `at`-th of them (from 1; none when None) is left holding a few bytes and its opening fails
    with "No space left on device"."""
    real_open = builtins.open
    folder = Path(os.path.abspath(folder))
    opened: List[str] = []

    def patched(file, mode="r", *args, **kwargs):
        if isinstance(file, (str, os.PathLike)) and _writes(mode) and Path(os.path.abspath(file)).is_relative_to(folder):
            opened.append(os.fspath(file))
            if len(opened) == at:
                with real_open(file, "wb") as partial:
                    partial.write(b"partial")
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real_open(file, mode, *args, **kwargs)

    builtins.open = patched
    try:
        yield opened
    finally:
        builtins.open = real_open


def left_behind(folder: Path) -> List[str]:
    """Every entry below `folder`, hidden ones included."""
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, dirs, files in os.walk(folder) for name in dirs + files)

"""A write that fails part-way, for tests of nodes that must fail closed: the files a node opens
for writing or renames into place below a folder are counted, and the chosen one fails as a full
disk does (a file opened is first created with a few bytes; a rename, which needs room for the
new name, leaves the file where it was)."""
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
    """Counts, in the list it yields, the files opened for writing or renamed to a name below
    `folder` while the with-block runs (Python's own writes: Spark's files moved into place,
    JSON and CSV files); the `at`-th of them (from 1; none when None) fails with "No space left
    on device", a file opened left holding a few bytes."""
    real_open, real_rename = builtins.open, os.rename
    folder = Path(os.path.abspath(folder))
    opened: List[str] = []

    def renamed(source, target, *args, **kwargs):
        if isinstance(target, (str, os.PathLike)) and Path(os.path.abspath(target)).is_relative_to(folder):
            opened.append(os.fspath(target))
            if len(opened) == at:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real_rename(source, target, *args, **kwargs)

    def patched(file, mode="r", *args, **kwargs):
        if isinstance(file, (str, os.PathLike)) and _writes(mode) and Path(os.path.abspath(file)).is_relative_to(folder):
            opened.append(os.fspath(file))
            if len(opened) == at:
                with real_open(file, "wb") as partial:
                    partial.write(b"partial")
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real_open(file, mode, *args, **kwargs)

    builtins.open, os.rename = patched, renamed
    try:
        yield opened
    finally:
        builtins.open, os.rename = real_open, real_rename


def left_behind(folder: Path) -> List[str]:
    """Every entry below `folder`, hidden ones included."""
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, dirs, files in os.walk(folder) for name in dirs + files)

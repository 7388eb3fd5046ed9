"""Uploads that are no regular file, written once for every reader of a participant's file (a
table, a Parquet file or part file, a request, the views' request file) and run through each
lineage's own entry: a named pipe (whose reading would wait for ever for a writer), a socket
and a folder where a file belongs, each made in the test's own folder. Every reader refuses
each before it reads a byte, in one safe line naming the upload and what it found
(`refusal`), and never waits: `within_limit` fails a test whose reader blocks rather than let it
hang.

`IRREGULAR` maps each case to what the refusal names; `make_irregular` makes the case at a path.

`LINKS` are symbolic links where a file belongs, whatever they lead to (a file out of the input
folder holding another party's rows, nothing, themselves, a device that never ends, the
process's environment): each is refused as a link (`link_refusal`) before anything is read,
never taken for a file not published. `make_device` makes a device where the test may."""
import contextlib
import os
import signal
import socket
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Dict

IRREGULAR: Dict[str, str] = {"named pipe": "a named pipe", "socket": "a socket", "folder": "a folder"}
# The longest a reader may take to refuse one (it reads nothing, so it takes milliseconds).
LIMIT_SECONDS = 5


def refusal(where: str, case: str) -> str:
    """The safe error of the upload `where` names made as `case`."""
    return f"{where} is {IRREGULAR[case]}, not a regular file; only regular files are read"


# {case: what the link at the file's place leads to ("{outside}" a file out of the input folder)}
LINKS: Dict[str, str] = {
    "link out of the input": "{outside}",
    "dangling link": "{outside}.gone",
    "link loop": "{self}",
    "link to a device": "/dev/zero",
    "link to the process environment": "/proc/self/environ",
}
# The rows of the file out of the input folder that a link leads to; never read.
OUTSIDE_ROWS = "k,other_party\n1,s3cret-row\n"


def link_refusal(where: str) -> str:
    """The safe error of the upload `where` names, made as a case of LINKS."""
    return f"{where} holds a symbolic link; an upload is read from its own files only"


def make_link(case: str, path: Path, outside: Path) -> Path:
    """Makes `path` (its folder made first) the link of the case of LINKS; `outside` is a file out
    of the input folder, written with OUTSIDE_ROWS; returns `path`."""
    path, outside = Path(path), Path(outside)
    path.parent.mkdir(parents=True, exist_ok=True)
    outside.parent.mkdir(parents=True, exist_ok=True)
    outside.write_text(OUTSIDE_ROWS)
    os.symlink(LINKS[case].format(outside=outside, self=path), path)
    return path


def make_device(path: Path) -> bool:
    """Makes `path` a character device that never ends (as /dev/zero); False where this process
    may not make devices."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    try:
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
    except PermissionError:
        return False
    return True


def make_irregular(case: str, path: Path) -> Path:
    """Makes `path` (its folder made first) the case of IRREGULAR; returns `path`."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if case == "named pipe":
        os.mkfifo(path)
    elif case == "folder":
        path.mkdir()
        (path / "dataset.csv").write_text("u1,m1\n")
    elif case == "socket":
        # A socket's path is bounded (108 bytes): it is bound by its name from its own folder.
        cwd = os.getcwd()
        os.chdir(path.parent)
        try:
            with socket.socket(socket.AF_UNIX) as bound:
                bound.bind(path.name)
        finally:
            os.chdir(cwd)
    else:
        raise ValueError(case)
    return path


@dataclass(frozen=True)
class Irregular:
    """A file a test publishes as the case of IRREGULAR it names (a room's harness makes it at
    the file's mount, `make_irregular`)."""
    case: str


class Blocked(Exception):
    """A reader that did not return within LIMIT_SECONDS."""


@contextlib.contextmanager
def within_limit(seconds: float = LIMIT_SECONDS):
    """Fails the with-block (`Blocked`) where it runs longer than `seconds`: a read that blocks
    on a named pipe is interrupted by the alarm, so the test fails rather than hang."""
    def expired(signum, frame):
        raise Blocked(f"a reader blocked for more than {seconds} s")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)

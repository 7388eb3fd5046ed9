"""Uploads that are no regular file, written once for every reader of a participant's file (a
table, a Parquet file or part file, a request, the views' request file) and run through each
lineage's own entry: a named pipe (whose reading would wait for ever for a writer), a socket
and a folder where a file belongs, each made in the test's own folder. Every reader refuses
each before it reads a byte, in one safe line naming the upload and what it found
(`refusal`), and never waits: `within_limit` fails a test whose reader blocks rather than let it
hang.

`IRREGULAR` maps each case to what the refusal names; `make_irregular` makes the case at a path."""
import contextlib
import os
import signal
import socket
from dataclasses import dataclass
from pathlib import Path
from typing import Dict

IRREGULAR: Dict[str, str] = {"named pipe": "a named pipe", "socket": "a socket", "folder": "a folder"}
# The longest a reader may take to refuse one (it reads nothing, so it takes milliseconds).
LIMIT_SECONDS = 5


def refusal(where: str, case: str) -> str:
    """The safe error of the upload `where` names made as `case`."""
    return f"{where} is {IRREGULAR[case]}, not a regular file; only regular files are read"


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

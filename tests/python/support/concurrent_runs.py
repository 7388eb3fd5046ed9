"""Runs of one node beside each other in one folder, and the temporaries that other runs left
there, over or still going: two runs started together must both succeed (neither removes what
the other writes, nor fails on what the other removed first, nor meets the other unpacking the
package into their one root), and a run removes the temporaries of runs that are over (their
lock free, whatever process id their name holds: the run may have been one of another process-id
namespace) and keeps those of runs that go on (their lock held, whatever id their name holds).

Each run is a child forked from the test process (which has the libraries loaded already); the
children of a pair wait on one pipe, so that they start at the same instant."""
import contextlib
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional, Tuple

LOCK = ".lock"
# Holds an exclusive lock on the file argv[1] until its input closes: a run that goes on.
_HOLDER = ("import fcntl, os, sys\n"
           "descriptor = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
           "fcntl.flock(descriptor, fcntl.LOCK_EX)\n"
           "print('held', flush=True)\n"
           "sys.stdin.read()\n")


def reaped_pid() -> int:
    """The id of a process that ended and was reaped: no process of that id runs (until the
    kernel gives the id out again, which takes a whole round of ids). The process is spawned
    (a program that does nothing), not forked: a fork copies the test process's page tables,
    which hold the loaded libraries, and costs thirty times as long."""
    true = shutil.which("true")
    if true is None:
        pid = os.fork()
        if pid == 0:
            os._exit(0)
    else:
        pid = os.posix_spawn(true, [true], {})
    os.waitpid(pid, 0)
    return pid


def _code(result) -> Optional[int]:
    return getattr(result, "returncode", getattr(result, "code", None))


def _paced_unpacking() -> None:
    """Each file a run unpacks from an archive written a millisecond slower once it is opened, so
    that the unpacking of two runs started together overlaps over the whole archive, not only
    its first members, and one run's half-written file stands where the other may read it."""
    import tarfile
    import time

    write = tarfile.copyfileobj

    def paced(*args, **kwargs):
        time.sleep(0.001)
        return write(*args, **kwargs)

    tarfile.copyfileobj = paced


def together(run: Callable[[], object], count: int = 2, lag: float = 0.0,
             setup: Callable[[], None] = lambda: None) -> List[Tuple[Optional[int], str]]:
    """(status, error stream) of `count` runs of `run()` started at one instant (each after the one
    before by `lag` seconds), each in a child forked from this process (its unpacking paced,
    `_paced_unpacking`, and `setup()` called first); a run that raised has status None and its
    error as its stream."""
    start_read, start_write = os.pipe()
    children = []
    for number in range(count):
        report = tempfile.TemporaryFile()
        pid = os.fork()
        if pid == 0:  # the child: waits for the start, runs, reports, ends without cleanup
            status = 1
            try:
                os.close(start_write)
                _paced_unpacking()
                setup()
                os.read(start_read, 1)
                time.sleep(number * lag)
                result = run()
                code, stream = _code(result), str(getattr(result, "stderr", ""))[-3000:]
            except BaseException as error:  # noqa: B902 (a child reports every failure)
                code, stream = None, f"{type(error).__name__}: {error}"
            try:
                report.write(f"{code}\n{stream}".encode(errors="replace"))
                report.flush()
                status = 0
            finally:
                os._exit(status)
        children.append((pid, report))
    os.close(start_read)
    os.write(start_write, b"go")
    os.close(start_write)
    results = []
    for pid, report in children:
        os.waitpid(pid, 0)
        report.seek(0)
        code, _, stream = report.read().decode().partition("\n")
        report.close()
        results.append((None if code in ("", "None") else int(code), stream))
    return results


def _plant(path: Path, as_folder: bool) -> None:
    if as_folder:
        path.mkdir()
        (path / "part-00000.csv").write_text("u1\n")
    else:
        path.write_text('{"partial": ')


def plant_dead_runs(folder: Path, prefix: str, count: int, as_folder: bool = False) -> List[Path]:
    """`count` temporaries (files, or folders with a file, `as_folder`) in `folder` of runs that
    are over, by turns: one named by a reaped process id alone, with no lock file (as a run before
    locks were taken left it); one named by this process's id and one by a running process's id
    (1), each with its lock file free (a run of another process-id namespace, whose ids are
    those of live processes here); one named by a reaped id with its lock file free."""
    planted = []
    for number in range(count):
        kind = number % 4
        if kind == 0:
            name = f"{prefix}{reaped_pid() if number < 8 else 4_000_000 + number}"
        else:
            pid = {1: os.getpid(), 2: 1, 3: 4_100_000 + number}[kind]
            name = f"{prefix}{pid}-{secrets.token_hex(8)}"
            (folder / f"{name}{LOCK}").write_bytes(b"")
        _plant(folder / name, as_folder)
        planted.append(folder / name)
    return planted


@contextlib.contextmanager
def live_runs(folder: Path, prefix: str, as_folder: bool = False) -> Iterator[List[Path]]:
    """Inside the block, two temporaries in `folder` of runs that go on: a process of their own
    holds each one's lock; one is named by a process id that no process has (the run is of
    another process-id namespace), the other by this process's id (a run whose id is reused here)."""
    names = [f"{prefix}{reaped_pid()}-{secrets.token_hex(8)}", f"{prefix}{os.getpid()}-{secrets.token_hex(8)}"]
    holders = []
    try:
        for name in names:
            # Isolated and without the site's start-up (-I -S): the holder needs only the
            # interpreter's own modules, and starts in a quarter of the time.
            holder = subprocess.Popen([sys.executable, "-I", "-S", "-c", _HOLDER, str(folder / f"{name}{LOCK}")],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            holders.append(holder)
            assert holder.stdout.readline().strip() == "held"
            _plant(folder / name, as_folder)
        yield [folder / name for name in names]
    finally:
        for holder in holders:
            holder.stdin.close()
            holder.wait(timeout=30)


def _emptied(folder: Path) -> None:
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)


def entries(folder: Path) -> List[str]:
    """Every file and folder below `folder`, hidden ones included."""
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, folders, names in os.walk(folder) for name in folders + names)


def assert_pairs_keep_each_other(run: Callable[[], object], output: Path, prefix: str, reference: List[str],
                                 pairs: int = 10, dead: int = 200, fresh: Callable[[], None] = lambda: None,
                                 as_folder: bool = False) -> None:
    """Two runs of the node `run()` started together, `pairs` times, each time over an `output`
    folder holding `dead` temporaries (`plant_dead_runs`, named `prefix`...) of runs that are over,
    after `fresh()` (which may empty the root's other folders: the unpacked package's): both
    runs succeed, and the output then holds exactly the entries `reference` (as from `entries`
    of a lone run's output), every dead temporary gone, nothing of either run beside it."""
    for pair in range(pairs):
        _emptied(output)
        fresh()
        plant_dead_runs(output, prefix, dead, as_folder)
        # The second run starts a few milliseconds after the first in some pairs, so that the
        # one may be unpacked and importing while the other still unpacks.
        results = together(run, lag=0.004 * (pair % 4))
        failed = [(code, stream) for code, stream in results if code != 0]
        assert not failed, f"pair {pair} of {pairs}: a run failed beside the other: {failed[0][1][-2000:]}"
        assert entries(output) == reference, f"pair {pair}: {sorted(set(entries(output)) ^ set(reference))[:8]}"


def assert_scratch_removed_beside_is_no_failure(run: Callable[[], object], scratch: Path, reference: List[str]) -> None:
    """A run of the node `run()` over the scratch file `scratch` (a node's scratch database under
    its final name, as a run beside it leaves it) that the run beside removes first each time this
    run removes it (so that this run finds it gone, as when the other removed it between this
    run's look and its removal) succeeds and leaves exactly `reference` in the file's folder."""
    real, removals = os.remove, []
    scratch.write_bytes(b"")

    def removed_beside(path, *args, **kwargs):
        if os.path.abspath(path) == str(scratch):
            removals.append(path)
            if os.path.lexists(path):
                real(path)
            raise FileNotFoundError(2, "removed by the run beside", str(path))
        return real(path, *args, **kwargs)

    os.remove = removed_beside
    try:
        result = run()
    finally:
        os.remove = real
    assert _code(result) == 0, str(getattr(result, "stderr", ""))[-3000:]
    assert removals, f"the node never removed {scratch.name}"
    assert entries(scratch.parent) == reference


def assert_only_dead_runs_are_removed(run: Callable[[], object], output: Path, prefix: str, reference: List[str],
                                      as_folder: bool = False) -> None:
    """A run over an `output` folder that holds temporaries of runs that go on (`live_runs`) and
    of runs that are over (`plant_dead_runs`) succeeds, keeps each live one with its lock file,
    and removes every dead one: the output then holds `reference` and the live runs' files."""
    _emptied(output)
    with live_runs(output, prefix, as_folder) as live:
        dead = plant_dead_runs(output, prefix, 8, as_folder)
        result = run()
        assert _code(result) == 0, str(getattr(result, "stderr", ""))[-3000:]
        gone = [path.name for path in live if not path.exists() or not Path(f"{path}{LOCK}").exists()]
        assert not gone, f"a live run's temporary was removed: {gone}"
        kept = [path.name for path in dead if os.path.lexists(path) or os.path.lexists(f"{path}{LOCK}")]
        assert not kept, f"a dead run's temporary was kept: {kept}"
        live_entries = {os.path.relpath(os.path.join(root, name), output) for path in live
                        for root, folders, names in os.walk(path) for name in folders + names}
        live_entries |= {path.name for path in live} | {f"{path.name}{LOCK}" for path in live}
        assert entries(output) == sorted(set(reference) | live_entries)

"""A node's process killed (SIGKILL) at each of its writes into its output folder, as a worker
that loses its machine kills it: the node runs in a child process forked from the test process
(which has the libraries loaded already), counting every write event under the output folder;
at the chosen event the child kills itself, right after the write.

A write event is a file opened for writing, a folder made, a rename, a removal or a committed
transaction of a database, each under the output folder."""
import builtins
import contextlib
import os
import signal
import sqlite3
from pathlib import Path
from typing import Callable, List, Optional, Sequence
from unittest import mock


def _under(folder: str, *paths) -> bool:
    return any(isinstance(path, (str, bytes, os.PathLike)) and
               os.path.abspath(os.fsdecode(path)).startswith(folder + os.sep) for path in paths)


@contextlib.contextmanager
def write_events(folder: Path, event: Callable[[str], None]):
    """Inside the block, `event(what)` is called right after each write event under `folder`."""
    folder = os.path.abspath(folder)
    real_open, real_connect = builtins.open, sqlite3.connect

    def after(name, real, paths_of=lambda args: args[:2]):
        def run(*args, **kwargs):
            result = real(*args, **kwargs)
            if _under(folder, *paths_of(args)):
                event(name)
            return result
        return run

    def opened(file, mode="r", *args, **kwargs):
        handle = real_open(file, mode, *args, **kwargs)
        if any(flag in mode for flag in "wax+") and _under(folder, file):
            event("open")
        return handle

    class Counted(sqlite3.Connection):
        def commit(self):
            super().commit()
            event("commit")

    def connect(database, *args, **kwargs):
        if _under(folder, database) and "factory" not in kwargs and len(args) < 4:
            kwargs["factory"] = Counted
        return real_connect(database, *args, **kwargs)

    patches = [mock.patch.object(builtins, "open", opened), mock.patch.object(sqlite3, "connect", connect)]
    patches += [mock.patch.object(os, name, after(name, getattr(os, name)))
                for name in ("replace", "rename", "mkdir", "remove", "unlink", "rmdir")]
    with contextlib.ExitStack() as stack:
        for patch in patches:
            stack.enter_context(patch)
        yield


def count_write_events(run: Callable[[], object], folder: Path):
    """(the write events under `folder` of `run()`, run in this process, in order; its result)."""
    events: List[str] = []
    with write_events(folder, events.append):
        result = run()
    return events, result


def killed_at(run: Callable[[], object], folder: Path, at: int) -> Optional[int]:
    """Runs `run()` in a forked child that kills itself right after its write event number `at`
    (from 0) under `folder`; the signal that ended the child (None when it ended by itself, its
    run having fewer events)."""
    pid = os.fork()
    if pid == 0:  # the child
        code = 0
        try:
            seen = [0]

            def event(_):
                if seen[0] == at:
                    os.kill(os.getpid(), signal.SIGKILL)
                seen[0] += 1

            with write_events(folder, event):
                run()
        except BaseException:
            code = 1
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.WTERMSIG(status) if os.WIFSIGNALED(status) else None


def visible_files(folder: Path) -> dict:
    """Every file under `folder` outside hidden entries (a node's staging folders and temporary
    names are hidden), by its path relative to `folder`, with its bytes."""
    found = {}
    for root, folders, names in os.walk(folder):
        folders[:] = [name for name in folders if not name.startswith(".")]
        for name in names:
            if not name.startswith("."):
                path = Path(root) / name
                found[str(path.relative_to(folder))] = path.read_bytes()
    return found


def files_and_folders(folder: Path) -> list:
    """Every file and folder under `folder`, hidden ones included."""
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, folders, names in os.walk(folder) for name in folders + names)


def assert_no_output_without_its_reports(left: dict, reference: dict, when: str) -> None:
    """A node's outputs are published all or none, its reports (report.json, its timing report)
    first: what a kill left (`left`, as from `visible_files`) holds no other output of the
    complete run (`reference`) unless it holds every report of that run too."""
    entries = {Path(name).parts[0] for name in reference}
    reports = {entry for entry in entries if "report" in entry}
    found = {Path(name).parts[0] for name in left}
    assert not found - reports or reports <= found, (
        f"{when}, the node left {sorted(found - reports)} without {sorted(reports - found)}")


def assert_every_kill_leaves_nothing(run: Callable[[], object], output: Path, reference: dict,
                                     same: Callable[[bytes, bytes], bool] = bytes.__eq__,
                                     kinds: Optional[Sequence[str]] = None) -> int:
    """Kills the node `run()` (whose result has a `returncode` and a `stderr`) right after each
    of its write events under its `output` folder in turn, each time from an empty output: the
    kill must leave no file under a name that the node's complete run (`reference`, as from
    `visible_files`) does not publish, and none that differs from it (no partial output, no
    scratch database); a rerun over what the kill left must then succeed at once and leave the
    complete output alone, nothing beside it, hidden or not (a killed run's temporaries and
    staging go at the rerun). `same(a, b)` tells whether two files are the same output (by
    default, the same bytes). With `kinds`, the
    node is killed only at its write events of those kinds ("replace" for its renames into
    place). The number of write events it was killed at."""
    import shutil

    def emptied():
        shutil.rmtree(output)
        output.mkdir()

    emptied()
    events, result = count_write_events(run, output)
    assert result.returncode == 0, result.stderr[-3000:]

    def assert_complete(files, when):
        _assert_complete(files, reference, same, when)

    assert_complete(visible_files(output), "a run of its own")
    assert events, "the node wrote nothing to be killed at"
    chosen = [(at, what) for at, what in enumerate(events) if kinds is None or what in kinds]
    assert chosen, f"the node has no write event of the kinds {kinds}"
    for at, what in chosen:
        emptied()
        assert killed_at(run, output, at) == signal.SIGKILL, f"not killed at write {at} ({what})"
        left = visible_files(output)
        assert all(name in reference and same(data, reference[name]) for name, data in left.items()), (
            f"killed at write {at} ({what}), the node left {sorted(left)} under final names")
        assert_no_output_without_its_reports(left, reference, f"killed at write {at} ({what})")
        rerun = run()
        assert rerun.returncode == 0, f"the rerun after a kill at write {at} ({what}) failed:\n{rerun.stderr[-3000:]}"
        assert_complete(visible_files(output), f"the rerun after a kill at write {at} ({what})")
        left_beside = sorted(set(files_and_folders(output)) - set(_entries_of(reference)))
        assert left_beside == [], f"after a kill at write {at} ({what}), the rerun left {left_beside} beside the output"
    return len(chosen)


def assert_every_kill_leaves_one_run(first: Callable[[], object], second: Callable[[], object], output: Path,
                                     same: Callable[[bytes, bytes], bool] = bytes.__eq__,
                                     kinds: Optional[Sequence[str]] = None) -> int:
    """Runs the node `first()` (an upload, an outcome) and then the node `second()` (another
    upload or outcome of the same node: their results have a `returncode` and a `stderr`) over
    what the first published in `output`, killed right after each of its write events there in
    turn (of the `kinds` given, as in `assert_every_kill_leaves_nothing`), each time over the
    first run's complete output again: what a kill leaves holds the files of one run alone, each
    as that run's complete output holds it (a part of the first run's set or of the second's,
    never a file of each), and never an output without its reports; the second run's complete
    rerun over the first's output leaves its own output alone (a name it does not publish this
    time, the dataset of a failed validation, included). The two runs' outputs must differ. The
    number of write events the second run was killed at."""
    import shutil

    def emptied():
        shutil.rmtree(output)
        output.mkdir()

    references = []
    for run in (second, first):
        emptied()
        done = run()
        assert done.returncode == 0, done.stderr[-3000:]
        references.insert(0, visible_files(output))
    earlier, later = references
    assert earlier and later and (sorted(earlier) != sorted(later) or any(
        not same(earlier[name], later[name]) for name in earlier)), "the two runs publish the same output"
    snapshot = output.parent / f"{output.name}.earlier-run"
    shutil.copytree(output, snapshot, symlinks=True)

    def restored():
        shutil.rmtree(output)
        shutil.copytree(snapshot, output, symlinks=True)

    try:
        events, result = count_write_events(second, output)
        assert result.returncode == 0, result.stderr[-3000:]
        _assert_complete(visible_files(output), later, same, "the rerun over the earlier run's output")
        chosen = [(at, what) for at, what in enumerate(events) if kinds is None or what in kinds]
        assert chosen, f"the node has no write event of the kinds {kinds}"
        for at, what in chosen:
            restored()
            when = f"killed at write {at} ({what}) over the earlier run's output"
            assert killed_at(second, output, at) == signal.SIGKILL, f"not {when}"
            left = visible_files(output)
            runs = [reference for reference in (earlier, later)
                    if all(name in reference and same(data, reference[name]) for name, data in left.items())]
            assert runs, f"{when}, the node left {sorted(left)}: files of two runs side by side"
            assert_no_output_without_its_reports(left, runs[0], when)
    finally:
        shutil.rmtree(snapshot, ignore_errors=True)
    return len(chosen)


def _assert_complete(files: dict, reference: dict, same: Callable[[bytes, bytes], bool], when: str) -> None:
    """`files` (as from `visible_files`) are the complete output `reference`, each the same."""
    assert sorted(files) == sorted(reference), f"{when}: {sorted(files)}, not {sorted(reference)}"
    differ = [name for name in reference if not same(files[name], reference[name])]
    assert not differ, f"{when}: {differ} differ from a complete run's"


def _entries_of(reference: dict) -> list:
    """Every file and folder that the complete output `reference` holds (`files_and_folders`)."""
    return sorted({os.path.join(*Path(name).parts[:depth]) for name in reference
                   for depth in range(1, len(Path(name).parts) + 1)})


def leave_stale_database(path: Path) -> None:
    """Leaves at `path` what a killed run of a node that wrote its scratch database under its
    final name left there: an advertiser's prepared tables of another upload (a type of its own,
    members nobody holds), committed, so that a node that took the file in would publish its
    rows with its own, or fail on them."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with contextlib.closing(sqlite3.connect(path)) as stale:
        stale.execute("CREATE TABLE advertiser (matching_id TEXT, audience_type INTEGER)")
        stale.executemany("INSERT INTO advertiser VALUES (?, 1)", [(f"stale{i}",) for i in range(500)])
        stale.execute("CREATE TABLE advertiser_audience_type_count "
                      "(audience_type INTEGER, audience_type_str TEXT, audience_type_count INTEGER)")
        stale.execute("INSERT INTO advertiser_audience_type_count VALUES (1, 'stale_type', 500)")
        stale.commit()


def assert_stale_scratch_is_removed(run: Callable[[], object], output: Path, scratch: str, reference: dict,
                                    same: Callable[[bytes, bytes], bool] = bytes.__eq__) -> None:
    """Runs the node `run()` (whose result has a `returncode` and a `stderr`) over an `output`
    folder that holds a stale scratch database under its final name `scratch`
    (`leave_stale_database`): the node must remove it, never take it in, and succeed with the
    output of a complete run of its own (`reference`, as from `visible_files`), nothing beside it
    and the stale file gone."""
    import shutil

    shutil.rmtree(output)
    output.mkdir()
    leave_stale_database(output / scratch)
    result = run()
    assert result.returncode == 0, f"over a stale {scratch} the node failed:\n{result.stderr[-3000:]}"
    _assert_complete(visible_files(output), reference, same, f"over a stale {scratch}")
    assert files_and_folders(output) == _entries_of(reference), f"a stale {scratch} left beside the output"


def killed_at_line(command: Sequence[str], line: str, timeout: float = 60, **popen) -> bool:
    """Runs the program `command` (a shell script and what it starts, in a process group of its
    own) and kills the whole group (SIGKILL) as soon as it writes a line that begins with `line`
    on its output; whether it was killed there (False: it ended without writing the line)."""
    import subprocess
    import time

    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                               start_new_session=True, **popen)
    deadline = time.monotonic() + timeout
    try:
        for written in process.stdout:
            if written.startswith(line):
                os.killpg(process.pid, signal.SIGKILL)
                return True
            assert time.monotonic() < deadline, f"{command} ran past {timeout} s"
        return False
    finally:
        process.stdout.close()
        process.wait(timeout=timeout)

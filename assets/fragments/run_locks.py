# A run's temporary files are told from another run's by a lock the run holds, never by a process
# id: each run writes under a name of its own (its process id and a random token, so that two runs
# never meet, in one process-id namespace or in several) and holds, from before it writes until its
# temporary is gone, an exclusive lock on the lock file named for that temporary ("<temporary>.lock").
# The kernel drops the lock when the process ends, however it ends and whatever namespace it ran
# in, so a temporary whose lock can be taken without waiting belongs to a run that is over, and one
# whose lock is held to a run that goes on, whichever process ids the two hold.
import fcntl as _fcntl  # noqa: E402
import os as _os  # noqa: E402
import secrets as _secrets  # noqa: E402

RUN_LOCK_SUFFIX = ".lock"


class RunLock:
    """The lock a run holds on its temporary `path`: `release()` removes the lock file and drops
    the lock, once the temporary is published or removed."""

    def __init__(self, path, descriptor):
        self.path, self.descriptor = path, descriptor

    def release(self):
        if self.descriptor is not None:
            try:
                _os.remove(self.path + RUN_LOCK_SUFFIX)
            except OSError:  # a lock file left behind is free, and the next cleanup removes it
                pass
            finally:
                _os.close(self.descriptor)
                self.descriptor = None


def locked_temporary(folder, prefix):
    """(a temporary path in `folder` whose name starts with `prefix` and is this run's alone, the
    `RunLock` this run holds on it). The lock is taken before anything is written under the name;
    where a cleanup removed the lock file between its creation and its lock, a new name is drawn."""
    while True:
        path = _os.path.join(folder, f"{prefix}{_os.getpid()}-{_secrets.token_hex(8)}")
        try:
            descriptor = _os.open(path + RUN_LOCK_SUFFIX, _os.O_WRONLY | _os.O_CREAT | _os.O_EXCL | _os.O_CLOEXEC,
                                  0o600)
        except FileExistsError:
            continue
        try:
            _fcntl.flock(descriptor, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
            held, named = _os.fstat(descriptor), _os.stat(path + RUN_LOCK_SUFFIX)
            if (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino):
                return path, RunLock(path, descriptor)
        except (BlockingIOError, FileNotFoundError):
            pass
        except BaseException:
            _os.close(descriptor)
            raise
        _os.close(descriptor)


def remove_dead_runs(folder, prefix, remove):
    """Removes, by `remove(path)`, each temporary in `folder` whose name starts with `prefix` and
    whose run is over: its lock can be taken without waiting, or it has no lock file (a run locks
    before it writes and drops its lock only once its temporary is gone), and then its lock file.
    A temporary whose lock is held is kept, whatever process id its name holds; one that another
    cleanup removed first is no failure."""
    try:
        names = _os.listdir(folder)
    except FileNotFoundError:
        return
    runs = {name[:-len(RUN_LOCK_SUFFIX)] if name.endswith(RUN_LOCK_SUFFIX) else name
            for name in names if name.startswith(prefix)}
    for run in sorted(runs):
        path = _os.path.join(folder, run)
        try:
            descriptor = _os.open(path + RUN_LOCK_SUFFIX, _os.O_RDONLY | _os.O_CLOEXEC)
        except FileNotFoundError:
            remove(path)
            continue
        try:
            _fcntl.flock(descriptor, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
        except BlockingIOError:
            _os.close(descriptor)
            continue
        try:
            remove(path)
            try:
                _os.remove(path + RUN_LOCK_SUFFIX)
            except FileNotFoundError:
                pass
        finally:
            _os.close(descriptor)

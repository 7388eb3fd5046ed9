# A folder of the run's own inside a folder that the runs in one container root share (the
# scratch folder, the temporary folder), by the rule the package's nodes keep: a hidden name of
# the run's own, locked by the run while it lives (`locked_temporary`, spliced before this), so
# that no run writes, overwrites or removes another's working files; what runs now over left
# there is removed first (`remove_dead_runs`), and the run's own folder goes, with all it
# holds, when its block ends, done or failed. A run killed inside it leaves it to the next
# run's cleanup.
import contextlib  # noqa: E402
import shutil  # noqa: E402

# How a run's own scratch folder is named, as the package's nodes name theirs.
RUN_SCRATCH_PREFIX = ".scratch.partial-"


def remove_left(path):
    """Removes `path` (a folder with all it holds, or a file); one already gone is no failure."""
    if _os.path.isdir(path) and not _os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            _os.remove(path)
        except OSError:
            pass


@contextlib.contextmanager
def run_scratch(folder):
    """Yields this run's own folder inside `folder` (made where it is missing)."""
    _os.makedirs(folder, exist_ok=True)
    remove_dead_runs(folder, RUN_SCRATCH_PREFIX, remove_left)
    path, lock = locked_temporary(folder, RUN_SCRATCH_PREFIX)
    try:
        _os.mkdir(path)
        yield path
    finally:
        remove_left(path)
        lock.release()

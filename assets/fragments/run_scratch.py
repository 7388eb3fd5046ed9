# A folder of the run's own inside a folder that the runs in one container root share (the
# scratch folder, the temporary folder), by the rule the package's nodes keep: a hidden name of
# the run's own, locked by the run while it lives (`locked_temporary`, spliced before this), so
# that no run writes, overwrites or removes another's working files; what runs now over left
# there is removed first (`remove_dead_runs`), and the run's own folder goes, with all it
# holds, when its block ends, done or failed. A run killed inside it leaves it to the next
# run's cleanup.
import contextlib  # noqa: E402
import errno as _errno  # noqa: E402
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
def run_scratch(folder, prefix=RUN_SCRATCH_PREFIX):
    """Yields this run's own folder inside `folder` (made where it is missing), its name begun
    by `prefix`."""
    _os.makedirs(folder, exist_ok=True)
    remove_dead_runs(folder, prefix, remove_left)
    path, lock = locked_temporary(folder, prefix)
    try:
        _os.mkdir(path)
        yield path
    finally:
        remove_left(path)
        lock.release()


def replace_into(source, target):
    """Renames `source` over `target`. Where a folder stands at `target`, or a file where `source`
    is a folder (a run before left it, or a run beside this one published it a moment ago), it
    is renamed aside and removed, and the rename tried again: two runs that publish one output
    together never fail each other, and the output stands whole under its name, the one or the
    other."""
    while True:
        try:
            _os.replace(source, target)
            return
        except OSError as error:
            if error.errno not in (_errno.ENOTEMPTY, _errno.EEXIST, _errno.EISDIR, _errno.ENOTDIR):
                raise
        aside = source + ".replaced"
        try:
            _os.rename(target, aside)
        except FileNotFoundError:  # the run beside this one moved it aside first
            continue
        remove_left(aside)


# How the staging folder of a run's outputs is named inside their folder, as the package's nodes
# name theirs.
OUTPUT_STAGING_PREFIX = ".output.partial-"


@contextlib.contextmanager
def staged_files(paths):
    """Yields, for each output path of `paths` (in the order they are published), the name the run
    writes it under: in a staging folder of the run's own inside its folder (`run_scratch`).
    Each that was written is renamed into place (`replace_into`) only when the block succeeds,
    so that runs in one root given one output never write into each other's files, and a run
    that fails leaves nothing under an output's name."""
    with contextlib.ExitStack() as staging:
        folders, staged = {}, []
        for path in paths:
            parent = _os.path.dirname(_os.path.abspath(path))
            if parent not in folders:
                folders[parent] = staging.enter_context(run_scratch(parent, OUTPUT_STAGING_PREFIX))
            staged.append(_os.path.join(folders[parent], _os.path.basename(path)))
        yield staged
        for path, name in zip(paths, staged):
            if _os.path.lexists(name):
                replace_into(name, path)

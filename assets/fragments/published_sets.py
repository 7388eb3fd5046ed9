# How a run publishes its outputs: as one set, so that an output folder holds one run's files or
# none under the outputs' names, after a kill at any instant or a rerun of another outcome. The
# package's nodes and every script that stages outputs publish by this one rule (the package
# imports this text as a module, the scripts splice it):
# - while a run publishes, it holds an exclusive lock on each folder it publishes into (on the
#   folder itself, so nothing is left beside the outputs), and two runs given one output publish
#   one after the other, never into each other's set;
# - first every file the earlier run left under a name of the set goes (renamed aside into a
#   folder of the run's own in one step, then removed), what it reports on first and its reports
#   last, so that what stands at any instant is a part of the earlier run's set that keeps its
#   reports, then nothing;
# - then the run's own files are renamed in, its reports first and what they report on after,
#   so that a report that stands belongs to the run whose files stand beside it: the earlier
#   run's files are all gone before the first new one appears. A name the run does not write
#   this time (a dataset a failed validation withholds) is cleared all the same.
import contextlib  # noqa: E402
import errno as _errno  # noqa: E402
import fcntl as _fcntl  # noqa: E402
import os as _os  # noqa: E402
import shutil as _shutil  # noqa: E402


def remove_left(path):
    """Removes `path` (a folder with all it holds, or a file); one already gone is no failure."""
    if _os.path.isdir(path) and not _os.path.islink(path):
        _shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            _os.remove(path)
        except OSError:
            pass


def replace_into(source, target):
    """Renames `source` over `target`. Where a folder stands at `target`, or a file where `source`
    is a folder (a run that does not publish by this rule left it), it is renamed aside and
    removed, and the rename tried again, so the output stands whole under its name."""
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
        except FileNotFoundError:
            continue
        remove_left(aside)


def is_report(path):
    """Whether the output at `path` is a report (a report.json, a validation report, a timing
    report): the file a reader trusts first, published first and cleared last."""
    return "report" in _os.path.basename(path)


@contextlib.contextmanager
def publication_lock(folders):
    """Holds an exclusive lock on each folder of `folders` (in one order, so two runs never wait
    for each other); the kernel drops it however the run ends. A file system that locks no
    folder (one that emulates the lock on a file open for writing) publishes unlocked: a kill
    still leaves one run's files, only runs that publish at the same instant are not ordered."""
    held = []
    try:
        for folder in sorted(set(folders)):
            descriptor = _os.open(folder, _os.O_RDONLY | _os.O_DIRECTORY | _os.O_CLOEXEC)
            held.append(descriptor)
            try:
                _fcntl.flock(descriptor, _fcntl.LOCK_EX)
            except OSError as error:
                if error.errno not in (_errno.EBADF, _errno.ENOLCK, _errno.EOPNOTSUPP, _errno.EINVAL):
                    raise
        yield
    finally:
        for descriptor in held:
            _os.close(descriptor)


def publish_set(entries):
    """Publishes one run's outputs as one set. `entries` holds, per output, (the path the run
    wrote it under, or None where it wrote none this time; the output's path; a path of the
    run's own in the output's file system where the earlier run's file is put aside). Where a
    rename into place fails, what this run renamed in is removed again: the set stands whole or
    not at all."""
    entries = list(entries)
    with publication_lock(_os.path.dirname(_os.path.abspath(target)) for _, target, _ in entries):
        aside = []
        for _, target, put_aside in sorted(entries, key=lambda entry: is_report(entry[1])):
            try:
                _os.rename(target, put_aside)
            except FileNotFoundError:
                continue
            aside.append(put_aside)
        published = []
        try:
            for staged, target, _ in sorted(entries, key=lambda entry: not is_report(entry[1])):
                if staged is not None and _os.path.lexists(staged):
                    replace_into(staged, target)
                    published.append(target)
        except BaseException:
            for target in published:
                remove_left(target)
            raise
        finally:
            for path in aside:
                remove_left(path)

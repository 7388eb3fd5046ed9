"""Writes that fail part-way, as on a full disk: a node's script runs with a file size limit
(RLIMIT_FSIZE) set once its package archive is unpacked, so that every later write past the
limit fails with EFBIG (the interpreter ignores SIGXFSZ)."""
import contextlib
import os
import resource
import runpy
import tarfile
from unittest import mock


@contextlib.contextmanager
def file_size_limit(limit: int, after_unpacking: bool = True):
    """Inside the block, a script's unpacking of its archive sets the limit of `limit` bytes a
    file for the rest of its run (without `after_unpacking`, for a script that unpacks nothing,
    from the start of the script's run); leaving the block lifts it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    extract, run_path = tarfile.TarFile.extractall, runpy.run_path

    def extract_then_limit(self, *args, **kwargs):
        extract(self, *args, **kwargs)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))

    def limit_then_run(*args, **kwargs):
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
        return run_path(*args, **kwargs)

    try:
        with mock.patch.object(tarfile.TarFile, "extractall", extract_then_limit), \
                mock.patch.object(runpy, "run_path", run_path if after_unpacking else limit_then_run):
            yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))


def largest_file(folder) -> int:
    """The size of the largest file under `folder` (0 when it holds none)."""
    return max((os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(folder) for name in names),
               default=0)


def files_under(folder) -> list:
    """Every file and folder left under `folder`, hidden ones included."""
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, folders, names in os.walk(folder) for name in folders + names)


def limited_child(limit: int):
    """A `preexec_fn` for a program run as a child (a shell script and the tools it runs), whose
    writes past `limit` bytes a file then fail with EFBIG, as on a full disk: SIGXFSZ is ignored,
    which the tools it starts inherit, so that each sees the failed write instead of dying."""
    def limit_then_exec():
        import signal

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    return limit_then_exec

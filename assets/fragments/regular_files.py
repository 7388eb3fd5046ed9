"""What an upload is: the regular files the platform wrote for it, read from themselves. Every
reader of a participant's file (a table, a Parquet file or part file, a request, a stored file)
opens it here (`open_regular`), the package's modules and the scripts that run without the
package alike (this text is spliced into them).

The file is opened without following a symbolic link and without blocking, and what was opened
is looked at on its descriptor, never by its name again: a symbolic link (a dangling one too)
is refused, for it may lead out of the upload; so is anything but a regular file, a named pipe
(whose reading waits for a writer that never comes), a device (which never ends), a socket, a
folder where a file belongs, each refused with one safe line naming the upload and what it is,
before any byte is read. Nothing there at all is `FileNotFoundError`, which a reader of an
optional upload takes for one not published.

A regular file is read whatever its count of hard links: an upload holds the files the platform
wrote for it, and a participant, who sends bytes, makes no link; a file store may keep one
file under several names, which is no other party's file."""
import errno
import os
import stat


class IrregularFile(ValueError):
    """An upload that is no regular file where one belongs; its text is a safe error."""


# What was found where a regular file belongs, by its kind, as a refusal names it.
_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"), (stat.S_ISLNK, "a symbolic link"))
# How a file is opened to be looked at: for reading, never blocking (a named pipe opens at once),
# never following a link at the end of the path, and closed in any process the node starts.
_OPEN_FLAGS = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)


def link_fault(where: str) -> str:
    """The refusal of an upload (`where` names it as its errors do) that is a symbolic link or
    holds one: a link may lead out of the upload, to another party's file or the node's own."""
    return f"{where} holds a symbolic link; an upload is read from its own files only"


def irregular_fault(where: str, found: str) -> str:
    """The refusal of an upload (`where` names it) that is `found` (a folder, a named pipe, a
    device, a socket) where a regular file belongs."""
    return f"{where} is {found}, not a regular file; only regular files are read"


def _kind(mode: int) -> str:
    for test, found in _KINDS:
        if test(mode):
            return found
    return "no regular file"


def _refusal(where: str, mode: int) -> IrregularFile:
    return IrregularFile(link_fault(where) if stat.S_ISLNK(mode) else irregular_fault(where, _kind(mode)))


def open_regular(path, where: str, mode: str = "rb", **options):
    """The regular file at `path` opened for reading (`mode` and `options` as `open` takes them),
    checked on its own descriptor; `IrregularFile` where `path` is a symbolic link or anything
    but a regular file (`where` names the upload in the refusal), `FileNotFoundError` where
    nothing is there; another failure of the operating system is raised as it is."""
    try:
        descriptor = os.open(path, _OPEN_FLAGS)
    except OSError as error:
        # A link at the end of the path is not followed (ELOOP); a socket cannot be opened
        # (ENXIO): what is there is named from the path itself, and nothing is read.
        if error.errno not in (errno.ELOOP, errno.ENXIO, errno.EOPNOTSUPP):
            raise
        try:
            found = os.lstat(path).st_mode
        except OSError:
            raise error from None
        raise _refusal(where, found) from None
    try:
        found = os.fstat(descriptor).st_mode
        if not stat.S_ISREG(found):
            raise _refusal(where, found)
        os.set_blocking(descriptor, True)
        return os.fdopen(descriptor, mode, **options)
    except BaseException:
        os.close(descriptor)
        raise


def regular_file(path, where: str) -> bool:
    """Whether a regular file is at `path` (`open_regular`): False where nothing is there, the
    refusal of `open_regular` where anything else is."""
    try:
        with open_regular(path, where):
            return True
    except FileNotFoundError:
        return False


def published_file(path, where: str) -> bool:
    """Whether the optional upload at `path` is published: a regular file of at least one byte
    (`open_regular`); nothing there, or an empty file, is an upload not published, and anything
    else is refused."""
    try:
        with open_regular(path, where) as source:
            return os.fstat(source.fileno()).st_size > 0
    except FileNotFoundError:
        return False

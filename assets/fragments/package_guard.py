# Unpacking the package and importing it run inside the node's guard: a failure of the disk
# (a full one, or a file size limit) is refused with a safe error that says what failed, read from
# the error's number alone (its text may name a path) in the one table of causes the nodes and
# the views read (`IO_CAUSES`, io_causes.py spliced before this), and nothing is written to the
# output. A damaged archive (truncated, empty, not gzip, a corrupt stream) is refused as such,
# before the disk's errors (a bad gzip header is one of them).
import gzip as _gzip  # noqa: E402
import tarfile as _tarfile  # noqa: E402
import zlib as _zlib  # noqa: E402

with catch_safe_error():
    try:
#@body
    except (EOFError, _tarfile.TarError, _zlib.error, _gzip.BadGzipFile):
        raise SafeError("The package archive is damaged and cannot be unpacked") from None
    except OSError as _error:
        _failed = IO_CAUSES.get(_error.errno, "a file operation failed")
        raise SafeError(f"The computation failed: {_failed}") from None

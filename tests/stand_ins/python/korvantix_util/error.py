"""Stand-in for the maker's error guard.

`SafeError(message)` is an error whose message may be shown to the room's
users. `catch_safe_error(transform_paths)` guards a with-block: a SafeError
ends the process with status 1 after writing "Safe error: " and its message
to the standard error stream; any other exception ends it with status 1 after
writing its traceback, each file name passed through the callables of
`transform_paths` in turn.
"""
import contextlib
import sys
import traceback

SAFE_ERROR_PREFIX = "Safe error: "


class SafeError(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.safe_message = message


@contextlib.contextmanager
def catch_safe_error(transform_paths=()):
    try:
        yield
    except SafeError as error:
        sys.stderr.write(SAFE_ERROR_PREFIX + error.safe_message + "\n")
        sys.stderr.flush()
        sys.exit(1)
    except Exception as error:
        report = traceback.TracebackException.from_exception(error)
        for frame in report.stack:
            for transform in transform_paths:
                frame.filename = transform(frame.filename)
        sys.stderr.write("".join(report.format()))
        sys.stderr.flush()
        sys.exit(1)

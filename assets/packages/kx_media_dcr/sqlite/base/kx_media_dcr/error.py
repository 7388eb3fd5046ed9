"""The package's error: a message safe to show to the room's participants
and one with internal detail."""
import re

from korvantix_util.error import SafeError

from .safe_text import SafeMessage

_NAME = r"\w+"
_SQLITE_MESSAGES = (
    (re.compile(r'near "(.*)": syntax error'), "Syntax error near '{}'"),
    (re.compile(r"no such column: (" + _NAME + ")"), "No column '{}' in input data"),
    (re.compile(r"no such table: (" + _NAME + ")"), "Cannot read from input node '{}' as it is not available"),
)


class MediaDcrError(SafeError):
    """`safe_str()` gives the participants' message, `str()` the detailed one."""

    # Whatever text reaches it, the safe message is one line of bounded length.
    safe_message = SafeMessage()

    def __init__(self, *, safe: str, unsafe: str):
        # The base class is the environment's; it is only relied on to be an
        # exception class, so the messages are kept here.
        Exception.__init__(self, unsafe)
        self.unsafe = unsafe
        self.safe_message = safe

    @property
    def safe(self) -> str:
        return self.safe_message

    def safe_str(self) -> str:
        return self.safe

    def __str__(self) -> str:
        return self.unsafe

    @staticmethod
    def from_safe(message: str) -> "MediaDcrError":
        return MediaDcrError(safe=message, unsafe=message)

    @staticmethod
    def from_sqlite(error: Exception) -> "MediaDcrError":
        text = str(error)
        for pattern, template in _SQLITE_MESSAGES:
            match = pattern.fullmatch(text)
            if match:
                message = template.format(match.group(1))
                return MediaDcrError(safe=message, unsafe=message)
        return MediaDcrError(safe="SQL engine internal error", unsafe=text)

    @staticmethod
    def from_sqlite_cli_result(result) -> "MediaDcrError":
        return MediaDcrError(
            safe=f"Data import failed with exit code {result.returncode}",
            unsafe=f"Data import failed, output:\n{_text(result.stdout)}\nerror:\n{_text(result.stderr)}",
        )


def _text(value) -> str:
    if value is None:
        return ""
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value

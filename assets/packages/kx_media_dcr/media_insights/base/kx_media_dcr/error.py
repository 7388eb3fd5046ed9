"""The package's error: a safe message for participants and an unsafe one for logs."""
import re
import sqlite3
from typing import Optional

from korvantix_util.error import SafeError

from .safe_text import SafeMessage

_SYNTAX = re.compile(r'near "(.*)": syntax error')
_NO_COLUMN = re.compile(r"no such column: (\S+)")
_NO_TABLE = re.compile(r"no such table: (\S+)")


class MediaDcrError(SafeError):
    """An expected failure. `safe_str` may be shown to participants; `str` may hold data."""

    # Whatever text reaches it, the safe message is one line of bounded length.
    safe_message = SafeMessage()

    def __init__(self, safe_message: str, unsafe_message: Optional[str] = None):
        super().__init__(safe_message)
        self.safe_message = safe_message
        self.unsafe_message = safe_message if unsafe_message is None else unsafe_message

    def __str__(self) -> str:
        return self.unsafe_message

    def safe_str(self) -> str:
        return self.safe_message

    @classmethod
    def from_safe(cls, message: str) -> "MediaDcrError":
        return cls(message, message)

    @classmethod
    def from_sqlite(cls, error: sqlite3.Error) -> "MediaDcrError":
        message = str(error)
        for pattern, text in (
            (_SYNTAX, "Syntax error near '{}'"),
            (_NO_COLUMN, "No column '{}' in input data"),
            (_NO_TABLE, "Cannot read from input node '{}' as it is not available"),
        ):
            found = pattern.search(message)
            if found:
                return cls(text.format(found.group(1)), message)
        return cls("SQL engine internal error", message)

    @classmethod
    def from_import_failure(cls, reason: str, detail: str) -> "MediaDcrError":
        return cls(f"Data import failed: {reason}", f"Data import failed: {reason}: {detail}")

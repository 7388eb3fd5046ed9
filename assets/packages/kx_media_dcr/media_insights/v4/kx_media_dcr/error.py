"""The package's error: a safe message for participants and an unsafe one for logs."""
from typing import Optional

from korvantix_util.error import SafeError


class MediaDcrError(SafeError):
    """An expected failure. `safe_str` may be shown to participants; `str` may hold data."""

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

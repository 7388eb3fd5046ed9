"""A check run in a child process whose every line is awaited no longer than a bound the test
gives: a check that should cost about what parsing a text of its size costs (which the child
measures first and writes out) is killed once that bound is past, and the test fails then, in
seconds, rather than at a time limit of minutes or never."""
import os
import select
import subprocess
from typing import Optional, Sequence

# A text of `size` bytes that `json.loads` parses, for the child's measure of what parsing costs.
VALID_TEXT = """
entry = b'{"audience_type": "auto_intenders", "reach": 25, "is_published": true}, '
def valid_text(size):
    return b'{"activated_audiences": [' + entry * (size // len(entry)) + b'{}]}'
"""
# The time a check may take beside parsing a text of its size (times it, plus a constant), and
# the slack a child on a loaded machine is given to start and to write its result.
CHECK_BOUND = (10, 0.05)
SLACK = 2.0
START = 60.0


def allowed(parse: float, runs: int = 3) -> float:
    """The seconds `runs` checks may take, each within CHECK_BOUND of `parse`, with SLACK."""
    factor, constant = CHECK_BOUND
    return runs * (factor * parse + constant) + SLACK


class BoundedChild:
    """The child process of `command`, killed when the block it is used in ends."""

    def __init__(self, command: Sequence[str]):
        self.process = subprocess.Popen(list(command), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buffer = b""

    def __enter__(self) -> "BoundedChild":
        return self

    def __exit__(self, *_) -> None:
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()

    def line(self, seconds: float) -> Optional[str]:
        """The child's next line, or None when it has written none within `seconds` (or ended)."""
        import time

        end = time.monotonic() + seconds
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def failure(self) -> str:
        """What the child wrote to its error stream, once it is killed (its last 2,000 characters)."""
        self.process.kill()
        self.process.wait()
        return self.process.stderr.read().decode(errors="replace")[-2000:]

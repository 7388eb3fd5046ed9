"""What the package suites share: the task's secret, which the worker sets for every node."""
import os

import pytest

# The secret of the tests that set none: the ingestion keeps an id's types by a draw of it, and
# user lists, their sizes and the scoring decide on noisy counts, so every node needs one;
# tests of failing closed remove it.
DEFAULT_SECRET = "0a1b2c3d" + "7" * 56


@pytest.fixture(scope="session", autouse=True)
def task_secret():
    """Set before any fixture of the session builds a room, kept where the run sets its own."""
    with pytest.MonkeyPatch.context() as patch:
        if "RESULT_HASH_HASH" not in os.environ:
            patch.setenv("RESULT_HASH_HASH", DEFAULT_SECRET)
        yield

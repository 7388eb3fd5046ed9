"""A name or id of a megabyte, as a hostile participant gives one, and how a safe error must show
it: cut to the hundred characters of the packages' shortening helper, the cut counted, so that an
error never echoes a request of megabytes."""

MEGABYTE_NAME = "t" * 1_000_000
SHOWN_CHARACTERS = 100


def shown_cut(name: str) -> str:
    return f"{name[:SHOWN_CHARACTERS]}... ({len(name) - SHOWN_CHARACTERS} more characters)"


def assert_cut_in(message: str, name: str = MEGABYTE_NAME) -> None:
    """The safe error `message` shows `name` cut, and nothing near its length."""
    assert len(message) < 500, f"a safe error of {len(message)} characters"
    assert f"'{shown_cut(name)}'" in message, message[:300]

"""SQL text helpers. Identifiers come only from the package's own names, checked here."""
import re

_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def identifier(name: str) -> str:
    """`name` quoted as an SQL identifier; anything but a plain name is refused."""
    if not _IDENTIFIER.match(name):
        raise ValueError("Not a plain SQL identifier")
    return '"' + name + '"'


def identifiers(names) -> str:
    return ", ".join(identifier(name) for name in names)


def create_round_integer_fn(round_counts_to=None) -> str:
    """An SQL expression template ("{}" is the column) rounding to a multiple of n, as an integer."""
    if round_counts_to is None:
        return "{}"
    n = int(round_counts_to)
    if n <= 0:
        raise ValueError("The rounding step must be positive")
    return f"CAST(ROUND(CAST({{}} AS REAL) / {n}) * {n} AS INTEGER)"

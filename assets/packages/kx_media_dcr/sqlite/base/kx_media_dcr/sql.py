"""Small SQL helpers. Values always travel as bound parameters; these helpers
only ever place integers and the package's own names into statement text."""
import operator

from .error import MediaDcrError


def create_round_integer_fn(round_counts_to):
    """A function from a SQL expression to the expression rounded to the
    nearest multiple of `round_counts_to` (halves away from zero), or the
    expression unchanged when there is no bucket size."""
    if not round_counts_to:
        return lambda expression: expression
    # operator.index refuses floats, texts and anything else that is not an integer.
    bucket = operator.index(round_counts_to)
    if bucket < 0:
        raise ValueError("The bucket size must not be negative")
    return lambda expression: f"CAST((ROUND(CAST({expression} AS FLOAT) / {bucket}, 0) * {bucket}) AS INTEGER)"


def round_python(value: int, round_counts_to) -> int:
    """`value` rounded to the nearest multiple of the bucket size with Python's
    rounding (halves to even); unchanged without a bucket size."""
    if not round_counts_to:
        return value
    return int(round_counts_to * round(value / round_counts_to))


def sanitize_sql_string(string: str) -> str:
    """The text ready to stand between single quotes in a statement."""
    string.encode("utf-8", "strict")
    if "\0" in string:
        raise UnicodeEncodeError("utf-8", string, string.index("\0"), string.index("\0") + 1, "NUL not allowed")
    return string.replace("'", "''")


def quote_identifier(name: str) -> str:
    """A name of the package's own set, quoted as an identifier."""
    return '"' + name.replace('"', '""') + '"'


def assert_table_exists(cur, table: str) -> None:
    """Refuses a table or view name that the database does not hold."""
    found = cur.execute(
        "SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?", (table,)
    ).fetchone()
    if found is None:
        raise MediaDcrError.from_safe(f"Assertion error, table does not exist: '{table}'")

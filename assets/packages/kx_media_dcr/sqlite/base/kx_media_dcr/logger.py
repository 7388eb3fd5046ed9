"""The package logger: counts, timings and memory, never data rows or ids."""
import logging
import os
import sys

from .sql import assert_table_exists

LOG_LEVEL = os.environ.get("LOG_LEVEL", "DEBUG").upper()
LOG_TABLES = True

logger = logging.getLogger("kx-media-dcr")
logger.setLevel(LOG_LEVEL)
if not logger.handlers:
    _handler = logging.StreamHandler(sys.stderr)
    _handler.setLevel(LOG_LEVEL)
    _handler.setFormatter(logging.Formatter("%(asctime)s - %(name)s - %(levelname)s: %(message)s", "%Y-%m-%d %H:%M:%S"))
    logger.addHandler(_handler)

_STATM = "/proc/self/statm"


def showtable(cur, table: str) -> None:
    """Logs the shape of a table (row count and column names).

    The rows themselves are never logged: they hold other parties' data.
    """
    if LOG_LEVEL != "DEBUG" or not LOG_TABLES:
        return
    assert_table_exists(cur, table)
    quoted = '"' + table.replace('"', '""') + '"'
    count = cur.execute(f"SELECT COUNT(*) FROM {quoted}").fetchone()[0]
    columns = [row[1] for row in cur.execute(f"PRAGMA table_info({quoted})").fetchall()]
    from tabulate import tabulate

    logger.debug("%s (%d rows)\n%s\n\n", table, count, tabulate([], headers=columns, tablefmt="simple_outline"))


def _resident_pages():
    try:
        with open(_STATM) as f:
            fields = f.read().split()
        return int(fields[1]) if len(fields) > 1 else 0
    except (OSError, ValueError):
        return 0


def log(message: str, timestamps=None) -> None:
    """Logs `message` at debug level with the resident memory and, for a
    (before, after) pair of `timestamps`, the whole seconds elapsed."""
    if LOG_LEVEL != "DEBUG":
        return
    rss = _resident_pages()
    rss_text = str(rss) if rss else "N/A"
    mb_text = str(rss * 4 / 1000) if rss else "N/A"
    text = f"{message} [RSS: {rss_text} pages, {mb_text} mb"
    if timestamps is not None:
        before, after = timestamps
        elapsed = int(after - before)
        if elapsed != 0:
            text += f"; elapsed: {elapsed} s"
    logger.debug(text + "]")

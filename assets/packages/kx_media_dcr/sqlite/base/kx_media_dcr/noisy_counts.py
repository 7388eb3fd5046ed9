"""Noisy counts of groups of members, for every insights computation of the package: each
count carries its own noise, drawn from the task's secret, the figure it is and the digest
of the members it counts, and a computation that fails leaves nothing behind."""
import contextlib
import math
import os
from typing import List, Sequence

import numpy as np

from . import db, privacy


# Noise on counts: Laplace noise of this scale (sensitivity 1 at epsilon 0.2). Every
# figure draws from the task's secret, the figure's name and the digest of the members it
# counts (see `privacy`): two figures never share a draw, and a copy of an audience under
# another name gets the very same noise, so neither differences nor averages remove it.
NOISE_SCALE = 5.0
# Figure names say what is measured, never which audience or group.
FIGURE_AUDIENCE_SIZE = "audience_size"
FIGURE_OVERLAP = "overlap"
FIGURE_COUNT = "insights.count"


def create_member_hashes(cur, table: str, source: str, secret: bytes) -> None:
    """`table` (member, low, high): the two 32-bit halves of the keyed hash of every distinct
    member of `source` (a query of one column), so that SQL can sum a group's digest. The
    members arrive sorted and fill the table in key order. `table` and `source` are the
    package's own texts."""
    members = [row[0] for row in cur.execute(
        f"SELECT DISTINCT member FROM ({source}) WHERE member IS NOT NULL ORDER BY member")]
    hashes = privacy.member_hashes(members, secret)
    low = (hashes & np.uint64(0xFFFFFFFF)).astype(np.int64).tolist()
    high = (hashes >> np.uint64(32)).astype(np.int64).tolist()
    db.execute(cur, f"CREATE TABLE {table} (member PRIMARY KEY, low INTEGER, high INTEGER) WITHOUT ROWID")
    cur.executemany(f"INSERT INTO {table} VALUES (?, ?, ?)", zip(members, low, high))


def noisy_counts(cur, noise, figure: str, source: str, keys: Sequence[str], member: str,
                  round_counts_to) -> List[tuple]:
    """(*keys, noisy count, noisy count rounded to the bucket) per group of `source` by
    `keys`: the count of distinct `member`s with the figure's noise drawn from the group's
    digest (`source` carries each member's hash halves as "low" and "high"). Only groups
    with members are there, so an empty group is never published non-zero. All texts are
    the package's own."""
    key_list = ", ".join(keys)
    rows = cur.execute(
        f"SELECT {key_list}, SUM(low), SUM(high), COUNT(*) FROM "
        f"(SELECT {key_list}, MIN(low) AS low, MIN(high) AS high FROM {source} GROUP BY {key_list}, {member}) "
        f"GROUP BY {key_list}"
    ).fetchall()
    width = len(keys)
    out = []
    for row in rows:
        low, high, members = row[width:]
        published = noise.count(figure, privacy.GroupDigest.from_halves(low, high, members), members)
        out.append((*row[:width], published, round_count(published, round_counts_to)))
    return out


def round_count(value: int, round_counts_to) -> int:
    """A count rounded to the nearest multiple of the bucket, halves away from zero (as the
    database rounds); unchanged without a bucket."""
    if not round_counts_to:
        return value
    return int(math.floor(value / round_counts_to + 0.5)) * round_counts_to


def store(cur, table: str, columns: Sequence[str], rows) -> None:
    """Creates `table` with the (package's own) column names and fills it with `rows`."""
    db.execute(cur, f"CREATE TABLE {table} ({', '.join(columns)})")
    cur.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' * len(columns))})", rows)


@contextlib.contextmanager
def fail_closed(written: List[str]):
    """Removes every path in `written` (which the block may extend) when the block fails, so
    that a computation that fails leaves no user-level data in its output."""
    try:
        yield written
    except BaseException:
        for path in written:
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
        raise

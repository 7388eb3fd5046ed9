"""Noisy counts of groups of members, for every insights computation of the package: each
count carries its own noise, drawn from the task's secret, the figure it is and the digest
of the members it counts, and a computation that fails leaves nothing behind."""
import contextlib
import hashlib
import math
import os
from typing import List, Sequence

import numpy as np

from . import db, privacy
from .error import MediaDcrError
from .logger import logger


# Noise on counts: Laplace noise of this scale (sensitivity 1 at epsilon 0.2). Every
# figure draws from the task's secret, the figure's name and the digest of the members it
# counts (see `privacy`): two figures never share a draw, and a copy of an audience under
# another name gets the very same noise, so neither differences nor averages remove it.
NOISE_SCALE = 5.0
# Figure names say what is measured, never which audience or group.
FIGURE_AUDIENCE_SIZE = "audience_size"
FIGURE_OVERLAP = "overlap"
FIGURE_COUNT = "insights.count"
# Whether a scope's seed, and the rest of its matchable users, are large enough to learn an
# audience from is decided on noisy counts of them: the list of audiences that got a model
# then tells nothing exact about a seed's size.
FIGURE_SCOPE_SEED = "lookalike.scope_seed"
FIGURE_SCOPE_COUNTERFACTUAL = "lookalike.scope_counterfactual"


# The keyed hash of a member for the digests that SQL sums: a 64-bit BLAKE2b of the member's
# text under a key derived from the task's secret, computed in the database's own pass.
_MEMBER_HASH_DOMAIN = b"kx-sqlite-member/1\0"
_MEMBER_HASH_FUNCTION = "kx_member_hash"


def _member_hash_function(secret: bytes):
    template = hashlib.blake2b(key=hashlib.sha256(_MEMBER_HASH_DOMAIN + secret).digest(), digest_size=8)

    def member_hash(text) -> int:
        keyed = template.copy()
        keyed.update(str(text).encode("utf-8"))
        return int.from_bytes(keyed.digest(), "little", signed=True)

    return member_hash


def create_member_hashes(cur, table: str, source: str, secret: bytes) -> None:
    """`table` (member, low, high): the two 32-bit halves of the keyed hash of every member of
    `source` (a query of the columns "member" and "text", one row per member), so that SQL can
    sum a group's digest. The text is what is hashed: where members are numbers standing for
    the uploaded ids, the id's text, so that a group's digest does not depend on the order in
    which the ids were uploaded. `table` and `source` are the package's own texts."""
    cur.connection.create_function(_MEMBER_HASH_FUNCTION, 1, _member_hash_function(secret), deterministic=True)
    db.execute(cur, f"CREATE TABLE {table} (member PRIMARY KEY, low INTEGER, high INTEGER) WITHOUT ROWID")
    db.execute(cur, f"INSERT INTO {table} SELECT member, hash & 4294967295, (hash >> 32) & 4294967295 FROM "
                    f"(SELECT member, {_MEMBER_HASH_FUNCTION}(text) AS hash FROM ({source}) "
                    "WHERE member IS NOT NULL ORDER BY member)")


def digest_sums(cur, source: str, keys: Sequence[str], member: str, rows_distinct_likely: bool = False) -> List[tuple]:
    """(*keys, sum of low halves, sum of high halves, members) per group of `source` by
    `keys`, over the distinct `member`s of each group (`source` carries each member's hash
    halves as "low" and "high"). Only groups with members are there. Where each member is
    likely to stand in a group once, one plain pass sums the rows and counts the distinct
    members too, and only a group holding a member twice makes the pass repeat with each
    member taken once. All texts are the package's own."""
    key_list = ", ".join(keys)
    if rows_distinct_likely:
        rows = cur.execute(f"SELECT {key_list}, SUM(low), SUM(high), COUNT(*), COUNT(DISTINCT {member}) "
                           f"FROM {source} GROUP BY {key_list}").fetchall()
        if all(row[-2] == row[-1] for row in rows):
            return [row[:-1] for row in rows]
    return cur.execute(
        f"SELECT {key_list}, SUM(low), SUM(high), COUNT(*) FROM "
        f"(SELECT {key_list}, MIN(low) AS low, MIN(high) AS high FROM {source} GROUP BY {key_list}, {member}) "
        f"GROUP BY {key_list}"
    ).fetchall()


def noisy_from_sums(noise, figure: str, sums: Sequence[tuple], round_counts_to) -> List[tuple]:
    """(*keys, noisy count, noisy count rounded to the bucket) per group of `digest_sums`
    rows: the count of the group's members with the figure's noise drawn from its digest.
    An empty group is not there, so it is never published non-zero."""
    out = []
    for row in sums:
        low, high, members = row[-3:]
        published = noise.count(figure, privacy.GroupDigest.from_halves(low, high, members), members)
        out.append((*row[:-3], published, round_count(published, round_counts_to)))
    return out


def noisy_counts(cur, noise, figure: str, source: str, keys: Sequence[str], member: str,
                  round_counts_to, rows_distinct_likely: bool = False) -> List[tuple]:
    """(*keys, noisy count, noisy count rounded to the bucket) per group of `source` by
    `keys`: the count of distinct `member`s with the figure's noise drawn from the group's
    digest (`source` carries each member's hash halves as "low" and "high")."""
    return noisy_from_sums(noise, figure, digest_sums(cur, source, keys, member, rows_distinct_likely), round_counts_to)


def collapse(sums: Sequence[tuple], kept: Sequence[bool], absent=-1) -> List[tuple]:
    """`digest_sums` rows of finer groups added up into coarser ones: the key columns not
    `kept` become `absent`. Right only where the finer groups split each coarser group's
    members into disjoint parts (a digest is a sum over members, so it adds up)."""
    totals = {}
    for row in sums:
        key = tuple(value if keep else absent for value, keep in zip(row[:-3], kept))
        low, high, members = totals.get(key, (0, 0, 0))
        totals[key] = (low + row[-3], high + row[-2], members + row[-1])
    return [(*key, *values) for key, values in totals.items()]


class AggregationDigests:
    """The digest sums of the matched members of every audience, per audience and per group
    of any aggregation of the group columns, with few passes over the matched rows.

    `source` holds one row per matched member, audience and combination of its group values
    (with "low" and "high" hash halves). `multi_valued` is the one column in which a member
    may have several values (its segments); when every matched member has one value of each
    other column (one row of demographics), the groups of every aggregation are sums of two
    finest groupings (with and without the multi-valued column), so two passes serve every
    aggregation instead of one each. Otherwise each aggregation takes its own pass."""

    def __init__(self, cur, source: str, columns: Sequence[str], multi_valued: str, member: str):
        self.cur, self.source, self.columns, self.member = cur, source, tuple(columns), member
        self.multi_valued = multi_valued
        without = digest_sums(cur, self._select([c for c in self.columns if c != multi_valued]),
                              ["audience_type", *self.columns], member)
        members = {}
        for row in without:
            members[row[0]] = members.get(row[0], 0) + row[-1]
        distinct = dict(cur.execute(f"SELECT audience_type, COUNT(DISTINCT {member}) FROM {source} GROUP BY 1"))
        self.finest = None
        if members == distinct:
            # With every group column, a member stands in a group once unless a row repeats.
            self.finest = {False: without,
                           True: digest_sums(cur, source, ["audience_type", *self.columns], member, True)}
            self.overlap = [(row[0], *row[-3:]) for row in collapse(without, [True] + [False] * len(self.columns))]
        else:
            self.overlap = digest_sums(cur, source, ["audience_type"], member)

    def _select(self, aggregation: Sequence[str]) -> str:
        groups = ", ".join(f"{c} AS {c}" if c in aggregation else f"-1 AS {c}" for c in self.columns)
        return f"(SELECT audience_type, {groups}, {self.member}, low, high FROM {self.source})"

    def sums(self, aggregation: Sequence[str]) -> List[tuple]:
        """`digest_sums` rows (audience_type, *columns, ...) of the aggregation's groups, the
        columns outside it as -1."""
        if self.finest is None:
            return digest_sums(self.cur, self._select(aggregation), ["audience_type", *self.columns], self.member)
        finest = self.finest[self.multi_valued in aggregation]
        return collapse(finest, [True] + [c in aggregation for c in self.columns])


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


class MemberCounts:
    """Noisy counts of subsets of one column of members (the users of a scope): each member's
    keyed hash is computed once, and a subset's digest is the sum over its distinct members."""

    def __init__(self, noise, members):
        import pandas as pd

        members = pd.Series(members, dtype=object)
        self.noise = noise
        self.first = ~members.duplicated().to_numpy()
        hashes = privacy.member_hashes(members.to_numpy(), noise.secret)
        self.low = (hashes & np.uint64(0xFFFFFFFF)).astype(np.int64)
        self.high = (hashes >> np.uint64(32)).astype(np.int64)

    def count(self, figure: str, mask) -> int:
        mask = np.asarray(mask, dtype=bool) & self.first
        members = int(mask.sum())
        digest = privacy.GroupDigest.from_halves(int(self.low[mask].sum()), int(self.high[mask].sum()), members)
        return self.noise.count(figure, digest, members)


def scope_admits(counts: MemberCounts, seed_mask, minimum_seed: int, minimum_counterfactual: int, audience: str,
                 scope: str) -> bool:
    """Whether a scope's matchable users (`counts`) hold enough seed users (`seed_mask`) and
    enough other users to learn the audience from, decided on the noisy counts of both."""
    seed_mask = np.asarray(seed_mask, dtype=bool)
    if counts.count(FIGURE_SCOPE_SEED, seed_mask) < minimum_seed:
        logger.warning(
            f"Not enough matched users in audience type: '{audience}' within scope: '{scope}' "
            "This scope will not be used to train lookalike users for this audience_type "
        )
        return False
    if counts.count(FIGURE_SCOPE_COUNTERFACTUAL, ~seed_mask) < minimum_counterfactual:
        logger.warning(
            f"Not enough UNMATCHED users in audience type: '{audience}' within scope: '{scope}'. "
            "This scope will not be used to train lookalike users for this audience_type. This is EXTREMELY "
            "surprising, and usually indicates completely inappropriate input data has been used for matching"
        )
        return False
    return True


EXACT_COUNTS_REFUSED = ("The data-frame insights count exactly and serve local checks only "
                        "(add_noise=False); published insights come from the database computation")


def refuse_exact_counts(add_noise: bool) -> None:
    """The data-frame insights compute exact counts: they run only as a local check that asks
    for no noise (`add_noise=False`), never where published figures are wanted."""
    if add_noise:
        raise MediaDcrError.from_safe(EXACT_COUNTS_REFUSED)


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

"""The order-free digests of a group's members, keyed by the task's secret.

A set of ids is summarised by the sum, modulo 2**64, of a keyed hash of each distinct id and the
count of ids (`GroupDigest`): the same ids in any order give the same digest, and nobody without
the secret can choose ids whose hashes collide. Sums are taken of 32-bit halves so engines that
add signed 64-bit integers never overflow; a digest from Spark is compared only with digests from
Spark.
"""
from typing import Iterable, Sequence

import numpy as np

from .secret_keys import member_key

_MASK64 = (1 << 64) - 1


class GroupDigest:
    """The order-free summary of a group's distinct members: the sum, modulo 2**64, of their
    keyed 64-bit hashes, and their count. Built from the two 32-bit halves' sums so engines
    that add signed 64-bit integers (Spark, SQLite) never overflow."""

    __slots__ = ("total", "members")

    def __init__(self, total: int, members: int):
        self.total = int(total) & _MASK64
        self.members = int(members)

    @classmethod
    def from_halves(cls, low_sum: int, high_sum: int, members: int) -> "GroupDigest":
        return cls((int(high_sum) << 32) + int(low_sum), members)

    def key(self) -> bytes:
        return self.total.to_bytes(8, "little") + self.members.to_bytes(8, "little")

    def __eq__(self, other) -> bool:
        return isinstance(other, GroupDigest) and self.key() == other.key()

    def __hash__(self) -> int:
        return hash(self.key())

    def __repr__(self) -> str:
        return f"GroupDigest(members={self.members})"


def _as_text(ids) -> np.ndarray:
    import pandas as pd

    return pd.Series(ids, dtype=object).astype(str).to_numpy(dtype=object)


def member_hashes(ids, secret: bytes) -> np.ndarray:
    """The keyed 64-bit hash of each id (as text), vectorised."""
    import pandas as pd

    values = _as_text(ids)
    if len(values) == 0:
        return np.zeros(0, dtype=np.uint64)
    return pd.util.hash_array(values, hash_key=member_key(secret), categorize=False)


def group_digest(ids: Iterable, secret: bytes) -> GroupDigest:
    """The digest of the group made of the distinct ids given."""
    distinct = np.unique(_as_text(list(ids)).astype(str)).astype(object)
    hashes = member_hashes(distinct, secret)
    low = int((hashes & np.uint64(0xFFFFFFFF)).astype(np.int64).sum())
    high = int((hashes >> np.uint64(32)).astype(np.int64).sum())
    return GroupDigest.from_halves(low, high, len(distinct))


def group_digests(frame, keys: Sequence[str], id_column: str, secret: bytes):
    """One row per group of `frame` (grouped by `keys`) with its digest in column "digest" and
    its count of distinct ids in "members"; rows with a missing id count for nothing."""
    import pandas as pd

    keys = list(keys)
    pairs = frame[keys + [id_column]].dropna(subset=[id_column]).drop_duplicates()
    hashes = member_hashes(pairs[id_column].to_numpy(), secret)
    halves = pd.DataFrame({
        "_low": (hashes & np.uint64(0xFFFFFFFF)).astype(np.int64),
        "_high": (hashes >> np.uint64(32)).astype(np.int64),
    }, index=pairs.index)
    grouped = pd.concat([pairs[keys], halves], axis=1).groupby(keys, dropna=False, sort=True)
    sums = grouped.agg(_low=("_low", "sum"), _high=("_high", "sum"), members=("_low", "size")).reset_index()
    sums["digest"] = [GroupDigest.from_halves(low, high, members)
                      for low, high, members in zip(sums["_low"], sums["_high"], sums["members"])]
    return sums.drop(columns=["_low", "_high"])


def spark_digest_columns(id_column, secret: bytes) -> list:
    """Aggregate expressions giving a group's digest halves ("_digest_low", "_digest_high") and
    its count of rows ("_digest_members") in Spark; the rows aggregated must hold each member
    of a group once. `GroupDigest.from_halves(row._digest_low, row._digest_high,
    row._digest_members)` then gives the digest. Hashes are Spark's 64-bit xxhash of the key and
    the id as text, so a digest from Spark is compared only with digests from Spark."""
    from pyspark.sql import functions as F

    hashed = F.xxhash64(F.lit(member_key(secret)), id_column.cast("string"))
    low = hashed.bitwiseAND(F.lit(0xFFFFFFFF))
    high = F.shiftrightunsigned(hashed, 32)
    return [F.sum(low).alias("_digest_low"), F.sum(high).alias("_digest_high"),
            F.count(F.lit(1)).alias("_digest_members")]

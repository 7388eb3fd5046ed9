"""Noisy counts of groups of members, for every insights computation of the package: each
count carries its own noise, drawn from the task's secret, the figure it is and the key of the
group as the requester defined it (the ids it uploaded for the audience, and the group's own
key), never from which of those ids matched; every group the publisher's data define is drawn,
a group of nobody included; and a computation that fails leaves nothing behind."""
import copy
import hashlib
import math
from typing import Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from . import db, privacy
from .error import MediaDcrError
from .logger import logger
# A computation that fails removes what it wrote (the shared rule of every lineage).
from .node_failures import fail_closed  # noqa: F401
from .safe_text import shown  # noqa: F401


# Noise on counts: Laplace noise of this scale (sensitivity 1 at epsilon 0.2). Every figure
# draws from the task's secret, the figure's name and the request key of its group (see
# `privacy.RequestKey`): two figures never share a draw, a copy of an audience under another
# name gets the very same noise (so averaging copies removes none), and an upload that adds
# one id draws afresh for every group whether or not the id matched.
NOISE_SCALE = 5.0
# Figure names say what is measured, never which audience or group.
FIGURE_AUDIENCE_SIZE = "audience_size"
FIGURE_OVERLAP = "overlap"
FIGURE_COUNT = "insights.count"
# An audience with fewer matched users (noisy) shows 0 for its size and overlap, and no rows;
# a user list (an activated lookalike audience) of fewer users is neither created nor handed out.
AUDIENCE_MINIMUM = 150
# Whether a scope's seed, and the rest of its matchable users, are large enough to learn an
# audience from is decided on noisy counts of them: the list of audiences that got a model
# then tells nothing exact about a seed's size (the rest: `scope_admits`).
FIGURE_SCOPE_SEED = "lookalike.scope_seed"

# The digest of the ids uploaded for an audience: SHA-256 over its distinct ids' texts in
# sorted order, each prefixed by its length, so the same ids in any order or repetition give
# the same digest and no two different sets of ids can be made to share one.
_UPLOAD_DOMAIN = b"kx-sqlite-upload/1\0"


def request_digests(cur, source: str) -> Dict[int, bytes]:
    """The digest of the ids uploaded for each audience: `source` is a query of the columns
    "audience_type" and "text" (the uploaded id's text as matching reads it), one row per
    uploaded row. An audience with no id has no entry. `source` is the package's own text."""
    digests: Dict[int, bytes] = {}
    rows = cur.execute(f"SELECT DISTINCT audience_type, text FROM ({source}) WHERE text IS NOT NULL "
                       "ORDER BY audience_type, text")
    audience, hasher = None, None
    while True:
        batch = rows.fetchmany(65536)
        if not batch:
            break
        for number, text in batch:
            if number != audience:
                if hasher is not None:
                    digests[audience] = hasher.digest()
                audience, hasher = number, hashlib.sha256(_UPLOAD_DOMAIN)
            encoded = str(text).encode("utf-8")
            hasher.update(len(encoded).to_bytes(8, "little") + encoded)
    if hasher is not None:
        digests[audience] = hasher.digest()
    return digests


# The table of the overlap database that carries every audience's request digest to the
# scoring, which sees the matched users only.
REQUEST_TABLE = "audience_request"


def store_request_digests(cur, source: str, digests: Optional[Dict[int, bytes]] = None) -> None:
    """Creates REQUEST_TABLE (audience_type, digest) from `digests`, the `request_digests` of
    `source` (computed here when not given)."""
    digests = request_digests(cur, source) if digests is None else digests
    db.execute(cur, f"CREATE TABLE {REQUEST_TABLE} (audience_type INTEGER PRIMARY KEY, digest BLOB NOT NULL)")
    cur.executemany(f"INSERT INTO {REQUEST_TABLE} VALUES (?, ?)", sorted(digests.items()))


def ids_digest(ids) -> bytes:
    """The digest `request_digests` gives the ids (texts) of one audience, from Python."""
    hasher = hashlib.sha256(_UPLOAD_DOMAIN)
    for text in sorted({str(value) for value in ids if value is not None}):
        encoded = text.encode("utf-8")
        hasher.update(len(encoded).to_bytes(8, "little") + encoded)
    return hasher.digest()


def request_key(request: Optional[bytes], *parts) -> privacy.RequestKey:
    """The key of one published group: the request digest of its audience and the group's
    own key parts (a scope, an aggregation and its values, a reach...)."""
    return privacy.RequestKey(request, *parts)


def distinct_counts(cur, source: str, keys: Sequence[str], member: str, rows_distinct_likely: bool = False) -> List[tuple]:
    """(*keys, members) per group of `source` by `keys`: the count of the distinct `member`s
    of each group. Only groups with members are there. Where each member is likely to stand
    in a group once, one plain pass counts the rows and the distinct members, and only a
    group holding a member twice makes the pass repeat with each member taken once. All
    texts are the package's own."""
    key_list = ", ".join(keys)
    if rows_distinct_likely:
        rows = cur.execute(f"SELECT {key_list}, COUNT(*), COUNT(DISTINCT {member}) "
                           f"FROM {source} WHERE {member} IS NOT NULL GROUP BY {key_list}").fetchall()
        if all(row[-2] == row[-1] for row in rows):
            return [row[:-1] for row in rows]
    return cur.execute(f"SELECT {key_list}, COUNT(DISTINCT {member}) FROM {source} "
                       f"WHERE {member} IS NOT NULL GROUP BY {key_list}").fetchall()


# The figure of one band of a request's nested lists.
_BAND = "band"


class NestedLists(dict):
    """The request digests of the audiences of one request of lists ({audience: digest}, as any
    `requests`), with what makes the request's lists share one budget.

    The lists of one seed (an audience type) are nested: each is the ranking's first users at
    its size, so a list holds every smaller one. They are read as bands of the ranking: the
    band of a list is its users less those of the next smaller list of its seed, so a user is
    in one band of each seed however many of its lists are asked, and a list's count of a group
    is the sum of its bands' noisy counts of the group (`NestedLists.count`). Every band draws at
    the scale times the number of seeds of the request (`families`): a person in one band of
    each seed's lists enters the draws of one list's figures, each at 1 / families of a list's
    epsilon, whatever the number of lists. A band is keyed by its seed's request digest, the
    sizes of its list and of the list below it, and `families`, so the same request draws the
    same and a request that splits the ranking otherwise (or shares the budget otherwise) draws
    afresh. `chains[audience]` gives, smallest first, (band digest, the audience of the band's
    list, the audience of the list below it or None) of each band the audience's list holds."""

    def __init__(self, digests: Dict[int, bytes], chains: Dict[int, Tuple[Tuple[bytes, int, Optional[int]], ...]],
                 families: int):
        super().__init__(digests)
        self.chains, self.families = chains, max(1, int(families))

    @classmethod
    def of_lists(cls, digests: Dict[int, bytes], lists: Sequence[Tuple[int, Optional[bytes], int]]) -> "NestedLists":
        """The request's lists `lists` ((audience, its seed's request digest or None, its size)):
        those of one seed chained by size; a list without a seed digest (keyed by its own users)
        is a seed of its own, one band."""
        by_seed: Dict[object, Dict[int, int]] = {}
        for number, seed, size in lists:
            family = seed if seed else ("own", number)
            # Audiences of one seed and size are one list: the first of them counts it.
            by_seed.setdefault(family, {}).setdefault(int(size), number)
        families = len(by_seed)
        chains: Dict[int, Tuple[Tuple[bytes, int, Optional[int]], ...]] = {}
        for family, sizes in by_seed.items():
            chain, below, below_size = [], None, 0
            for size in sorted(sizes):
                number = sizes[size]
                request = family if isinstance(family, bytes) else digests.get(family[1])
                band = privacy.RequestKey(request, _BAND, below_size, size, families).key()
                chain.append((band, number, below))
                chains[number] = tuple(chain)
                below, below_size = number, size
        # Every other audience of a list reads the chain of the list's first audience.
        for number, seed, size in lists:
            family = seed if seed else ("own", number)
            chains.setdefault(number, chains[by_seed[family][int(size)]])
        return cls(digests, chains, families)

    def count(self, counted, number: int, own_parts: Sequence, parts: Sequence, exact_of: Callable[[int], int]) -> int:
        """The published count of one group of the list of audience `number`: its `noisy` value,
        rounded and at least 0."""
        return int(round(max(self.noisy(counted, number, own_parts, parts, exact_of), 0.0)))

    def noisy(self, counted, number: int, own_parts: Sequence, parts: Sequence, exact_of: Callable[[int], int]) -> float:
        """The sum, over the bands the list of audience `number` holds, of each band's count of
        the group (`exact_of(audience)` less that of the list below) plus the band's draw
        (`counted`, a `FigureCounts` at the request's scale), neither rounded nor cut."""
        total = 0.0
        for band, list_number, below in self.chains[number]:
            exact = exact_of(list_number) - (exact_of(below) if below is not None else 0)
            total += counted.noisy(privacy.RequestKeyPrefix(band, *parts).key(*own_parts), exact)
        return total

    def scaled(self, noise):
        """`noise` at the scale the request's bands draw at: its scale times the seeds."""
        banded = copy.copy(noise)
        banded.scale = noise.scale * self.families
        return banded


def noisy_from_counts(noise, figure: str, counts: Sequence[tuple], requests: Dict[int, bytes], round_counts_to,
                      parts: Sequence = (), *, groups: Iterable[tuple],
                      label: Optional[Callable[[tuple], tuple]] = None) -> List[tuple]:
    """(*keys, noisy count, noisy count rounded to the bucket) for every group of `groups` (key
    tuples, the audience first), in their order: the group's count among the `distinct_counts`
    rows (0 where it has no row) with the figure's noise drawn from the audience's request
    digest, `parts` and the group's other keys (as `label` gives them from the keys, where
    given). The groups are those the publisher's data and
    the upload define, never those that hold members: a group of nobody is drawn like any
    other, and every decision on it is taken on its draw. Skipped at 0, a group of one user
    that shows now and then beside a group of nobody that never does told that its one user is
    a member."""
    members_of = {tuple(row[:-1]): row[-1] for row in counts}
    counted = noise.figure(figure)
    chains = requests.chains if isinstance(requests, NestedLists) else {}
    banded = requests.scaled(noise).figure(figure) if chains else None
    # The request and `parts` begin every key of an audience: hashed once per audience.
    prefixes: Dict[int, privacy.RequestKeyPrefix] = {}
    out = []
    for keys in groups:
        keys = tuple(keys)
        own = label(keys[1:]) if label is not None else keys[1:]
        if keys[0] in chains:
            published = requests.count(banded, keys[0], own, parts,
                                       lambda number: members_of.get((number, *keys[1:]), 0))
            out.append((*keys, published, round_count(published, round_counts_to)))
            continue
        prefix = prefixes.get(keys[0])
        if prefix is None:
            prefix = prefixes[keys[0]] = privacy.RequestKeyPrefix(requests.get(keys[0]), *parts)
        published = counted.count(prefix.key(*own), members_of.get(keys, 0))
        out.append((*keys, published, round_count(published, round_counts_to)))
    return out


def grid_values(noise, figure: str, counts: Sequence[tuple], requests: Dict[int, bytes], parts: Sequence,
                audiences: Sequence[int], keys: Sequence[tuple],
                label: Callable[[tuple], tuple]) -> Iterator[Tuple[int, List[float]]]:
    """(audience, [each key's count plus its draw, neither rounded nor cut at 0]) for every
    audience of `audiences` and every key of `keys` of the groups (audience, *key), one audience
    at a time: the draws `noisy_grid` publishes, for callers that publish sums of them. Each
    key's parts (`label`) are encoded once for all audiences, and each audience's request and
    `parts` hashed once for all keys."""
    members_of: Dict[int, Dict[tuple, int]] = {}
    for row in counts:
        members_of.setdefault(row[0], {})[tuple(row[1:-1])] = row[-1]
    noisy = noise.figure(figure).noisy
    chains = requests.chains if isinstance(requests, NestedLists) else {}
    banded = requests.scaled(noise).figure(figure) if chains else None
    keys = [tuple(key) for key in keys]
    encoded = [privacy.key_parts(*label(key)) for key in keys]
    for number in audiences:
        if number in chains:
            yield number, [requests.noisy(banded, number, label(key), parts,
                                          lambda list_number: members_of.get(list_number, {}).get(key, 0))
                           for key in keys]
            continue
        key_of = privacy.RequestKeyPrefix(requests.get(number), *parts).key_of
        members = members_of.get(number, {})
        yield number, [noisy(key_of(own), members.get(key, 0)) for key, own in zip(keys, encoded)]


def _published_grid(number: int, keys: Sequence[tuple], values: Sequence[float], round_counts_to) -> List[tuple]:
    """(number, *key, published count, rounded to the bucket) of each key's noisy value: rounded
    and at least 0, as every count is published."""
    drawn = []
    for key, value in zip(keys, values):
        published = int(round(max(value, 0.0)))
        drawn.append((number, *key, published, round_count(published, round_counts_to) if round_counts_to else published))
    return drawn


def noisy_grid(noise, figure: str, counts: Sequence[tuple], requests: Dict[int, bytes], round_counts_to,
               parts: Sequence, audiences: Sequence[int], keys: Sequence[tuple],
               label: Callable[[tuple], tuple]) -> Iterator[List[tuple]]:
    """`noisy_from_counts` of the groups (audience, *key) for every audience of `audiences` and
    every key of `keys`, in that order, with the same draws, one list of an audience's groups at
    a time: a caller that keeps what it publishes of each holds the groups of one audience, not
    of every audience at once (`grid_values` draws them)."""
    keys = [tuple(key) for key in keys]
    for number, values in grid_values(noise, figure, counts, requests, parts, audiences, keys, label):
        yield _published_grid(number, keys, values, round_counts_to)


def summed_grid(noise, figure: str, counts: Sequence[tuple], requests: Dict[int, bytes], round_counts_to,
                parts: Sequence, audiences: Sequence[int], finer: Sequence[tuple], label: Callable[[tuple], tuple],
                keys: Sequence[tuple], coarser: Callable[[tuple], tuple]) -> Iterator[List[tuple]]:
    """As `noisy_grid` for the groups (audience, *key) of `keys`, each the sum of the finer
    groups `finer` that `coarser` maps to it, drawing nothing of its own: `counts`, `parts` and
    `label` are the finer groups' own, so each finer group's draw is the one its own
    publication takes, and a key's published count is the sum of its finer groups' noisy
    values, rounded and at least 0. Right only where the finer groups split each key's members
    into disjoint parts; a person in one finer group enters one draw for both publications."""
    keys = [tuple(key) for key in keys]
    at = {key: index for index, key in enumerate(keys)}
    into = [at[coarser(tuple(key))] for key in finer]
    for number, values in grid_values(noise, figure, counts, requests, parts, audiences, finer, label):
        sums = [0.0] * len(keys)
        for index, value in zip(into, values):
            sums[index] += value
        yield _published_grid(number, keys, sums, round_counts_to)


def noisy_counts(cur, noise, figure: str, source: str, keys: Sequence[str], member: str, requests: Dict[int, bytes],
                 round_counts_to, rows_distinct_likely: bool = False, parts: Sequence = (), *,
                 groups: Iterable[tuple]) -> List[tuple]:
    """(*keys, noisy count, noisy count rounded to the bucket) per group of `groups`: the count
    of distinct `member`s of `source` grouped by `keys` (the audience first), noised as
    `noisy_from_counts` says."""
    return noisy_from_counts(noise, figure, distinct_counts(cur, source, keys, member, rows_distinct_likely), requests,
                             round_counts_to, parts, groups=groups)


def collapse(counts: Sequence[tuple], kept: Sequence[bool], absent=-1) -> List[tuple]:
    """`distinct_counts` rows of finer groups added up into coarser ones: the key columns not
    `kept` become `absent`. Right only where the finer groups split each coarser group's
    members into disjoint parts."""
    totals: Dict[tuple, int] = {}
    for row in counts:
        key = tuple(value if keep else absent for value, keep in zip(row[:-1], kept))
        totals[key] = totals.get(key, 0) + row[-1]
    return [(*key, members) for key, members in totals.items()]


class AggregationCounts:
    """The counts of the matched members of every audience, per audience and per group of
    any aggregation of the group columns, with few passes over the matched rows.

    `source` holds one row per matched member, audience and combination of its group values.
    `multi_valued` is the one column in which a member may have several values (its
    segments); when every matched member has one value of each other column (one row of
    demographics), the groups of every aggregation are sums of two finest groupings (with
    and without the multi-valued column), so two passes serve every aggregation instead of
    one each. Otherwise each aggregation takes its own pass."""

    def __init__(self, cur, source: str, columns: Sequence[str], multi_valued: str, member: str):
        self.cur, self.source, self.columns, self.member = cur, source, tuple(columns), member
        self.multi_valued = multi_valued
        without = distinct_counts(cur, self._select([c for c in self.columns if c != multi_valued]),
                                  ["audience_type", *self.columns], member)
        members: Dict[int, int] = {}
        for row in without:
            members[row[0]] = members.get(row[0], 0) + row[-1]
        distinct = dict(cur.execute(f"SELECT audience_type, COUNT(DISTINCT {member}) FROM {source} GROUP BY 1"))
        self.finest = None
        if members == distinct:
            # With every group column, a member stands in a group once unless a row repeats.
            self.finest = {False: without,
                           True: distinct_counts(cur, source, ["audience_type", *self.columns], member, True)}
            self.overlap = [(row[0], row[-1]) for row in collapse(without, [True] + [False] * len(self.columns))]
        else:
            self.overlap = [tuple(row) for row in distinct.items()]

    def _select(self, aggregation: Sequence[str]) -> str:
        groups = ", ".join(f"{c} AS {c}" if c in aggregation else f"-1 AS {c}" for c in self.columns)
        return f"(SELECT audience_type, {groups}, {self.member} FROM {self.source})"

    def sums(self, aggregation: Sequence[str]) -> List[tuple]:
        """`distinct_counts` rows (audience_type, *columns, members) of the aggregation's
        groups, the columns outside it as -1."""
        if self.finest is None:
            return distinct_counts(self.cur, self._select(aggregation), ["audience_type", *self.columns], self.member)
        finest = self.finest[self.multi_valued in aggregation]
        return collapse(finest, [True] + [c in aggregation for c in self.columns])


# The name under which the insights of earlier revisions took the counts.
AggregationDigests = AggregationCounts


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
    """Noisy counts of subsets of one column of members (the users of a scope): a subset's
    count is of its distinct members, its noise drawn from the request key the caller gives
    (the audience's request digest and the scope), never from which members it holds."""

    def __init__(self, noise, members):
        import pandas as pd

        self.noise = noise
        self.first = ~pd.Series(members, dtype=object).duplicated().to_numpy()

    def count(self, figure: str, mask, key) -> int:
        mask = np.asarray(mask, dtype=bool) & self.first
        return self.noise.count(figure, key, int(mask.sum()))

    def members(self) -> int:
        """How many distinct members the column holds."""
        return int(self.first.sum())


def scope_admits(counts: MemberCounts, seed_mask, minimum_seed: int, minimum_counterfactual: int, audience: str,
                 scope: str, request: Optional[bytes], users: int) -> bool:
    """Whether a scope's matchable users (`counts`) hold enough seed users (`seed_mask`) and
    enough other users to learn the audience from, decided on noisy counts: the seed's keyed by
    the audience's request digest and the scope, the other users' the scope's `users` (all its
    matchable users, the same for every audience: a count of the gated users would read one
    draw for different figures) counted once for the publisher's data less the seed's
    (`privacy.noisy_others`)."""
    seed_mask = np.asarray(seed_mask, dtype=bool)
    key = request_key(request, "scope", scope)
    seeds = counts.count(FIGURE_SCOPE_SEED, seed_mask, key)
    if seeds < minimum_seed:
        logger.warning(
            f"Not enough matched users in audience type: '{shown(audience)}' within scope: '{shown(scope)}' "
            "This scope will not be used to train lookalike users for this audience_type "
        )
        return False
    if privacy.noisy_others(counts.noise, privacy.SCOPE_USERS_FIGURE, users, seeds, "scope", scope) \
            < minimum_counterfactual:
        logger.warning(
            f"Not enough UNMATCHED users in audience type: '{shown(audience)}' within scope: '{shown(scope)}'. "
            "This scope will not be used to train lookalike users for this audience_type. This is EXTREMELY "
            "surprising, and usually indicates completely inappropriate input data has been used for matching"
        )
        return False
    return True


class TrainingDraws(privacy.TrainingDraws):
    """The random choices of learning and judging one audience's models in one scope: the
    resampling of the classes, the validation split, the nearest-neighbour sample, the model
    libraries' seeds and the sample the distances are measured from. Each is drawn from the
    task's secret, the request digest of the audience's seed (the ids uploaded for it, never the
    users that matched), what the choice is for and the scope: an exact re-upload learns and
    publishes the same, and an upload that adds one id, matched or not, learns afresh."""

    __slots__ = ()

    @classmethod
    def of_task(cls, *parts) -> "TrainingDraws":
        """Draws keyed by the task's secret alone (read here, failing closed without it), for a
        model learnt outside a room's scoring, where no upload defines the audience."""
        return cls(privacy.read_secret(), None, *parts)

    def laplace(self, figure: str, scale: float) -> float:
        """The noise of a published model-quality figure of this audience and scope."""
        return privacy.laplace(self.secret, figure, request_key(self.request, *self.parts), scale)


EXACT_COUNTS_REFUSED = ("The data-frame insights count exactly and serve local checks only "
                        "(add_noise=False); published insights come from the database computation")


def refuse_exact_counts(add_noise: bool) -> None:
    """The data-frame insights compute exact counts: they run only as a local check that asks
    for no noise (`add_noise=False`), never where published figures are wanted."""
    if add_noise:
        raise MediaDcrError.from_safe(EXACT_COUNTS_REFUSED)

"""The noise of every published count, and the minimums under which a count is hidden.

A count's noise is a Laplace draw (`laplace`, `FigureNoise`) from the secret bound to the
publisher's data, the figure's registered name and the group's key; two figures never share a
draw. Every count is drawn, a count of nobody included, and every decision on it is taken on its
noisy value; a count below its minimum is hidden (`hide_below`). Noise that is enabled reads the
secret up front, so a computation fails before it writes anything.
"""
import hashlib
import math
from typing import Iterable, Optional

from .data_digests import PublisherData
from .member_digests import GroupDigest, group_digest
from .published_figures import drawn
from .secret_keys import _NOISE_DOMAIN, _PLAIN_SECRET, SECRET_MISSING, bind_data, read_secret, task_secret

NOISE_SCALE = 10.0


def summed_scale(scale: float, draws: int) -> float:
    """The scale a step's margin reads for a count that sums `draws` draws of `scale`: their
    spread grows with the square root of their number."""
    return scale * math.sqrt(max(1, draws))


class FigureDraws:
    """The draws of one figure under one secret: the secret and the figure's name, the prefix
    of every draw's hash input, are hashed once, and each draw extends a copy of that hash by
    its group's key. `FigureDraws(secret, figure).laplace(group, scale)` is exactly
    `laplace(secret, figure, group, scale)`."""

    __slots__ = ("_state",)

    def __init__(self, secret: bytes, figure: str):
        # Every draw names a figure of the registry (`published_figures`); any other name is a
        # fault of the package, raised before anything is drawn.
        self._state = hashlib.sha256(
            _NOISE_DOMAIN + len(secret).to_bytes(2, "little") + secret + drawn(figure).encode("utf-8") + b"\0")

    def uniform(self, group) -> float:
        """A number strictly between 0 and 1, a function of the secret, the figure and the group
        (a `GroupDigest` or `RequestKey`; None for the figure alone)."""
        material = self._state.copy()
        if group is not None:
            material.update(group.key())
        bits = int.from_bytes(material.digest()[:8], "little") >> 11
        return (bits + 0.5) * 2.0 ** -53

    def laplace(self, group, scale: float = NOISE_SCALE) -> float:
        """One Laplace draw of location 0 and the given scale for the figure of the group."""
        centred = self.uniform(group) - 0.5
        return -scale * math.copysign(1.0, centred) * math.log1p(-2.0 * abs(centred))


def _uniform(secret: bytes, figure: str, group: Optional[GroupDigest]) -> float:
    """A number strictly between 0 and 1, a function of the secret, the figure and the group."""
    return FigureDraws(secret, figure).uniform(group)


def laplace(secret: bytes, figure: str, group: Optional[GroupDigest], scale: float = NOISE_SCALE) -> float:
    """One Laplace draw of location 0 and the given scale for the figure of the group."""
    return FigureDraws(secret, figure).laplace(group, scale)


class FigureNoise:
    """Noise for the figures of one computation. Disabled noise changes nothing and needs no
    secret; enabled noise reads the secret once, up front, so a computation fails before it
    writes anything."""

    def __init__(self, enabled: bool = True, scale: float = NOISE_SCALE, secret: Optional[bytes] = None,
                 missing_text: str = SECRET_MISSING, data: Optional[PublisherData] = None):
        self.enabled = bool(enabled)
        self.scale = float(scale)
        if not self.enabled:
            secret = _PLAIN_SECRET if secret is None else secret
        else:
            secret = read_secret(missing_text) if secret is None else secret
        # Every draw, fold and training choice derived from `secret` is keyed by the
        # publisher's data the computation reads; members' hashes stay keyed by the task's.
        self.secret = bind_data(secret, data)
        self.data = data

    def draw(self, figure: str, group: Optional[GroupDigest]) -> float:
        return laplace(self.secret, figure, group, self.scale) if self.enabled else 0.0

    def count(self, figure: str, group: Optional[GroupDigest], value) -> int:
        """The published count: value plus the figure's noise, at least 0, rounded half to even.
        A count of nobody is drawn like any other: callers never skip the draw at 0."""
        value = 0 if value is None else int(value)
        if not self.enabled:
            # Checked without noise too, so a room run without noise fails on the same name.
            drawn(figure)
            return value
        return noisy_round(value + self.draw(figure, group))

    def figure(self, figure: str) -> "FigureCounts":
        """The counts of one figure, its draws' common hash input taken once: for loops that
        publish the figure for many groups. `figure(f).count(group, value)` is exactly
        `count(f, group, value)`."""
        return FigureCounts(self, figure)

    def digest(self, ids: Iterable) -> GroupDigest:
        return group_digest(ids, self.secret)

    def bound_to(self, data) -> "FigureNoise":
        """This computation's noise (its secret read up front, or none drawn) with every draw,
        fold and training choice keyed by the publisher's `data` (a `PublisherData`, or what an
        earlier node recorded of it): a refresh of the data draws afresh."""
        return FigureNoise(self.enabled, self.scale, secret=task_secret(self.secret) if self.enabled else None,
                           data=data)


class FigureCounts:
    """The published counts of one figure of a `FigureNoise` (see `FigureNoise.figure`)."""

    __slots__ = ("enabled", "scale", "secret", "figure", "_draws")

    def __init__(self, noise: FigureNoise, figure: str):
        self.enabled, self.scale, self.secret, self.figure = noise.enabled, noise.scale, noise.secret, drawn(figure)
        self._draws = FigureDraws(noise.secret, figure) if noise.enabled else None

    def count(self, group, value) -> int:
        """The published count of the group, as `FigureNoise.count` gives it."""
        value = 0 if value is None else int(value)
        if not self.enabled:
            return value
        # `noisy_round` written out: this runs once for each group of a figure.
        return int(round(max(value + self._draws.laplace(group, self.scale), 0.0)))

    def noisy(self, group, value) -> float:
        """The group's count plus its draw, neither rounded nor cut at 0: a part that is published
        only summed with others (a band of nested lists, see the lookalike lineage's
        `noisy_counts.NestedLists`), whose sum is rounded and cut as a count is. Without noise,
        the value."""
        value = 0 if value is None else int(value)
        if not self.enabled:
            return float(value)
        return value + self._draws.laplace(group, self.scale)


def noisy_round(value: float) -> int:
    return int(round(max(value, 0.0)))


def shown(count: Optional[int], minimum: int) -> bool:
    """Whether a (noisy) count may be published: at or above the minimum, and not 0."""
    return count is not None and count > 0 and count >= minimum


def hide_below(count: Optional[int], minimum: int, hidden=None):
    """The count where it may be published, `hidden` otherwise."""
    return count if shown(count, minimum) else hidden


def clip_share(share: Optional[float]) -> Optional[float]:
    """A share of a group within [0, 1]; missing stays missing."""
    if share is None or (isinstance(share, float) and math.isnan(share)):
        return share
    return min(1.0, max(0.0, float(share)))


def clip_count(count: int, container: int) -> int:
    """A count of a part of a group never above the (published) size of the group."""
    return max(0, min(int(count), int(container)))


def share_of(part: Optional[int], whole: Optional[int], digits: int = 2) -> Optional[float]:
    """The share of a group that a part of it is (a recall, a precision), from two published
    (noised, minimum-checked) counts, within [0, 1] and rounded so that it carries no more
    than the counts do; missing where either count is missing or the whole is not positive."""
    if whole is None or part is None or whole <= 0:
        return None
    return round(clip_share(part / whole), digits)

"""What the insights hold while drawing the groups of the shown types grows with the groups and with
what is published, never with the shown types times the groups: each type's draws are kept only
as far as a row is published. Measured with tracemalloc around the drawing of every revision's
package, one row published or none, for 4 and 40 shown types over the same groups; holding
every drawn group of every type (100 types over 10^5 segments took 1.95 GB) makes the peak grow
with the types."""
import tracemalloc
from types import SimpleNamespace

import pytest

from lookalike_sandbox import import_revision

REVISIONS = ["0.1.0", "0.2.0", "0.3.0", "compute-v1", "compute-v3"]
GROUPS = 1000


class _Counts:
    """A figure's draws stood in for by the exact count: the memory of the drawing is the point."""

    def count(self, key, value):
        return value

    def noisy(self, key, value):
        return float(value)


class _Noise:
    def figure(self, name):
        return _Counts()


class _Digests:
    def __init__(self, rows):
        self.rows = rows

    def sums(self, aggregation):
        return self.rows


def drawing_inputs(insights, types: int, groups: int = GROUPS, summed: bool = False) -> tuple:
    """The arguments of the drawing of the groups of `types` shown types over `groups` segments,
    every type drawn (its overlap reaches a row's minimum) and one row published; `summed`, each
    segment's count summed of the draws of a finer aggregation's groups (one a segment here)."""
    audiences = list(range(1, types + 1))
    segment_of = {(segment, -1, -1): 900 for segment in range(groups)}
    # The first type holds 700 matched users of segment 0: the one row published.
    counts = _Digests([(1, 0, -1, -1, 700)])
    requests = {number: bytes([number % 256]) * 32 for number in audiences}
    limits = insights.Limits(pair=500, audience=100, bucket=None)
    overlap_of = {number: 1000 for number in audiences}
    finer = insights.Finer(("interest", "gender"), list(segment_of), lambda key: key) if summed else None
    return (_Noise(), counts, requests, ("interest",), overlap_of, segment_of, limits, lambda key: key, finer)


def draw(insights, inputs: tuple) -> list:
    """The insights' drawing of `drawing_inputs`; checks that it published the one row."""
    rows = insights._matched_counts(*inputs)
    assert [row[:2] for row in rows] == [(1, 0)]
    return rows


def drawing_peak(insights, types: int, groups: int = GROUPS, summed: bool = False) -> int:
    """Peak bytes traced while drawing the groups of `types` shown types over `groups` segments."""
    inputs = drawing_inputs(insights, types, groups, summed)
    tracemalloc.start()
    try:
        draw(insights, inputs)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return peak


@pytest.mark.parametrize("summed", [False, True])
@pytest.mark.parametrize("revision", REVISIONS)
def test_drawing_holds_one_type_of_groups_at_a_time(tmp_path, revision, summed):
    insights = import_revision(revision, tmp_path).insights
    few, many = drawing_peak(insights, 4, summed=summed), drawing_peak(insights, 40, summed=summed)
    # The groups' keys and one type's draws are held either way; ten times the types may
    # not hold ten times the draws.
    assert many < 2 * few, (few, many)

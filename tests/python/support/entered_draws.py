"""The draws one run of a node takes, per registered figure, against what the registry of
published figures says one person enters (`Figure.entered`), so that the ledger written from the
registry is neither low nor high.

A run of one type, one scope and one list, on a fixture where every group a figure is drawn for
holds the member (one value a column), takes for each figure exactly the draws one person of
that type enters: every draw of the run is one the member moves. `drawn_counts(log)` counts a
`noise_draws.DrawLog`'s distinct draws (secret, group) per figure, decisions (a gate, a model's
held-out counts) among them, a family's members (which its entries split by what they publish,
not by the member drawn) together as "<family>.*", and the candidates' draws of one choice (a
model chosen on noisy areas) as one decision; `registered_entered(room, figure)` sums the
entered counts of the room kind's entries that hold the figure (or the family);
`assert_entered(room, log, figures)` fails where a figure the run drew took more or fewer draws
than the registry enters, or where one of `figures` was not drawn at all (so the check is never
vacuous). `fewer` names the figures a configuration draws fewer of than the registry's count
(which is then the most any configuration draws, its entry saying why) and exactly how many
fewer: a run below the sample sizes at which a sample makes a held-out table of its own, a merge
of one scope that reuses the scope's draws.

Where a run's groups cannot all hold the member (a tree of bands over the ranks, a modelled
audience's list beside the others), `moved_counts(without, with_member)` counts per figure the
draws the member moves: the draws (secret, group) whose exact count differs between a run
without the member and the same run with it, or that only one of them takes, and every rate
the run with it draws (a rate's exact value is not logged; the member is among its pairs);
A draw one run alone takes is paired with one of the other run's of the same figure and count (the
member's presence changed its key, not its count: it moves nothing). `assert_moved(room, without,
with_member, figures)` compares those counts with the registry as `assert_entered` does.
"""
from collections import Counter
from typing import Dict, Iterable, Optional

from noise_draws import RATE
from published_keys import registry


def _counted_as(figure: str, figures, room: str) -> str:
    """The name a draw of `figure` counts under: its own where an entry of `room` holds it by
    name, else that of the family that holds it ("<family>.*": its members' draws count
    together, as its entries split them by what they publish, not by the member drawn)."""
    entries = figures.of_room(room)
    if any(entry.name == figure for entry in entries):
        return figure
    for entry in entries:
        if entry.family and figure.startswith(entry.name + "."):
            return entry.name + ".*"
    return figure


def _decisions(figures, room: str):
    """The families of `room` whose members' draws of one group make one decision (a choice
    among candidates on their noisy rates): counted once a group, not once a member."""
    return {entry.name + ".*" for entry in figures.of_room(room) if entry.family and entry.mechanism == "noisy_rate"}


def drawn_counts(log, room: Optional[str] = None, figures=None) -> Dict[str, int]:
    """{figure: its distinct draws (secret, group) in the run `log` recorded}; with `room`, the
    members of a family of that room kind counted together under "<family>.*", those of a
    decision once for each group it decides."""
    if room is None:
        return dict(Counter(figure for _, figure, _ in log.draws))
    figures = figures or registry()
    decisions = _decisions(figures, room)
    counted = {(secret, name, key if name in decisions else (figure, key))
               for secret, figure, key in log.draws for name in [_counted_as(figure, figures, room)]}
    return dict(Counter(name for _, name, _ in counted))


def registered_entered(room: str, figure: str, figures=None, scopes: int = 1) -> int:
    """The draws of `figure` (or of a family, "<family>.*") one person enters at one type, one
    list and `scopes` scopes (one by default) of room kind `room`: the sum of the entered counts
    of the room's entries that hold it, those drawn per scope counted in each scope, 0 where
    none does."""
    figures = figures or registry()
    name = _counted_as(figure, figures, room)
    return sum(entry.entered * (scopes if entry.per in ("scope", "data_scope") else 1)
               for entry in figures.of_room(room)
               if entry.epsilon is not None and name in (entry.name, entry.name + ".*"))


def _assert_counts(room: str, counts: Dict[str, int], figures: Iterable[str], fewer: Dict[str, int],
                   loaded) -> Dict[str, int]:
    missing = sorted(set(figures) - set(counts))
    assert not missing, f"figures the run never drew: {missing}"
    wrong = []
    for figure, drawn in sorted(counts.items()):
        entered = registered_entered(room, figure, loaded)
        expected = entered - fewer.get(figure, 0)
        if drawn != expected:
            less = f" less the {fewer[figure]} this configuration takes no draw of" if figure in fewer else ""
            wrong.append(f"{figure}: {drawn} draws, the registry enters {entered}{less}")
    assert not wrong, f"draws of {room} that the registry counts otherwise:\n  " + "\n  ".join(wrong)
    return counts


def assert_entered(room: str, log, figures: Iterable[str], fewer: Optional[Dict[str, int]] = None) -> Dict[str, int]:
    """Every figure the run drew took as many draws as the registry of `room` enters (less
    exactly `fewer[figure]` for those of `fewer`); every one of `figures` was drawn. Returns the
    counts."""
    loaded = registry()
    return _assert_counts(room, drawn_counts(log, room, loaded), figures, fewer or {}, loaded)


def moved_counts(without, with_member, room: str, figures=None) -> Dict[str, int]:
    """{figure (as `drawn_counts` names it for `room`): the draws the member moves}: those whose
    exact count differs between the run `without` the member and the run `with_member`, or that
    one run alone takes, and the rates the run with the member draws."""
    figures = figures or registry()
    before, after = without.draws, with_member.draws
    moved = Counter()
    # Draws one run alone takes, per figure: {figure: Counter of their exact counts} of each run.
    alone = ({}, {})
    for draw in set(before) | set(after):
        name = _counted_as(draw[1], figures, room)
        values = after.get(draw, {})
        if RATE in values:
            moved[name] += 1
        elif draw in before and draw in after:
            moved[name] += set(before[draw]) != set(values)
        else:
            side = alone[draw in after]
            side.setdefault(name, Counter()).update(list(before.get(draw, values)))
    # A group whose key the member's presence changes (a key holding the number of users) but
    # whose count it leaves alone draws afresh on the same count: that moves nothing. The draws
    # one run alone takes are paired by their counts; the rest are moved.
    for name in set(alone[0]) | set(alone[1]):
        only_before, only_after = alone[0].get(name, Counter()), alone[1].get(name, Counter())
        moved[name] += max(sum((only_before - only_after).values()), sum((only_after - only_before).values()))
    return {name: count for name, count in moved.items() if count}


def assert_moved(room: str, without, with_member, figures: Iterable[str],
                 fewer: Optional[Dict[str, int]] = None) -> Dict[str, int]:
    """Every figure whose draws the member moves (`moved_counts`) moves as many as the registry
    of `room` enters (less exactly `fewer[figure]`); every one of `figures` is moved. Returns
    the counts."""
    loaded = registry()
    return _assert_counts(room, moved_counts(without, with_member, room, loaded), figures, fewer or {}, loaded)


def assert_drawn_as_entered(room: str, log, unreached: Iterable[str] = ()) -> Dict[str, int]:
    """A whole room's run (of several types, scopes and groups, so its counts are not one
    person's): every figure it drew is one the registry of `room` enters at least one draw of,
    and every noisy figure the registry enters draws of was drawn (but those of `unreached` and
    those the registry says the suites' rooms do not reach). Returns the counts."""
    loaded = registry()
    counts = drawn_counts(log, room, loaded)
    unentered = sorted(figure for figure in counts if not registered_entered(room, figure, loaded))
    assert not unentered, f"figures drawn that the registry of {room} enters no draw of: {unentered}"
    entered = {entry.name + (".*" if entry.family else "") for entry in loaded.of_room(room)
               if entry.epsilon is not None and entry.entered and not loaded.unreached_in(entry, room)}
    undrawn = sorted(entered - set(counts) - set(unreached))
    assert not undrawn, f"figures the registry of {room} enters that the room never drew: {undrawn}"
    return counts

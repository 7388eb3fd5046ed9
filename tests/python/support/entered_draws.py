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
vacuous). `at_most` names the figures a run below a branch draws fewer of (a held-out table that
a sample makes of its own): each takes at least one draw and at most the registry's count.
"""
from collections import Counter
from typing import Dict, Iterable, Optional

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


def registered_entered(room: str, figure: str, figures=None) -> int:
    """The draws of `figure` (or of a family, "<family>.*") one person enters at one type, one
    scope and one list of room kind `room`: the sum of the entered counts of the room's entries
    that hold it, 0 where none does."""
    figures = figures or registry()
    name = _counted_as(figure, figures, room)
    return sum(entry.entered for entry in figures.of_room(room)
               if entry.epsilon is not None and name in (entry.name, entry.name + ".*"))


def assert_entered(room: str, log, figures: Iterable[str], at_most: Iterable[str] = ()) -> Dict[str, int]:
    """Every figure the run drew took as many draws as the registry of `room` enters (at least one
    and at most that for those of `at_most`); every one of `figures` was drawn. Returns the counts."""
    loaded = registry()
    counts = drawn_counts(log, room, loaded)
    missing = sorted(set(figures) - set(counts))
    assert not missing, f"figures the run never drew: {missing}"
    below = set(at_most)
    wrong = []
    for figure, drawn in sorted(counts.items()):
        entered = registered_entered(room, figure, loaded)
        if figure in below:
            if not 1 <= drawn <= entered:
                wrong.append(f"{figure}: {drawn} draws, the registry enters at most {entered}")
        elif drawn != entered:
            wrong.append(f"{figure}: {drawn} draws, the registry enters {entered}")
    assert not wrong, f"draws of {room} that the registry counts otherwise:\n  " + "\n  ".join(wrong)
    return counts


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

"""Every figure a room kind's nodes publish is one the registry of published figures holds for
that room kind (`kx_media_dcr.published_figures`, read from the package's source).

A figure is a key of a published JSON document whose value is a number or a list of numbers (a
curve's rates); a key the registry holds for the room kind is a figure whatever it holds
beneath (a count per scope), and the walk does not go below it. Any other
key (a name, a type, a path, an object of further keys) is structure and the walk goes inside.
`check_published(room, outputs)` reads every JSON file in the nodes' output folders `outputs`
(what the nodes published, never what the test wrote for them), but for the
records one node keeps for the next that the registry names (`INTERNAL`), fails on a
figure key the registry does not hold for `room`, and fails where an entry of `room` that
publishes under keys was reached by no document (unless the entry says why not).
`check_registered(room, outputs)` is the first half alone, for the outputs of a node whose
branch a room's own run does not reach.
"""
import importlib.util
import json
from pathlib import Path
from typing import Iterable, List, Set

ROOT = Path(__file__).resolve().parents[3]
REGISTRY_SOURCE = ROOT / "assets" / "packages" / "kx_media_dcr" / "media_insights" / "base" / "kx_media_dcr" / \
    "published_figures.py"


def registry():
    """The registry module, loaded from its source by path (it imports nothing of the package)."""
    spec = importlib.util.spec_from_file_location("published_figures_source", REGISTRY_SOURCE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _figure_like(value) -> bool:
    if _number(value):
        return True
    if isinstance(value, list):
        return bool(value) and all(_number(item) or item is None for item in value)
    return False


def _columns(value) -> bool:
    """A table as the insights publish it: its column names, and rows of one value a column."""
    return (isinstance(value.get("columns"), list) and isinstance(value.get("rows"), list)
            and all(isinstance(name, str) for name in value["columns"]))


def walk(document, registered: Set[str], seen: Set[str], unregistered: Set[str], path: str = "") -> None:
    """Adds to `seen` the registered keys found in `document` and to `unregistered` the paths of
    figure keys the registry does not hold. A table's column (`_columns`) counts as a key whose
    values are the column's."""
    stack = [(document, path)]
    while stack:
        value, where = stack.pop()
        if isinstance(value, list):
            stack.extend((item, where + "[]") for item in value)
            continue
        if not isinstance(value, dict):
            continue
        items = list(value.items())
        if _columns(value):
            rows = [row for row in value["rows"] if isinstance(row, list)]
            items = [(key, item) for key, item in items if key not in ("columns", "rows")]
            items += [(name, [row[at] for row in rows if at < len(row)]) for at, name in enumerate(value["columns"])]
        for key, item in items:
            if key in registered:
                seen.add(key)
            elif _figure_like(item) or (isinstance(item, list) and any(_number(one) for one in item)):
                unregistered.add(f"{where}.{key}")
            else:
                stack.append((item, f"{where}.{key}"))


def published_documents(outputs: Iterable[Path]) -> List[Path]:
    """Every JSON file in the nodes' output folders `outputs` (or a file among them itself)."""
    found = set()
    for output in map(Path, outputs):
        found.update([output] if output.is_file() else output.rglob("*.json"))
    return sorted(found)


def check_registered(room: str, outputs: Iterable[Path], minimum_documents: int = 1) -> Set[str]:
    """Fails on a figure published under a key the registry does not hold for `room` (the
    outputs of one node, say, whose branch the room's own run does not reach); returns the
    registered keys seen."""
    figures = registry()
    registered = set(figures.published_keys(room))
    seen: Set[str] = set()
    unregistered: Set[str] = set()
    documents = [path for path in published_documents(outputs) if path.name not in figures.INTERNAL.get(room, {})]
    assert len(documents) >= minimum_documents, f"only {len(documents)} published documents were found"
    for path in documents:
        walk(json.loads(path.read_text()), registered, seen, unregistered, path.name)
    assert not unregistered, f"figures published for {room} that the registry does not hold: {sorted(unregistered)}"
    return seen


def check_published(room: str, outputs: Iterable[Path], minimum_documents: int = 1) -> Set[str]:
    """Fails on a figure published under a key the registry does not hold for `room`, and on an
    entry of `room` no document reached; returns the registered keys seen."""
    figures = registry()
    seen = check_registered(room, outputs, minimum_documents)
    missed = [f"{entry.name} {list(entry.keys)}" for entry in figures.of_room(room)
              if entry.keys and not figures.unreached_in(entry, room) and not set(entry.keys) & seen]
    assert not missed, f"registered figures of {room} that no published document reached: {missed}"
    return seen

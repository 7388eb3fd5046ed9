#!/usr/bin/env python3
"""What one upload's responses cost one person, per room kind, computed from the registry of
published figures alone (`kx_media_dcr/published_figures.py` of the media insights base), and
the ledger's tables written from it.

One person here is one person's presence in the publisher's data or one seed's label. The
total of one upload at one type and one scope is the sum, over the registered draws that move
with that person, of each draw's epsilon times the draws the person enters; a further type
repeats the type's and its scope's draws, a further scope the scope's, a further list the
list's. A draw of the publisher's data alone is drawn once whatever the uploads; one per scope
("data_scope") repeats for each scope of the publisher's data the person is in. An upload holds a bounded number of one person's types and one seed's scopes only where
privacy.py states `TYPES_PER_ID` and `SCOPES_PER_SEED`; without them a further type or scope
costs its whole figure again and the upload's total is unbounded. Uploads compose: the total
after u near-copies is u times one upload's. The count of uploads to learn one person is the
rule of 99:1 odds: the uploads until the summed epsilon reaches ln 99 (about 4.6), the log-odds
by which a test that tells member from nobody can move.

    python3 tools/privacy_totals.py            # prints the generated text
    python3 tools/privacy_totals.py --write    # writes it into docs/analytics_packages.md
    python3 tools/privacy_totals.py --check    # fails where the docs differ from it
"""
import argparse
import ast
import importlib.util
import math
import sys
import textwrap
from pathlib import Path
from typing import Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parents[1]
BASE = ROOT / "assets" / "packages" / "kx_media_dcr" / "media_insights" / "base" / "kx_media_dcr"
REGISTRY = BASE / "published_figures.py"
PRIVACY = BASE / "privacy.py"
DOCS = ROOT / "docs" / "analytics_packages.md"
# Each block of the docs this tool writes lies between its two markers.
BLOCKS = ("summary", "ledger")


def begin(block: str) -> str:
    return f"<!-- privacy_totals {block}: written by tools/privacy_totals.py from the registry; do not edit -->"


def end(block: str) -> str:
    return f"<!-- privacy_totals {block}: end -->"


# The terms the summary uses, defined where it starts.
TERMS = (
    "Terms: a **near-copy** is an upload (or a type within one) that holds the same ids as another"
    " plus or minus one id of the requester's own that matches nobody: its request key differs, so"
    " every count keyed by it draws afresh; an exact re-upload draws the same values and adds nothing."
    " A **gate** is a noisy count that decides whether a step runs at all (a scope learns only where its"
    " noisy seed and other counts reach the minimum; AB scoring only where the seed list's does); it"
    " publishes nothing but the decision. The **band tree** is AB's lookalike statistics' tree over"
    " the 31 bands of ranks between its reaches (each band, pairs, fours, eights, sixteens, all): one"
    " noisy count of seed users per node, of which one seed user enters at most five besides the root."
    " **U**, **L** and **P** say what a draw is keyed by: the type's upload, a list's definition, the"
    " publisher's data alone."
)
# The summed epsilon at which one person's presence is told at 99:1 odds.
LEARNED = math.log(99)
# The width prose is wrapped to, as the rest of the docs.
WIDTH = 99
# A bound's text longer than this goes to a note under its table.
SHORT = 80


def load_registry(path: Path = REGISTRY):
    spec = importlib.util.spec_from_file_location("published_figures_registry", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def stated_bounds(path: Path = PRIVACY) -> Dict[str, Optional[int]]:
    """`TYPES_PER_ID` and `SCOPES_PER_SEED` as privacy.py assigns them (None where it does not),
    read from its text: the tool imports nothing of the package."""
    found: Dict[str, Optional[int]] = {"TYPES_PER_ID": None, "SCOPES_PER_SEED": None}
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Constant):
            for target in node.targets:
                if isinstance(target, ast.Name) and target.id in found and isinstance(node.value.value, int):
                    found[target.id] = node.value.value
    return found


class Totals:
    """The epsilon of one room kind's registered draws, by what multiplies them."""

    def __init__(self, registry, room: str, bounds: Dict[str, Optional[int]]):
        self.room = room
        self.figures = registry.of_room(room)
        moving = [f for f in self.figures if f.epsilon is not None and not f.alike]
        self.per = {per: round(sum(f.epsilon * f.entered for f in moving if f.per == per), 6)
                    for per in registry.PER}
        # What a further scope adds through the held-out users, whom no bound on the scopes a seed
        # trains in limits.
        self.held_out_scope = round(sum(f.epsilon * f.entered for f in moving
                                        if f.per == "scope" and f.held_out), 6)
        self.types, self.scopes = bounds["TYPES_PER_ID"], bounds["SCOPES_PER_SEED"]
        self.reveals = [f for f in self.figures if f.reveals]
        self.bounds = [f for f in self.figures if f.epsilon is None and not f.alike
                       and f.mechanism not in ("derived", "list")]

    @property
    def one(self) -> float:
        """One upload, one type, one scope, one list."""
        return round(sum(self.per.values()), 6)

    @property
    def publisher(self) -> float:
        """What the draws of the publisher's data alone cost at one scope, once for every upload."""
        return round(self.per["data"] + self.per["data_scope"], 6)

    @property
    def further_type(self) -> float:
        return round(self.per["type"] + self.per["scope"], 6)

    @property
    def further_scope(self) -> float:
        return self.per["scope"]

    @property
    def further_list(self) -> float:
        return self.per["list"]

    def upload(self) -> Optional[float]:
        """One upload's whole total where the types and scopes one person enters are bounded,
        None (unbounded) where they are not."""
        if self.further_type and self.types is None:
            return None
        if self.further_scope and (self.scopes is None or self.held_out_scope):
            return None
        types, scopes = (self.types or 1), (self.scopes or 1)
        return round(self.publisher + self.per["list"] + types * (self.per["type"] + scopes * self.per["scope"]), 6)

    def uploads_to_learn(self) -> int:
        """Near-copy uploads of one type and one scope until the summed epsilon reaches ln 99."""
        composing = self.one - self.publisher
        if composing <= 0:
            return 0
        return max(1, math.ceil((LEARNED - self.publisher) / composing))

    def types_to_learn(self) -> Optional[int]:
        """Where a further type is unbounded: the types of one upload that reach ln 99."""
        if self.types is not None or not self.further_type:
            return None
        return max(1, math.ceil((LEARNED - self.one) / self.further_type) + 1)


def _number(value: float) -> str:
    text = f"{value:.2f}".rstrip("0").rstrip(".")
    return text or "0"


def summary(registry, totals: Totals) -> List[str]:
    name = registry.ROOMS[totals.room]
    lines = [f"**{name}.** One upload costs one person epsilon {_number(totals.one)} at one type and one scope"
             + (f" (of which {_number(totals.publisher)} for figures of the publisher's data alone, drawn once"
                " per publisher data)" if totals.publisher else "") + "."]
    adds = []
    if totals.further_type:
        bounded = f", at most {totals.types} types a person" if totals.types is not None else ", unbounded"
        adds.append(f"each further type that holds the person adds {_number(totals.further_type)}{bounded}")
    if totals.further_scope:
        bounded = f", at most {totals.scopes} scopes a seed" if totals.scopes is not None else ", unbounded"
        if totals.scopes is not None and totals.held_out_scope:
            bounded += (f", but for the held-out counts ({_number(totals.held_out_scope)} a scope), which a"
                        " held-out seed enters in every scope evaluated")
        adds.append(f"each further scope {_number(totals.further_scope)}{bounded}")
    if totals.further_list:
        adds.append(f"each further list that holds the person {_number(totals.further_list)}")
    if totals.per["data_scope"]:
        adds.append(f"the publisher's data {_number(totals.per['data_scope'])} for each further scope the person is"
                    " in, once whatever the uploads")
    if adds:
        lines.append("Within the upload, " + "; ".join(adds) + ".")
    whole = totals.upload()
    open_ended = [what for what, further, bound in (("the types one person enters", totals.further_type,
                                                    totals.types),
                                                   ("the scopes one seed's row enters", totals.further_scope,
                                                    totals.scopes))
                  if further and bound is None]
    if totals.further_scope and totals.scopes is not None and totals.held_out_scope:
        open_ended.append("the scopes a held-out seed is judged in")
    lines.append("One upload's whole total: " + (f"epsilon {_number(whole)}." if whole is not None else
                                                  f"unbounded (nothing bounds {' or '.join(open_ended)})."))
    learn = totals.uploads_to_learn()
    if learn <= 1:
        text = ("What composes: every draw keyed by an upload or a list, across near-copies; one upload of one"
                " type and one scope already passes ln 99")
    else:
        text = (f"What composes: every draw keyed by an upload or a list, across near-copies; {learn} near-copy"
                f" uploads of one type reach ln 99")
    types = totals.types_to_learn()
    if types is not None and learn > 1:
        text += f", and so does one upload of {types} near-copy types"
    lines.append(text + ".")
    if totals.reveals:
        lines.append("Membership outright: " + "; ".join(f"`{f.name}` ({f.bound})" for f in totals.reveals) + ".")
    return [_wrapped(" ".join(lines))]


def _wrapped(text: str, indent: str = "") -> str:
    return textwrap.fill(text, WIDTH, subsequent_indent=indent, break_long_words=False, break_on_hyphens=False)


def _cell(value: str, notes: List[str]) -> str:
    if len(value) <= SHORT:
        return value
    notes.append(value)
    return f"see note {len(notes)}"


def ledger(registry, totals: Totals) -> List[str]:
    notes: List[str] = []
    rows = ["| figure | published as | mechanism | keyed | per | epsilon a draw, or the bound | where |",
            "|---|---|---|---|---|---|---|"]
    for f in totals.figures:
        keys = _cell(", ".join(f"`{key}`" for key in f.keys) or "-", notes)
        if f.alike:
            loss = "none for membership: the requester's own ids"
        elif f.epsilon is not None:
            loss = _number(f.epsilon) + (f" x {f.entered}" if f.entered != 1 else "")
        else:
            loss = "bound, not epsilon: " + f.bound if f.bound else "bound, not epsilon"
        if f.epsilon is not None and f.bound and not f.alike:
            loss += "; " + f.bound
        if f.note:
            loss += f" ({f.note})"
        loss = _cell(loss, notes)
        name = f"`{f.name}`" + (".*" if f.family else "")
        parts = f.where.replace(";", ",").split(",")
        where = ", ".join(f"`{part.strip()}`" for part in parts) if f.where else "-"
        rows.append(f"| {name} | {keys} | {registry.MECHANISMS[f.mechanism]} | {f.keyed} | {f.per} | {loss} | {where} |")
    rows.append("")
    rows.extend(_wrapped(f"{at}. {note}", "   ") for at, note in enumerate(notes, 1))
    if notes:
        rows.append("")
    return rows


def generated(registry=None, bounds=None) -> Dict[str, str]:
    """{block: its text between its markers}."""
    registry = registry or load_registry()
    bounds = bounds or stated_bounds()
    every = [Totals(registry, room, bounds) for room in registry.ROOMS]
    summary_lines = [_wrapped("**What one upload costs one person, per room kind**, computed from the registry of"
                              " published figures (`published_figures.FIGURES`) by `tools/privacy_totals.py`. The"
                              " rule for how many uploads it takes: the near-copy uploads until the summed epsilon"
                              " reaches ln 99, about 4.6, the odds of 99 to 1 on whether one person is in the"
                              " publisher's data. That is the bound's count, which no test of membership beats;"
                              " the averaging of section 4 on the published figures needs many more (some 470"
                              " near-copies for one person of one segment in media insights)."), "",
                     _wrapped(TERMS), ""]
    for totals in every:
        summary_lines.extend(summary(registry, totals))
        summary_lines.append("")
    summary_lines.append("| room kind | one type, one scope | a further type | a further scope | a further list |"
                         " one upload | near-copy uploads to learn one person |")
    summary_lines.append("|---|---|---|---|---|---|---|")
    for totals in every:
        whole = totals.upload()
        summary_lines.append(
            f"| {registry.ROOMS[totals.room]} | {_number(totals.one)} | {_number(totals.further_type)} |"
            f" {_number(totals.further_scope)} | {_number(totals.further_list)} |"
            f" {_number(whole) if whole is not None else 'unbounded'} | {totals.uploads_to_learn()} |")
    ledger_lines: List[str] = []
    for totals in every:
        ledger_lines.append(f"**{registry.ROOMS[totals.room]}**, every registered figure:")
        ledger_lines.append("")
        ledger_lines.extend(ledger(registry, totals))
    return {"summary": "\n".join(summary_lines) + "\n", "ledger": "\n".join(ledger_lines).rstrip("\n") + "\n"}


def spliced(text: str, blocks: Dict[str, str]) -> str:
    """`text` with each block's lines between its markers replaced by the block."""
    for name, block in blocks.items():
        first, last = begin(name), end(name)
        if first not in text or last not in text:
            raise SystemExit(f"{DOCS} holds no markers of the block {name!r} of this tool")
        head, rest = text.split(first + "\n", 1)
        _, tail = rest.split(last, 1)
        text = head + first + "\n" + block + last + tail
    return text


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--write", action="store_true", help="write the block into the docs")
    mode.add_argument("--check", action="store_true", help="fail where the docs differ from the block")
    args = parser.parse_args(argv)
    blocks = generated()
    text = DOCS.read_text()
    if args.write:
        DOCS.write_text(spliced(text, blocks))
    elif args.check:
        if spliced(text, blocks) != text:
            print(f"{DOCS} differs from what tools/privacy_totals.py writes: run it with --write", file=sys.stderr)
            return 1
    else:
        sys.stdout.write("".join(f"{begin(name)}\n{block}{end(name)}\n\n" for name, block in blocks.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())

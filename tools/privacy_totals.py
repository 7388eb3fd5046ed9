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
contribution_bounds.py (which the privacy index re-exports) states `TYPES_PER_ID` and
`SCOPES_PER_SEED`; without them a further type or scope costs its whole figure again and the upload's total is unbounded. One request of lists holds at
most the lists limits.py states (`MAX_ACTIVATED_LISTS` for the lookalike lineage's activated
lists; an AB list request builds one audience), and every list of it may hold the person; the
requests of lists of one upload are not bounded, so each further one adds its lists again. One
upload at most is the person counted in every type, scope and list those bounds allow. Uploads
compose: the total after u near-copies is u times one upload's. The count of uploads to learn
one person is the rule of 99:1 odds: the uploads until the summed epsilon reaches ln 99 (about
4.6), the log-odds by which a test that tells member from nobody can move.

    python3 tools/privacy_totals.py            # prints the generated text
    python3 tools/privacy_totals.py --write    # writes it into docs/analytics_packages.md and README.md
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
# The module of the contribution bounds, which the `privacy` index re-exports.
BOUNDS_SOURCE = BASE / "contribution_bounds.py"
LIMITS = BASE / "limits.py"
DOCS = ROOT / "docs" / "analytics_packages.md"
README = ROOT / "README.md"
# Each block this tool writes lies between its two markers, in the file that holds it.
BLOCKS = {"summary": DOCS, "ledger": DOCS, "readme": README}
# The lists one request of lists may hold, by room kind: the name of the limit in limits.py, or
# a count where the request's form fixes it (an AB list request builds one requested audience).
LISTS_A_REQUEST: Dict[str, object] = {"lookalike": "MAX_ACTIVATED_LISTS", "lookalike_computes": "MAX_ACTIVATED_LISTS",
                                      "ab": 1, "data_lab": 1}
# The figures that averaging near-copies of one group needs, nineteen times in twenty, at the
# median, as the simulation of section 4 measured them, by noise scale: (one count exactly,
# whether one person is in the publisher's data). Its table holds the same numbers; a test checks
# it. And the figures of one person that one response of media insights' insights moves (one
# segment, with demographics).
AVERAGING: Dict[int, Tuple[int, int]] = {10: (1650, 3300), 5: (430, 870)}
INSIGHTS_FIGURES = 7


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


def assigned_integers(path: Path) -> Dict[str, int]:
    """Every integer a module assigns to a name at its top level, read from its text: the tool
    imports nothing of the package."""
    found: Dict[str, int] = {}
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            try:
                value = ast.literal_eval(node.value)
            except ValueError:
                continue
            if isinstance(value, int) and not isinstance(value, bool):
                found[node.targets[0].id] = value
    return found


def stated_bounds(path: Path = BOUNDS_SOURCE) -> Dict[str, Optional[int]]:
    """`TYPES_PER_ID` and `SCOPES_PER_SEED` as contribution_bounds.py assigns them (None where it
    does not)."""
    assigned = assigned_integers(path)
    return {name: assigned.get(name) for name in ("TYPES_PER_ID", "SCOPES_PER_SEED")}


def stated_limits(path: Path = LIMITS) -> Dict[str, int]:
    """Every integer limit limits.py assigns."""
    return assigned_integers(path)


def lists_a_request(room: str, limits: Dict[str, int]) -> Optional[int]:
    """The lists one request of lists of `room` may hold (None: the kind draws nothing per list)."""
    rule = LISTS_A_REQUEST.get(room)
    return limits[rule] if isinstance(rule, str) else rule


class Totals:
    """The epsilon of one room kind's registered draws, by what multiplies them."""

    def __init__(self, registry, room: str, bounds: Dict[str, Optional[int]], lists: Optional[int] = 1):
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
        # The lists one request may hold, every one of which may hold the person.
        self.lists = lists if lists is not None else 1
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

    @property
    def request_of_lists(self) -> float:
        """What one request of lists adds at most: each of its lists may hold the person, and the
        figures its lists share ("request") count once."""
        return round(self.lists * self.per["list"] + self.per["request"], 6)

    def upload(self) -> Optional[float]:
        """One upload at most, with one request of lists, where the types and scopes one person
        enters are bounded: every type, scope and list the bounds allow holds the person, and the
        publisher's counts of those scopes' users count it; None (unbounded) where they are not.
        A person in more of the publisher's scopes pays their users' draws too, once whatever the
        uploads."""
        if self.further_type and self.types is None:
            return None
        if self.further_scope and (self.scopes is None or self.held_out_scope):
            return None
        types, scopes = (self.types or 1), (self.scopes or 1)
        # The publisher's draws once, those of a scope's users in each scope counted.
        return round(self.per["data"] + scopes * self.per["data_scope"] + self.request_of_lists
                     + types * (self.per["type"] + scopes * self.per["scope"]), 6)

    def passes_in_one_upload(self) -> bool:
        """Whether one upload at most (unbounded included) reaches ln 99."""
        whole = self.upload()
        return whole is None or whole >= LEARNED

    def uploads_to_learn(self) -> int:
        """Near-copy uploads at the most one upload holds of the person (every type, scope and
        list the bounds allow) until the summed epsilon reaches ln 99."""
        whole = self.upload()
        if whole is None:
            return 1
        return self._uploads(whole)

    def narrow_uploads_to_learn(self) -> int:
        """Near-copy uploads of one type, one scope and one list until the summed epsilon reaches
        ln 99: what an upload that holds the person once costs."""
        return self._uploads(self.one)

    def _uploads(self, each: float) -> int:
        composing = each - self.publisher
        if composing <= 0:
            return 0
        return max(1, math.ceil((LEARNED - self.publisher) / composing))

    def types_to_learn(self) -> Optional[int]:
        """Where a further type is unbounded: the types of one upload that reach ln 99."""
        if self.types is not None or not self.further_type:
            return None
        return max(1, math.ceil((LEARNED - self.one) / self.further_type) + 1)


def _number(value: float) -> str:
    # Three digits: a total a hair over ln 99 (4.6 against 4.595) shows which side it is on.
    text = f"{value:.3f}".rstrip("0").rstrip(".")
    return text or "0"


# ln 99 as the tables state it, to as many digits as the totals.
LEARNED_TEXT = _number(LEARNED)


def _lists_text(room: str, totals: Totals) -> str:
    rule = LISTS_A_REQUEST.get(room)
    if isinstance(rule, str):
        return f"{totals.lists} lists, `limits.{rule}`"
    return "one list: an AB list request builds one audience" if totals.lists == 1 else f"{totals.lists} lists"


def _open_ended(totals: Totals) -> List[str]:
    """What leaves one upload's total unbounded."""
    open_ended = [what for what, further, bound in (("the types one person enters", totals.further_type,
                                                    totals.types),
                                                   ("the scopes one seed's row enters", totals.further_scope,
                                                    totals.scopes))
                  if further and bound is None]
    if totals.further_scope and totals.scopes is not None and totals.held_out_scope:
        open_ended.append("the scopes a held-out seed is judged in")
    return open_ended


def requests_to_pass(totals: Totals) -> Optional[int]:
    """Where one upload with one request of lists stays under ln 99 and its lists draw: the
    requests of new lists with which the same upload passes it (None otherwise)."""
    whole = totals.upload()
    if whole is None or whole >= LEARNED or not totals.request_of_lists:
        return None
    return 1 + math.ceil((LEARNED - whole) / totals.request_of_lists)


def passes(totals: Totals, figure: bool = True) -> str:
    """Whether one upload passes ln 99, in one line of text."""
    whole = totals.upload()
    if whole is None:
        return "passes ln 99 in one upload: its total is unbounded"
    shown = f" (at most {_number(whole)})" if figure else ""
    if whole >= LEARNED:
        return f"passes ln 99 in one upload{shown}"
    requests = requests_to_pass(totals)
    if requests is not None:
        reached = whole + (requests - 1) * totals.request_of_lists
        return (f"passes ln 99 in one upload with {requests} requests of new lists ({_number(reached)}; with one"
                f" request, at most {_number(whole)})")
    return f"does not pass ln 99 in one upload{shown}: {totals.uploads_to_learn()} near-copy uploads do"


def passes_cell(totals: Totals) -> str:
    """The README's short form of `passes`: whether one upload's total reaches ln 99, the
    comparison written out (strictly under it, or at or above it)."""
    whole = totals.upload()
    if whole is None:
        return "yes: unbounded"
    if totals.passes_in_one_upload():
        return f"yes: {_number(whole)} >= {LEARNED_TEXT}"
    requests = requests_to_pass(totals)
    further = f"; with {requests} requests of new lists, yes" if requests is not None else ""
    return f"no: {_number(whole)} < {LEARNED_TEXT}{further}"


def summary(registry, totals: Totals) -> List[str]:
    name = registry.ROOMS[totals.room]
    whole = totals.upload()
    if whole is None:
        lines = [f"**{name}.** One upload costs one person an unbounded epsilon (nothing bounds"
                 f" {' or '.join(_open_ended(totals))})."]
    else:
        held = [f"{totals.types or 1} types" if totals.further_type else "its type",
                f"{totals.scopes or 1} scopes" if totals.further_scope else "every scope"]
        if totals.request_of_lists:
            held.append(f"every list of one request of lists ({_lists_text(totals.room, totals)})")
        lines = [f"**{name}.** One upload costs one person at most epsilon {_number(whole)}, the person in "
                 + ", ".join(held[:-1]) + " and " + held[-1] + "."]
        if totals.request_of_lists:
            lines.append(f"Each further request of new lists adds up to {_number(totals.request_of_lists)}, and nothing"
                         " bounds the requests of lists of one upload.")
    lines.append(f"It {passes(totals, figure=False)}.")
    lines.append(f"At one type, one scope and one list it costs {_number(totals.one)}"
                 + (f" (of which {_number(totals.publisher)} for figures of the publisher's data alone, drawn once"
                    " per publisher data)" if totals.publisher else "") + ".")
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
        adds.append(f"each further list that holds the person {_number(totals.further_list)}, at most"
                    f" {totals.lists} a request")
    if totals.per["request"]:
        adds.append(f"the lists of one request share {_number(totals.per['request'])}, however many of its"
                    f" {totals.lists} lists hold the person")
    if totals.per["data_scope"]:
        adds.append(f"the publisher's data {_number(totals.per['data_scope'])} for each further scope the person is"
                    " in, once whatever the uploads")
    if adds:
        lines.append("Within the upload, " + "; ".join(adds) + ".")
    learn, narrow = totals.uploads_to_learn(), totals.narrow_uploads_to_learn()
    at_most = ("one upload that holds the person in every type, scope and list it may reaches ln 99" if learn <= 1
               else f"{learn} near-copy uploads that each hold the person in every type, scope and list they may"
                    " reach ln 99")
    once = (f"{narrow} that each hold it once, in one type, one scope and one list" if narrow > 1 else
            "so does one that holds it once, in one type, one scope and one list")
    lines.append(f"What composes: every draw keyed by an upload or a list, across near-copies; {at_most} ({once}).")
    types = totals.types_to_learn()
    if types is not None and narrow > 1:
        lines.append(f"One upload of {types} near-copy types reaches it too.")
    if totals.reveals:
        lines.append("Membership outright: " + "; ".join(f"`{f.name}` ({f.bound})" for f in totals.reveals) + ".")
    return [_wrapped(" ".join(lines))]


def averaging_uploads(bounds: Dict[str, Optional[int]]) -> Dict[str, int]:
    """The uploads the averaging of section 4 takes: an id counts in at most `TYPES_PER_ID` types
    of one upload, so one upload holds at most that many near-copies of one group."""
    per = bounds["TYPES_PER_ID"] or 1
    (count, member), (count_5, member_5) = AVERAGING[10], AVERAGING[5]
    insights = round(member / INSIGHTS_FIGURES, -1)
    return {"count": math.ceil(count / per), "member": math.ceil(member / per),
            "count_5": math.ceil(count_5 / per), "member_5": math.ceil(member_5 / per),
            "insights_copies": int(insights), "insights": math.ceil(insights / per)}


def averaging(bounds: Dict[str, Optional[int]]) -> str:
    """The averaging of section 4 in uploads, in one paragraph."""
    per = bounds["TYPES_PER_ID"]
    if per is None:
        return ("Averaging (section 4): one upload may hold each of its types as a near-copy of one group, so a"
                " few uploads hold the figures it needs.")
    uploads = averaging_uploads(bounds)
    (count, member), (count_5, member_5) = AVERAGING[10], AVERAGING[5]
    return (f"Averaging (section 4): one id counts in at most {per} types of one upload, so one upload holds at"
            f" most {per} near-copies of a group that one person is in. Nineteen times in twenty the median of"
            f" about {count:,} figures at scale 10 gives one count exactly, some {uploads['count']:,} uploads;"
            f" about {member:,} tell whether one person is in the publisher's data, some {uploads['member']:,}"
            f" uploads (at scale 5 {count_5:,} and {member_5:,} figures, some {uploads['count_5']:,} and"
            f" {uploads['member_5']:,} uploads); a response that moves {INSIGHTS_FIGURES} figures of the person"
            f" (media insights' insights, one segment) gets there in some {uploads['insights_copies']:,}"
            f" near-copies, some {uploads['insights']:,} uploads.")


def readme_table(registry, every: List[Totals], bounds: Dict[str, Optional[int]]) -> List[str]:
    """The README's short table: each kind's one-upload figure and whether it passes ln 99."""
    types, scopes = bounds["TYPES_PER_ID"], bounds["SCOPES_PER_SEED"]
    rows = [_wrapped(f"What one upload costs one person at most, per room kind, counting the person in every type"
                     f" ({types or 'unbounded'}), scope ({scopes or 'unbounded'}) and list (those of one request of"
                     " lists) the bounds let one upload hold:"), "",
            "| room kind | one upload, with one request of lists (epsilon) | each further request of new lists |"
            f" one upload reaches ln 99 ({LEARNED_TEXT}) |",
            "|---|---|---|---|"]
    for totals in every:
        whole = totals.upload()
        further = _number(totals.request_of_lists) if totals.request_of_lists else "-"
        rows.append(f"| {registry.ROOMS[totals.room]} | {_number(whole) if whole is not None else 'unbounded'} |"
                    f" {further} | {passes_cell(totals)} |")
    rows.append("")
    rows.append(_wrapped(averaging(bounds)))
    return rows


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


def generated(registry=None, bounds=None, limits=None) -> Dict[str, str]:
    """{block: its text between its markers}."""
    registry = registry or load_registry()
    bounds = bounds or stated_bounds()
    limits = limits or stated_limits()
    every = [Totals(registry, room, bounds, lists_a_request(room, limits)) for room in registry.ROOMS]
    summary_lines = [_wrapped("**What one upload costs one person, per room kind**, computed from the registry of"
                              " published figures (`published_figures.FIGURES`) by `tools/privacy_totals.py`,"
                              " counting the person in every type, scope and list the bounds let one upload hold"
                              " (`privacy.TYPES_PER_ID`, `privacy.SCOPES_PER_SEED`, the lists of one request of"
                              " lists). The rule for how many uploads it takes: the near-copy uploads until the"
                              " summed epsilon reaches ln 99, about 4.6, the odds of 99 to 1 on whether one person"
                              " is in the publisher's data. That is the bound's count, which no test of"
                              " membership beats; the averaging of section 4 on the published figures needs many"
                              " more (below)."), "",
                     _wrapped(TERMS), ""]
    for totals in every:
        summary_lines.extend(summary(registry, totals))
        summary_lines.append("")
    summary_lines.append("| room kind | one type, one scope, one list | a further type | a further scope |"
                         " a request of lists, every list holding the person | lists a request | one upload at most |"
                         " uploads to learn one person: each at most, each once |")
    summary_lines.append("|---|---|---|---|---|---|---|---|")
    for totals in every:
        whole = totals.upload()
        summary_lines.append(
            f"| {registry.ROOMS[totals.room]} | {_number(totals.one)} | {_number(totals.further_type)} |"
            f" {_number(totals.further_scope)} | {_number(totals.request_of_lists)} |"
            f" {totals.lists if totals.request_of_lists else '-'} |"
            f" {_number(whole) if whole is not None else 'unbounded'} | {totals.uploads_to_learn()},"
            f" {totals.narrow_uploads_to_learn()} |")
    summary_lines.append("")
    summary_lines.append("Whether one upload passes ln 99:")
    summary_lines.append("")
    for totals in every:
        summary_lines.append(f"- {registry.ROOMS[totals.room]}: {passes(totals)}.")
    summary_lines.append("")
    summary_lines.append(_wrapped(averaging(bounds)))
    ledger_lines: List[str] = []
    for totals in every:
        ledger_lines.append(f"**{registry.ROOMS[totals.room]}**, every registered figure:")
        ledger_lines.append("")
        ledger_lines.extend(ledger(registry, totals))
    return {"summary": "\n".join(summary_lines) + "\n", "ledger": "\n".join(ledger_lines).rstrip("\n") + "\n",
            "readme": "\n".join(readme_table(registry, every, bounds)) + "\n"}


def spliced(text: str, blocks: Dict[str, str], path: Path = DOCS) -> str:
    """`text` with each block's lines between its markers replaced by the block."""
    for name, block in blocks.items():
        first, last = begin(name), end(name)
        if first not in text or last not in text:
            raise SystemExit(f"{path} holds no markers of the block {name!r} of this tool")
        head, rest = text.split(first + "\n", 1)
        _, tail = rest.split(last, 1)
        text = head + first + "\n" + block + last + tail
    return text


def by_file(blocks: Dict[str, str]) -> Dict[Path, Dict[str, str]]:
    """The blocks grouped by the file that holds them."""
    files: Dict[Path, Dict[str, str]] = {}
    for name, block in blocks.items():
        files.setdefault(BLOCKS[name], {})[name] = block
    return files


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--write", action="store_true", help="write the blocks into the docs")
    mode.add_argument("--check", action="store_true", help="fail where the docs differ from the blocks")
    args = parser.parse_args(argv)
    blocks = generated()
    if not (args.write or args.check):
        sys.stdout.write("".join(f"{begin(name)}\n{block}{end(name)}\n\n" for name, block in blocks.items()))
        return 0
    differ = []
    for path, own in by_file(blocks).items():
        text = path.read_text()
        written = spliced(text, own, path)
        if args.write:
            path.write_text(written)
        elif written != text:
            differ.append(path)
    for path in differ:
        print(f"{path} differs from what tools/privacy_totals.py writes: run it with --write", file=sys.stderr)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())

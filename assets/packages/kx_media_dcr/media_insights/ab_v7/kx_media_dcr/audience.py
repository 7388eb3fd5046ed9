"""Audiences: their JSON form, the requested audience of a computation, the stored audiences
of a room, and the order in which an audience's dependencies are built."""
import os
from dataclasses import dataclass, field, replace
from typing import Any, Dict, List, Optional

from .error import MediaDcrError
from .limits import MAX_COMBINATORS, MAX_FILTERS, MAX_REQUEST_CONDITIONS, check_limit
from .regular_files import IrregularFile, open_regular
from .request_reader import read_request
from .safe_text import shown
from .versions import AUDIENCES_JSON_SUPPORTED_VERSION

# What an empty request file reads as.
_EMPTY = object()
# Stands for every user of the publisher rather than for a defined audience.
ALL_PUBLISHER_USERS = "ALL_PUBLISHER_USERS"
PUBLISHED_STATUSES = ("published", "published_as_intermediate")
STATUSES = ("ready",) + PUBLISHED_STATUSES
BOOLEAN_OPERATORS = ("and", "or")
FILTER_OPERATORS = ("contains_any_of", "contains_none_of", "contains_all_of", "empty", "not_empty")
COMBINATOR_OPERATORS = ("intersect", "union", "diff")
# Deeper chains of audiences than this are refused; real rooms stay far below it.
MAX_DEPENDENCY_DEPTH = 256
# A request holds at most this many audiences: each one is built and held by Spark in turn. Each
# audience combines at most MAX_COMBINATORS others, a block of filters holds at most
# MAX_FILTERS filters, and the audiences of a request hold at most MAX_REQUEST_CONDITIONS
# combinators and filters together.
MAX_REQUEST_AUDIENCES = 1000


def _fail(message: str) -> MediaDcrError:
    return MediaDcrError.from_safe(message)


def _text(entry: Dict[str, Any], key: str, what: str) -> str:
    value = entry.get(key)
    if not isinstance(value, str):
        raise _fail(f"The {what} needs a text '{key}'")
    return value


def _choice(value: Any, allowed, what: str) -> str:
    if not isinstance(value, str) or value not in allowed:
        raise _fail(f"Unknown {what}; expected one of {', '.join(allowed)}")
    return value


@dataclass(frozen=True)
class AudienceFilter:
    operator: str
    attribute: str
    values: List[str] = field(default_factory=list)


@dataclass(frozen=True)
class AudienceFilters:
    boolean_op: str
    filters: List[AudienceFilter]


@dataclass(frozen=True)
class AudienceCombinator:
    operator: str
    source_ref: str
    filters: Optional[AudienceFilters] = None


@dataclass(frozen=True)
class Audience:
    """One audience of any kind; the fields of other kinds stay at their defaults."""
    kind: str
    id: str
    audience_type: Optional[str] = None
    audience_size: Optional[int] = None
    source_ref: Optional[str] = None
    reach: Optional[int] = None
    exclude_seed_audience: bool = False
    filters: Optional[AudienceFilters] = None
    combine: List[AudienceCombinator] = field(default_factory=list)
    status: Optional[str] = None

    @property
    def references(self) -> List[str]:
        """The ids this audience is built from, in order."""
        refs = [self.source_ref] if self.source_ref is not None else []
        return refs + [c.source_ref for c in self.combine]

    @property
    def is_published(self) -> bool:
        return self.status in PUBLISHED_STATUSES

    @property
    def conditions(self) -> int:
        """Its combinators and filters: what building it costs, beyond reading its sources."""
        blocks = [self.filters] + [c.filters for c in self.combine]
        return len(self.combine) + sum(len(block.filters) for block in blocks if block is not None)


def _list(raw: Dict[str, Any], key: str, message: str) -> list:
    """The list under `key`, none where it is absent or null; anything else is refused."""
    value = raw.get(key)
    if value is None:
        return []
    if not isinstance(value, list):
        raise _fail(message)
    return value


def parse_filters(raw: Any) -> Optional[AudienceFilters]:
    if raw is None:
        return None
    if not isinstance(raw, dict) or not isinstance(raw.get("filters"), list):
        raise _fail("Audience filters need a 'boolean_op' and a list 'filters'")
    check_limit(len(raw["filters"]), MAX_FILTERS, "filters", "A block of audience filters")
    boolean_op = _choice(raw.get("boolean_op"), BOOLEAN_OPERATORS, "boolean operator of audience filters")
    filters = []
    for item in raw["filters"]:
        if not isinstance(item, dict):
            raise _fail("An audience filter must be an object")
        values = _list(item, "values", "The values of an audience filter must be a list of texts")
        if not all(isinstance(v, str) for v in values):
            raise _fail("The values of an audience filter must be a list of texts")
        filters.append(AudienceFilter(_choice(item.get("operator"), FILTER_OPERATORS, "audience filter operator"),
                                      _text(item, "attribute", "audience filter"), list(values)))
    return AudienceFilters(boolean_op, filters)


def parse_audience(raw: Any) -> Audience:
    """An audience from its JSON object (kind-tagged, snake_case keys)."""
    if not isinstance(raw, dict):
        raise _fail("An audience must be an object")
    kind = _choice(raw.get("kind"), ("advertiser", "lookalike", "rulebased"), "audience kind")
    audience_id = _text(raw, "id", "audience")
    mutable = raw.get("mutable")
    status = None
    if mutable is not None:
        if not isinstance(mutable, dict):
            raise _fail("The mutable data of an audience must be an object")
        status = _choice(mutable.get("status"), STATUSES, "audience status")
    if kind == "advertiser":
        size = raw.get("audience_size")
        if size is not None and (not isinstance(size, int) or isinstance(size, bool) or size < 0):
            raise _fail("The size of an audience must be a non-negative integer")
        return Audience(kind, audience_id, audience_type=_text(raw, "audience_type", "advertiser audience"),
                        audience_size=size, status=status)
    source_ref = _text(raw, "source_ref", f"{kind} audience")
    if kind == "lookalike":
        reach = raw.get("reach")
        if not isinstance(reach, int) or isinstance(reach, bool) or not 1 <= reach <= 100:
            raise _fail("The reach of a lookalike audience must be a whole percentage from 1 to 100")
        exclude = raw.get("exclude_seed_audience")
        if exclude is not None and not isinstance(exclude, bool):
            raise _fail("'exclude_seed_audience' must be true or false")
        return Audience(kind, audience_id, source_ref=source_ref, reach=reach, exclude_seed_audience=bool(exclude),
                        status=status)
    combine_raw = _list(raw, "combine", "'combine' must be a list of combinators")
    check_limit(len(combine_raw), MAX_COMBINATORS, "combinators", "An audience")
    combine = []
    for item in combine_raw:
        if not isinstance(item, dict):
            raise _fail("An audience combinator must be an object")
        combine.append(AudienceCombinator(_choice(item.get("operator"), COMBINATOR_OPERATORS, "combinator operator"),
                                          _text(item, "source_ref", "audience combinator"),
                                          parse_filters(item.get("filters"))))
    return Audience(kind, audience_id, source_ref=source_ref, filters=parse_filters(raw.get("filters")),
                    combine=combine, status=status)


def index_audiences(audiences: List[Audience]) -> Dict[str, Audience]:
    """Audiences by id; of several with one id the last counts, as clients store them."""
    return {a.id: a for a in audiences}


def build_order(target_ref: str, by_id: Dict[str, Audience], scored_seeds: Optional[set] = None) -> List[Audience]:
    """The target's dependencies and then the target, each after everything it refers to.
    A reference to an unknown id or an audience that depends on itself is refused, except
    the seed of a lookalike audience: a lookalike request carries the lookalike audience but
    not its seed, whose users come with the users scored for it. Such seeds are added to
    `scored_seeds` when it is given, and refused otherwise."""
    order: List[Audience] = []
    done = set()
    # Iterative depth-first walk: (id, next reference index); `path` holds the ids on the stack.
    path = set()
    stack = [[target_ref, 0]]
    while stack:
        entry = stack[-1]
        ref, position = entry
        if ref == ALL_PUBLISHER_USERS or ref in done:
            stack.pop()
            continue
        audience = by_id.get(ref)
        if audience is None:
            raise _fail(f"Audience with id '{shown(ref)}' not found")
        if position == 0:
            if ref in path:
                raise _fail(f"Audience with id '{shown(ref)}' depends on itself")
            if len(stack) > MAX_DEPENDENCY_DEPTH:
                raise _fail("The audience dependencies are nested too deeply")
            path.add(ref)
        references = audience.references
        if position < len(references):
            entry[1] += 1
            child = references[position]
            if scored_seeds is not None and child not in by_id and _is_seed_of(audience, child):
                scored_seeds.add(child)
                continue
            if child in path:
                raise _fail(f"Audience with id '{shown(child)}' depends on itself")
            stack.append([child, 0])
            continue
        stack.pop()
        path.discard(ref)
        done.add(ref)
        order.append(audience)
    return order


def _is_seed_of(audience: Audience, ref: str) -> bool:
    return audience.kind == "lookalike" and ref == audience.source_ref and ref != ALL_PUBLISHER_USERS


class RequestedAudience:
    """The audience a computation is asked to build, with the audiences it is built from."""

    def __init__(self, target_ref: str, audiences: List[Audience]):
        if len(audiences) > MAX_REQUEST_AUDIENCES:
            raise _fail(f"An audience request may hold at most {MAX_REQUEST_AUDIENCES} audiences")
        check_limit(sum(a.conditions for a in audiences), MAX_REQUEST_CONDITIONS, "combinators and filters",
                    "An audience request")
        # Every publisher user is a source of audiences, never an audience to be handed out.
        if target_ref == ALL_PUBLISHER_USERS:
            raise _fail(f"'{ALL_PUBLISHER_USERS}' may be the source of an audience, not the requested audience")
        self.target_ref = target_ref
        self.audiences = audiences
        self.by_id = index_audiences(audiences)
        if target_ref not in self.by_id:
            raise _fail(f"Audience with id '{shown(target_ref)}' not found")
        # Seeds of lookalike audiences that the request leaves to the scored users.
        self.scored_seeds: set = set()
        self.order = build_order(target_ref, self.by_id, self.scored_seeds)

    @property
    def target(self) -> Optional[Audience]:
        return self.by_id.get(self.target_ref)

    def _target_kind(self) -> Optional[str]:
        target = self.target
        return target.kind if target is not None else None

    @property
    def is_target_audience_advertiser(self) -> bool:
        return self._target_kind() == "advertiser"

    @property
    def is_target_audience_rule_based(self) -> bool:
        return self._target_kind() == "rulebased"

    @property
    def is_target_audience_lookalike(self) -> bool:
        return self._target_kind() == "lookalike"

    @property
    def depends_on_lookalike(self) -> bool:
        return any(a.kind == "lookalike" for a in self.order)


def _read_json(path: str, what: str) -> Any:
    """The JSON document of a participant at `path`, read strictly: refused when it is missing,
    empty, too large, not UTF-8, not JSON or nested too deeply, with a safe error that names it.
    What stands at `path` is looked at itself: a link, dangling or in a loop too, is refused as
    every reader refuses one (`read_request`), never taken for a missing file."""
    if not os.path.lexists(path):
        raise _fail(f"The {what} is missing")
    document = read_request(path, f"The {what}", empty=_EMPTY)
    if document is _EMPTY:
        raise _fail(f"The {what} is not valid JSON")
    return document


def requested_audience_from_json(raw: Any) -> RequestedAudience:
    if not isinstance(raw, dict) or not isinstance(raw.get("audiences"), list):
        raise _fail("The audience request needs a 'target_ref' and a list 'audiences'")
    return RequestedAudience(_text(raw, "target_ref", "audience request"), [parse_audience(a) for a in raw["audiences"]])


def load_requested_audience(path: str) -> RequestedAudience:
    """The request file of an audience computation ("generate_audience.json", "lal_audience.json")."""
    return requested_audience_from_json(_read_json(path, "audience request"))


def read_stored_audiences(path: str) -> Dict[str, Any]:
    """The audiences stored in the room as they are, read strictly: an object whose "audiences"
    (where given) is a list of objects, each with its "mutable" data an object or null; a
    malformed file is refused with a safe error, never a raw traceback."""
    raw = _read_json(path, "audiences file")
    entries = raw.get("audiences", []) if isinstance(raw, dict) else None
    if not isinstance(entries, list) or not all(
            isinstance(entry, dict) and isinstance(entry.get("mutable") or {}, dict) for entry in entries):
        raise _fail("The audiences file must be an object with a list 'audiences'")
    return raw


def load_audiences_json(path: str) -> List[Audience]:
    """The audiences stored in the room; a missing or empty file holds none, and anything but a
    regular file is refused before it is read (`open_regular`)."""
    try:
        with open_regular(path, "The audiences file") as source:
            if not source.read(1):
                return []
    except FileNotFoundError:
        return []
    except IrregularFile as fault:
        raise _fail(str(fault)) from None
    raw = read_stored_audiences(path)
    if raw.get("version") != AUDIENCES_JSON_SUPPORTED_VERSION:
        raise _fail(f"Unsupported audiences file version; expected {AUDIENCES_JSON_SUPPORTED_VERSION}")
    return [parse_audience(a) for a in raw.get("audiences", [])]


def _definition(audience: Audience) -> Audience:
    """The audience without its status, which the room changes when it is published."""
    return replace(audience, status=None)


def check_requested_against_stored(requested: RequestedAudience, audiences_json_path: str,
                                   require_is_published: bool) -> None:
    """A publisher may only see published audiences: the target must be published in the room,
    and every audience the request builds must be the one stored under its id, so the users
    handed out are those of the audience that was published."""
    if not require_is_published:
        return
    stored = index_audiences(load_audiences_json(audiences_json_path))
    target = stored.get(requested.target_ref)
    if target is None or not target.is_published:
        raise _fail("The requested audience has not been published")
    for audience in requested.order:
        kept = stored.get(audience.id)
        if kept is None or _definition(kept) != _definition(audience):
            raise _fail(f"Audience with id '{shown(audience.id)}' differs from the audience stored under its id")

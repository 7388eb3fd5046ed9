"""The keys that published figures draw their noise from: what the requester sent, never which
of those users matched.

- An audience type is keyed by the distinct matching ids uploaded for it, as matching reads
  them (the texts of the audiences dataset). Its name plays no part: the same ids uploaded
  under many names draw the same noise, so copies average to nothing. The overlap records each
  type's key in its metadata; every later computation that publishes a figure of the type
  reads it there.
- A user list is keyed by what defines its users: the audience it asks for, written with every
  audience it is built from in place of their ids (an advertiser audience by its type's key, a
  lookalike audience by the key of the seed list the users were scored for), so the same list
  asked for under other ids or names draws the same noise. A rule is keyed by what it selects
  over the publisher's domain: the values of each attribute that some publisher user holds (the
  publisher's data, already shown to the advertiser as the data attributes), so what selects the
  same users whatever its spelling is written one way:
  - a filter's values are those some user holds, sorted and each once (none for "empty" and
    "not_empty", which read none; one value "contains_all_of" is "contains_any_of"); a filter
    left always true ("contains_none_of" of values nobody holds, "contains_all_of" of none,
    "empty" of an attribute nobody holds) is dropped, and one left always false
    ("contains_any_of" of values nobody holds, "contains_all_of" naming one, "not_empty" of an
    attribute nobody holds) selects nobody;
  - the filters that a rule puts on its users are one conjunction of clauses (a block "and" of
    its filters gives a clause per filter, a block "or" one clause of them all), each clause and
    the clauses sorted and each once; a clause always true is dropped, a clause always false
    makes the rule select nobody, a block without filters is no clause;
  - a rule whose source only filters another source (no combinations) is that source with both
    rules' clauses: the same filter nested again changes nothing;
  - consecutive combinations of one operator are sorted and each once (their order selects the
    same users); a union or difference with nobody is dropped, an intersection with nobody
    leaves nobody, and a rule that selects nobody is one audience whatever its spelling;
  - a rule-based audience that neither filters nor combines is its source.
  A rule that still differs selects other users over the publisher's domain, or is written
  differently in ways this does not fold (values of clauses that imply one another, say): it
  draws afresh. The list node records the key beside the list ("users.request.json"); the
  scoring records its seed's key beside the scores.

A key is a one-way SHA-256 value: it tells nothing about the ids or the secret it comes from.
"""
import json
import os
from typing import Dict, FrozenSet, List, Mapping, Optional, Tuple

from .audience import ALL_PUBLISHER_USERS, RequestedAudience
from .error import MediaDcrError
from .privacy import GroupDigest, RequestKey, definition_digest, spark_digest_columns
from .publisher_data import RECORDED, RecordedData, read_datasets, read_recorded, record
from .publisher_data import required as required_data

OVERLAP_METADATA = "overlap.metadata.json"
# The member of each audience type's overlap entry, and of the files below, that holds a key.
REQUEST_KEY = "request_key"
# Beside a user list: the key of its request.
LIST_REQUEST = "users.request.json"
KEY_MISSING = "The request of these figures is not recorded: its overlap or user list must be computed again"


def type_request_keys(audiences, secret: bytes) -> Dict[str, Tuple[bytes, int]]:
    """The key of every audience type of the advertiser's audiences (a Spark frame with
    matching_id and audience_type), from the distinct ids uploaded for it, and the number of
    those ids; a type whose rows hold no id is keyed by the empty upload."""
    from pyspark.sql import functions as F

    pairs = audiences.select("audience_type", "matching_id").where(F.col("audience_type").isNotNull()).distinct()
    digests = {r["audience_type"]: GroupDigest.from_halves(r["_digest_low"], r["_digest_high"], r["_digest_members"])
               for r in pairs.where(F.col("matching_id").isNotNull()).groupBy("audience_type").agg(
                   *spark_digest_columns(F.col("matching_id"), secret)).collect()}
    types = [r["audience_type"] for r in pairs.select("audience_type").distinct().collect()]
    uploads = {t: digests.get(t, GroupDigest(0, 0)) for t in types}
    return {t: (type_key(upload), upload.members) for t, upload in uploads.items()}


def type_key(upload: GroupDigest) -> bytes:
    return RequestKey(upload, "audience_type").key()


def recorded_type_keys(overlap_dir: str) -> Dict[str, bytes]:
    """The keys of the audience types that the overlap in `overlap_dir` recorded."""
    try:
        with open(os.path.join(overlap_dir, OVERLAP_METADATA), encoding="utf-8") as source:
            audiences = json.load(source)["audiences"]
        return {str(t): bytes.fromhex(entry[REQUEST_KEY]) for t, entry in audiences.items()
                if isinstance(entry, dict) and isinstance(entry.get(REQUEST_KEY), str)}
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return {}


def recorded_overlap_counts(overlap_dir: str) -> Dict[str, int]:
    """The overlap's published count of each audience type that the overlap in `overlap_dir`
    recorded: its one draw, 0 below the minimum. The nodes after it read this draw back rather
    than count the type's matched users again under a draw of their own, which would enter one
    person a second time and tell nothing more."""
    try:
        with open(os.path.join(overlap_dir, OVERLAP_METADATA), encoding="utf-8") as source:
            audiences = json.load(source)["audiences"]
        return {str(t): int(entry["overlap_count"]) for t, entry in audiences.items()
                if isinstance(entry, dict) and isinstance(entry.get("overlap_count"), int)
                and not isinstance(entry.get("overlap_count"), bool)}
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return {}


def recorded_overlap_data(overlap_dir: str) -> Optional[RecordedData]:
    """The publisher's data that the overlap in `overlap_dir` bound its draws to."""
    return read_recorded(os.path.join(overlap_dir, OVERLAP_METADATA))


def audience_data(ss, overlap_path: str, relevant_users_path: str, segments_path: Optional[str],
                  demographics_path: Optional[str]):
    """The publisher's data that the figures and lists of the advertiser's audiences read: the
    matching data the overlap read (as it recorded them), the relevant users, the segments and
    the demographics. An overlap that recorded none fails closed."""
    matching = required_data(recorded_overlap_data(os.path.dirname(overlap_path)), KEY_MISSING)
    return read_datasets(ss, {"matching": matching}, users=relevant_users_path, segments=segments_path,
                         demographics=demographics_path)


def key_of(keys: Dict, name, required: bool) -> Optional[bytes]:
    """The key recorded under `name`; a computation that publishes noisy figures fails closed
    without it, one that adds no noise needs none."""
    key = keys.get(name)
    if key is None and required:
        raise MediaDcrError.from_safe(KEY_MISSING)
    return key


def list_request_key(requested: RequestedAudience, type_keys: Dict[str, bytes], seed_key: Optional[bytes],
                     required: bool = True, domain: Optional["Domain"] = None) -> Optional[bytes]:
    """The key of a requested user list: the canonical definition of its target over the
    publisher's `domain` (see above; without one every value counts as held). Without a type's
    or the seed's key the list has none, which fails closed where `required`."""
    try:
        definition = _Canonical(requested, type_keys, seed_key, domain or Domain()).digest(requested.target_ref)
    except _NoKey:
        if required:
            raise MediaDcrError.from_safe(KEY_MISSING) from None
        return None
    return RequestKey(bytes.fromhex(definition), "user_list").key()


class Domain:
    """Which of the attribute values a request names some publisher user holds, and which
    attributes some user holds a value of: the publisher's data alone. Without them (None)
    every value counts as held."""

    def __init__(self, held: Optional[Mapping[str, FrozenSet[str]]] = None, attributes: FrozenSet[str] = frozenset()):
        self._held = None if held is None else {a: frozenset(v) for a, v in held.items()}
        self._attributes = frozenset(attributes) | frozenset(a for a, v in (held or {}).items() if v)

    def holds(self, attribute: str, value: str) -> bool:
        return self._held is None or value in self._held.get(attribute, ())

    def any_held(self, attribute: str) -> bool:
        return self._held is None or attribute in self._attributes


def named_values(requested: RequestedAudience) -> List[Tuple[str, str]]:
    """The (attribute, value) pairs the filters of a request name, each once."""
    blocks = [a.filters for a in requested.audiences] + [c.filters for a in requested.audiences for c in a.combine]
    return sorted({(f.attribute, v) for block in blocks if block is not None for f in block.filters
                   for v in f.values})


def request_domain(ss, attributes, requested: RequestedAudience) -> Domain:
    """The publisher's domain for a request: of the values its filters name, those some user
    holds, and per attribute whether some user holds any value (`attributes`: the Spark frame of
    user_id, attribute, value). One join of the named values, whose number the request's limits
    bound, with the distinct held values; a plan that does not grow with them."""
    from pyspark.sql import functions as F

    held_pairs = attributes.select("attribute", "value").distinct()
    present = frozenset(r["attribute"] for r in held_pairs.select("attribute").distinct().collect())
    held: Dict[str, set] = {}
    named = named_values(requested)
    if named:
        wanted = ss.createDataFrame(named, "attribute string, value string")
        for row in wanted.join(held_pairs, ["attribute", "value"], "inner").collect():
            held.setdefault(row["attribute"], set()).add(row["value"])
    return Domain({a: frozenset(v) for a, v in held.items()}, present)


class _NoKey(Exception):
    pass


# Filter operators that read no values, and the operator a one-value "contains_all_of" equals.
VALUELESS_OPERATORS = ("empty", "not_empty")
# What a filter or clause is over the publisher's domain when it does not depend on the user.
_TRUE, _FALSE = "true", "false"
# The definition of an audience of nobody, however it is spelled.
NOBODY = definition_digest({"kind": "nobody"}).hex()


def _filter(f, domain: Domain):
    """A filter as it selects users over the domain: its canonical text, or _TRUE / _FALSE."""
    operator = f.operator
    if operator in VALUELESS_OPERATORS:
        if not domain.any_held(f.attribute):
            return _TRUE if operator == "empty" else _FALSE
        values: list = []
    else:
        named = sorted(set(f.values))
        values = [v for v in named if domain.holds(f.attribute, v)]
        if operator == "contains_all_of":
            if not named:
                return _TRUE
            if len(values) < len(named):
                return _FALSE
            if len(values) == 1:
                operator = "contains_any_of"
        elif not values:
            return _TRUE if operator == "contains_none_of" else _FALSE
    return json.dumps({"operator": operator, "attribute": f.attribute, "values": values}, sort_keys=True)


def _clauses(filters, domain: Domain):
    """A block of filters as a set of clauses (each a sorted tuple of filter texts, any of which
    holds), all of which hold; _FALSE where the block selects nobody. No block, or one always
    true, is no clause."""
    if filters is None or not filters.filters:
        return frozenset()
    written = [_filter(f, domain) for f in filters.filters]
    if filters.boolean_op == "and" or len(written) == 1:
        if _FALSE in written:
            return _FALSE
        return frozenset((w,) for w in written if w != _TRUE)
    if _TRUE in written:
        return frozenset()
    kept = sorted({w for w in written if w != _FALSE})
    return frozenset([tuple(kept)]) if kept else _FALSE


class _Form:
    """An audience as the canonical definition sees it: where it only filters a source, that
    source and its clauses (so a rule over it folds them in); its digest, written once."""
    __slots__ = ("source", "clauses", "digest")

    def __init__(self, source: Optional[str] = None, clauses: FrozenSet = frozenset(), digest: Optional[str] = None):
        self.source, self.clauses, self.digest = source, clauses, digest


def _distinct_sorted(items: list) -> list:
    """`items` (JSON values) each once, in the order of their canonical text."""
    by_text = {json.dumps(item, sort_keys=True): item for item in items}
    return [by_text[text] for text in sorted(by_text)]


def _combinations(combined: list) -> list:
    """Combinations applied in turn: within each run of one operator (a union, intersection or
    difference with several audiences in turn) the order and repeats select the same users."""
    runs: list = []
    for entry in combined:
        if runs and runs[-1][0]["operator"] == entry["operator"]:
            runs[-1].append(entry)
        else:
            runs.append([entry])
    return [entry for run in runs for entry in _distinct_sorted(run)]


def _filtered(source: str, clauses) -> Tuple[Optional[str], FrozenSet]:
    """(source, clauses) of the users of `source` that meet `clauses`; (None, ...) for nobody."""
    if clauses == _FALSE or source == NOBODY:
        return None, frozenset()
    return source, clauses


class _Canonical:
    """The digests of the definitions of a request's audiences, in which each audience it refers
    to stands as the digest of its own definition: an audience shared by many others is written
    once, and a chain of rules that only filter is folded before anything is written, so the cost
    stays linear in the request (the request's order has no loops)."""

    def __init__(self, requested: RequestedAudience, type_keys: Dict[str, bytes], seed_key: Optional[bytes],
                 domain: Domain):
        self.requested, self.type_keys, self.seed_key, self.domain = requested, type_keys, seed_key, domain
        self.forms: Dict[str, _Form] = {}

    def digest(self, ref: str) -> str:
        form = self.form(ref)
        if form.digest is None:
            form.digest = self._written(form.source, form.clauses, [])
        return form.digest

    def member(self, ref: str, filters) -> Tuple[Optional[str], FrozenSet]:
        """(source, clauses) of the users of `ref` that meet `filters`, a rule that only filters
        folded into its source; (None, ...) for nobody."""
        form = self.form(ref)
        clauses = _clauses(filters, self.domain)
        if form.source is None or clauses == _FALSE:
            return _filtered(self.digest(ref), clauses)
        return _filtered(form.source, form.clauses | clauses)

    @staticmethod
    def _written(source: Optional[str], clauses: FrozenSet, combine: list) -> str:
        if source is None and not combine:
            return NOBODY
        if not clauses and not combine:
            return source
        return definition_digest({"kind": "rulebased", "source": source or NOBODY, "filters": sorted(clauses),
                                  "combine": combine}).hex()

    def form(self, ref: str) -> _Form:
        if ref == ALL_PUBLISHER_USERS:
            return _Form(digest=definition_digest(ALL_PUBLISHER_USERS).hex())
        if ref in self.forms:
            return self.forms[ref]
        audience = self.requested.by_id.get(ref)
        if audience is None or audience.kind != "rulebased":
            form = _Form(digest=self._leaf(audience))
        else:
            form = self._rule(audience)
        self.forms[ref] = form
        return form

    def _leaf(self, audience) -> str:
        if audience is None or audience.kind == "lookalike":
            # A lookalike audience is built from the scores of the seed they were scored for.
            if self.seed_key is None:
                raise _NoKey()
            if audience is None:
                return definition_digest({"kind": "scored_seed", "seed": self.seed_key.hex()}).hex()
            written = {"kind": "lookalike", "seed": self.seed_key.hex(), "reach": audience.reach,
                       "exclude_seed_audience": audience.exclude_seed_audience}
            if audience.exclude_seed_audience:
                written["excluded"] = self.digest(audience.source_ref)
            return definition_digest(written).hex()
        # A type the advertiser never uploaded is the empty upload; an overlap that recorded no
        # key at all is refused.
        if not self.type_keys:
            raise _NoKey()
        key = self.type_keys.get(audience.audience_type) or type_key(GroupDigest(0, 0))
        return definition_digest({"kind": "advertiser", "upload": key.hex()}).hex()

    def _rule(self, audience) -> _Form:
        """A rule-based audience: its source filtered, then each combination in turn, with what
        selects nobody folded away (see above)."""
        source, clauses = self.member(audience.source_ref, audience.filters)
        combine: list = []
        for c in audience.combine:
            other, other_clauses = self.member(c.source_ref, c.filters)
            if other is None:
                if c.operator == "intersect":
                    source, clauses, combine = None, frozenset(), []
                continue
            if source is None and not combine:
                # Nobody so far: an intersection or difference keeps nobody, a union is the other.
                if c.operator == "union":
                    source, clauses = other, other_clauses
                continue
            combine.append({"operator": c.operator, "source": other, "filters": sorted(other_clauses)})
        combine = _combinations(combine)
        if combine:
            return _Form(digest=self._written(source, clauses, combine))
        if source is None:
            return _Form(digest=NOBODY)
        return _Form(source, clauses) if clauses else _Form(digest=source)


def write_key(path: str, key: Optional[bytes], data=None) -> None:
    """Records the key of a request and the publisher's data its draws were bound to."""
    written = {REQUEST_KEY: None if key is None else key.hex()}
    if data is not None:
        written[RECORDED] = record(data)
    with open(path, "w", encoding="utf-8") as target:
        json.dump(written, target)


def read_key(path: str) -> Optional[bytes]:
    """The key recorded in the file, None when there is none."""
    try:
        with open(path, encoding="utf-8") as source:
            recorded = json.load(source).get(REQUEST_KEY)
        return bytes.fromhex(recorded) if isinstance(recorded, str) else None
    except (OSError, ValueError, AttributeError, TypeError):
        return None

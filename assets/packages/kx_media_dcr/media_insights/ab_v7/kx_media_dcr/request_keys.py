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
  asked for under other ids or names draws the same noise. What selects the same users whatever
  its spelling is written one way: a filter's values sorted and each once (none for "empty" and
  "not_empty", which read none; one value "contains_all_of" is "contains_any_of"), the filters of
  a block sorted and each once (the operator of a block of one filter is "and"), a block without
  filters none at all, consecutive combinations of one operator sorted and each once (their order
  selects the same users), and a rule-based audience that neither filters nor combines is its
  source. The list node records the key beside the list ("users.request.json"); the scoring
  records its seed's key beside the scores.

A key is a one-way SHA-256 value: it tells nothing about the ids or the secret it comes from.
"""
import json
import os
from typing import Dict, Optional, Tuple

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
                     required: bool = True) -> Optional[bytes]:
    """The key of a requested user list: the canonical definition of its target (see above).
    Without a type's or the seed's key the list has none, which fails closed where `required`."""
    try:
        definition = _canonical(requested, requested.target_ref, type_keys, seed_key, {})
    except _NoKey:
        if required:
            raise MediaDcrError.from_safe(KEY_MISSING) from None
        return None
    return RequestKey(bytes.fromhex(definition), "user_list").key()


class _NoKey(Exception):
    pass


# Filter operators that read no values, and the operator a one-value "contains_all_of" equals.
VALUELESS_OPERATORS = ("empty", "not_empty")


def _filter(f) -> dict:
    values = sorted(set(f.values))
    operator = f.operator
    if operator in VALUELESS_OPERATORS:
        values = []
    elif operator == "contains_all_of" and len(values) == 1:
        operator = "contains_any_of"
    return {"operator": operator, "attribute": f.attribute, "values": values}


def _filters(filters) -> Optional[dict]:
    """A block of filters as it selects users: None where it selects every user."""
    if filters is None or not filters.filters:
        return None
    written = _distinct_sorted([_filter(f) for f in filters.filters])
    return {"boolean_op": filters.boolean_op if len(written) > 1 else "and", "filters": written}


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


def _canonical(requested: RequestedAudience, ref: str, type_keys: Dict[str, bytes], seed_key: Optional[bytes],
               done: Dict[str, str]) -> str:
    """The digest of the definition of audience `ref`, in which each audience it refers to stands
    as the digest of its own definition: an audience shared by many others is written once, so
    the cost stays linear in the request (the request's order has no loops)."""
    if ref == ALL_PUBLISHER_USERS:
        return definition_digest(ALL_PUBLISHER_USERS).hex()
    if ref in done:
        return done[ref]
    audience = requested.by_id.get(ref)
    if audience is None or audience.kind == "lookalike":
        # A lookalike audience is built from the scores of the seed they were scored for.
        if seed_key is None:
            raise _NoKey()
        if audience is None:
            return definition_digest({"kind": "scored_seed", "seed": seed_key.hex()}).hex()
        written = {"kind": "lookalike", "seed": seed_key.hex(), "reach": audience.reach,
                   "exclude_seed_audience": audience.exclude_seed_audience}
        if audience.exclude_seed_audience:
            written["excluded"] = _canonical(requested, audience.source_ref, type_keys, seed_key, done)
    elif audience.kind == "advertiser":
        # A type the advertiser never uploaded is the empty upload; an overlap that recorded no
        # key at all is refused.
        if not type_keys:
            raise _NoKey()
        key = type_keys.get(audience.audience_type) or type_key(GroupDigest(0, 0))
        written = {"kind": "advertiser", "upload": key.hex()}
    else:
        source = _canonical(requested, audience.source_ref, type_keys, seed_key, done)
        written = {"kind": "rulebased", "source": source, "filters": _filters(audience.filters),
                   "combine": _combinations([{"operator": c.operator, "filters": _filters(c.filters),
                                              "source": _canonical(requested, c.source_ref, type_keys, seed_key,
                                                                   done)}
                                             for c in audience.combine])}
        if written["filters"] is None and not written["combine"]:
            # Neither filtered nor combined: the users of its source.
            done[ref] = source
            return source
    done[ref] = definition_digest(written).hex()
    return done[ref]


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

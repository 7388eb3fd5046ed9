"""The keys that published figures draw their noise from: what the requester sent, never which
of those users matched.

- An audience type is keyed by the distinct matching ids uploaded for it (as matching reads
  them: the texts of the audiences dataset) and its name. The overlap records each type's key
  in its metadata; every later computation that publishes a figure of the type reads it there.
- A user list is keyed by its request's definition (every audience it is built from, without
  the statuses the room changes), the keys of the advertiser types it uses and, for lookalike
  audiences, the key of the seed list the users were scored for. The list node records it
  beside the list ("users.request.json"); the scoring records its seed's key beside the scores.

A key is a one-way SHA-256 value: it tells nothing about the ids or the secret it comes from.
"""
import json
import os
from dataclasses import asdict, replace
from typing import Dict, Iterable, Optional, Tuple

from .audience import RequestedAudience
from .error import MediaDcrError
from .privacy import GroupDigest, RequestKey, definition_digest, spark_digest_columns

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
    return {t: (type_key(upload, t), upload.members) for t, upload in uploads.items()}


def type_key(upload: GroupDigest, audience_type: str) -> bytes:
    return RequestKey(upload, "audience_type", audience_type).key()


def recorded_type_keys(overlap_dir: str) -> Dict[str, bytes]:
    """The keys of the audience types that the overlap in `overlap_dir` recorded."""
    try:
        with open(os.path.join(overlap_dir, OVERLAP_METADATA), encoding="utf-8") as source:
            audiences = json.load(source)["audiences"]
        return {str(t): bytes.fromhex(entry[REQUEST_KEY]) for t, entry in audiences.items()
                if isinstance(entry, dict) and isinstance(entry.get(REQUEST_KEY), str)}
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return {}


def key_of(keys: Dict, name, required: bool) -> Optional[bytes]:
    """The key recorded under `name`; a computation that publishes noisy figures fails closed
    without it, one that adds no noise needs none."""
    key = keys.get(name)
    if key is None and required:
        raise MediaDcrError.from_safe(KEY_MISSING)
    return key


def list_request_key(requested: RequestedAudience, type_keys: Dict[str, bytes], seed_key: Optional[bytes],
                     required: bool = True) -> Optional[bytes]:
    """The key of a requested user list: its definition, the keys of the advertiser types it
    uses, and the key of the scored seed where it holds a lookalike audience."""
    definition = {"target_ref": requested.target_ref,
                  "audiences": [asdict(replace(a, status=None)) for a in requested.order]}
    parts = []
    for audience in requested.order:
        if audience.kind == "advertiser":
            parts.append(key_of(type_keys, audience.audience_type, required))
    if requested.depends_on_lookalike:
        if seed_key is None and required:
            raise MediaDcrError.from_safe(KEY_MISSING)
        parts.append(seed_key)
    if any(part is None for part in parts):
        return None
    return RequestKey(definition_digest(definition), "user_list", *parts).key()


def write_key(path: str, key: Optional[bytes]) -> None:
    with open(path, "w", encoding="utf-8") as target:
        json.dump({REQUEST_KEY: None if key is None else key.hex()}, target)


def read_key(path: str) -> Optional[bytes]:
    """The key recorded in the file, None when there is none."""
    try:
        with open(path, encoding="utf-8") as source:
            recorded = json.load(source).get(REQUEST_KEY)
        return bytes.fromhex(recorded) if isinstance(recorded, str) else None
    except (OSError, ValueError, AttributeError, TypeError):
        return None


def group_key(request: Optional[bytes], *parts: Iterable) -> RequestKey:
    """The key of one published group: the request's key and the group's own parts."""
    return RequestKey(request, *parts)

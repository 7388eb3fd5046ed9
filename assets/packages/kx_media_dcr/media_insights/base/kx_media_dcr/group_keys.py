"""The keys of the groups that published figures describe, alike for the SQLite and the Spark
rooms: a group of the publisher's own data, or a group of one audience type keyed by what the
requester uploaded for it."""
from typing import Any, Dict

from .privacy import PUBLISHER_REQUEST, GroupDigest, RequestKey, RequestKeyPrefix


def publisher_key(*parts) -> RequestKey:
    """The key of a group of the publisher's data alone (its parts: the aggregation and values)."""
    return RequestKey(PUBLISHER_REQUEST, *parts)


def type_key(upload: GroupDigest, audience_type: str, *parts) -> RequestKey:
    """The key of a group of one audience type: the digest of the ids uploaded for the type and
    the group's own parts (an aggregation and its values, a scope...). A draw is keyed by what it
    counts: the type's name (`audience_type`, which callers pass to say whose group it is) plays
    no part, so the same ids uploaded under another name, or under a name spelt another way,
    publish the very same figures and train the very same models, and forty names of one set of
    ids draw one overlap, not forty. Which of the uploaded ids matched plays no part either."""
    return RequestKey(upload, *parts)


def type_prefix(upload: GroupDigest, audience_type: str, *parts) -> RequestKeyPrefix:
    """The keys of the groups of one audience type whose parts begin with `parts`, hashed once:
    `type_prefix(upload, name, *first).key(*rest)` is exactly `type_key(upload, name, *first,
    *rest)` (the type's name plays no part in either)."""
    return RequestKeyPrefix(upload, *parts)


def upload_entry(upload: GroupDigest) -> Dict[str, Any]:
    """A digest of uploaded ids as kept in the JSON files between nodes."""
    return {"total": str(upload.total), "members": upload.members}

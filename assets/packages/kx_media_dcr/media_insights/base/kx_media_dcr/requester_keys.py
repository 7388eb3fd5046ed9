"""The keys of published groups, taken from what the requester sent.

A group is keyed by the digest of the ids uploaded for its audience type (`upload_digest`) or of
a list's definition (`definition_digest`), with its own key parts (`RequestKey`), never by which
of those users matched: an exact re-upload draws the same values, one id more or less draws
afresh for every group of the type. A figure of the publisher's data alone is keyed by
PUBLISHER_REQUEST, which no requester can vary.
"""
import hashlib
from typing import Iterable

import numpy as np

from .member_digests import GroupDigest, group_digest
from .secret_keys import _DEFINITION_DOMAIN, _REQUEST_DOMAIN


class RequestKey:
    """The key of a published group taken from what the requester sent, never from which of
    those users matched: the digest of the ids uploaded for the audience type (normalised as
    matching reads them, see `upload_digest`) or of a list's definition (`definition_digest`),
    and the group's own key parts (the type, a segment, a demographic value, a reach...).

    Two requests that send the same ids draw the same noise for the same group; a request that
    adds or removes one id draws afresh for every group of that type, whether or not the id
    matched a publisher user, so equal figures tell nothing about membership."""

    __slots__ = ("_key",)

    def __init__(self, request, *parts):
        material = hashlib.sha256(_REQUEST_DOMAIN)
        material.update(_request_bytes(request))
        material.update(key_parts(*parts))
        self._key = material.digest()

    @classmethod
    def of_digest(cls, key: bytes) -> "RequestKey":
        """The request key whose `key()` is `key` (a digest `RequestKeyPrefix` finished)."""
        made = cls.__new__(cls)
        made._key = key
        return made

    def key(self) -> bytes:
        return self._key

    def __eq__(self, other) -> bool:
        return isinstance(other, RequestKey) and self._key == other._key

    def __hash__(self) -> int:
        return hash(self._key)

    def __repr__(self) -> str:
        return "RequestKey()"


def key_parts(*parts) -> bytes:
    """The bytes a request key hashes for its group's parts, in order: each part's encoding
    preceded by its length. The parts of a key that follow a `RequestKeyPrefix` are encoded
    once with this and reused for every request that shares them."""
    encoded = [_part_bytes(part) for part in parts]
    return b"".join(len(item).to_bytes(8, "little") + item for item in encoded)


class RequestKeyPrefix:
    """The request keys of one request whose first parts are the same: the request and those
    parts are hashed once, and each key extends a copy of that hash by its remaining parts
    (`key_parts`). `RequestKeyPrefix(request, *first).key(*rest)` is exactly
    `RequestKey(request, *first, *rest)`: the same bytes are hashed in the same order."""

    __slots__ = ("_state",)

    def __init__(self, request, *parts):
        self._state = hashlib.sha256(_REQUEST_DOMAIN)
        self._state.update(_request_bytes(request))
        self._state.update(key_parts(*parts))

    def key(self, *parts) -> RequestKey:
        return self.key_of(key_parts(*parts))

    def key_of(self, encoded_parts: bytes) -> RequestKey:
        """The key of the remaining parts given as `key_parts` encoded them."""
        material = self._state.copy()
        material.update(encoded_parts)
        return RequestKey.of_digest(material.digest())


def _request_bytes(request) -> bytes:
    if request is None:
        return b"\0"
    if isinstance(request, (bytes, bytearray)):
        return b"b" + len(request).to_bytes(8, "little") + bytes(request)
    return b"k" + request.key()


def _part_bytes(part) -> bytes:
    if part is None:
        return b"n"
    if isinstance(part, bool):
        return b"t" if part else b"f"
    if isinstance(part, (int, np.integer)):
        return b"i" + str(int(part)).encode("ascii")
    if isinstance(part, (float, np.floating)):
        return b"r" + repr(float(part)).encode("ascii")
    if isinstance(part, (bytes, bytearray)):
        return b"b" + bytes(part)
    if isinstance(part, (GroupDigest, RequestKey)):
        return b"k" + part.key()
    return b"s" + str(part).encode("utf-8")


def upload_digest(ids: Iterable, secret: bytes) -> GroupDigest:
    """The digest of the distinct ids a requester uploaded for a group, as text: the caller
    passes them normalised the way matching reads them (trimmed, lower-cased, hashed... as
    its ingestion does), so a re-upload of the same users in another order or case keys the
    same noise. Which of them matched plays no part."""
    return group_digest((value for value in ids if value is not None), secret)


def definition_digest(definition) -> bytes:
    """The digest of a definition the requester sent (a rule-based audience, a list request):
    canonical JSON, keys sorted, so the same definition always gives the same bytes."""
    import json

    text = json.dumps(definition, sort_keys=True, separators=(",", ":"), ensure_ascii=True, default=str)
    return hashlib.sha256(_DEFINITION_DOMAIN + text.encode("ascii")).digest()


# The request part of the key of a figure that describes the publisher's own data (its user
# total, its segments' sizes, a scope's users): no requester can vary it, so it is fixed.
PUBLISHER_REQUEST = b"publisher-data"

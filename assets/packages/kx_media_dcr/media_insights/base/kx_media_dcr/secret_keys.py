"""The task's secret and the keys derived from it.

The secret is the hexadecimal text of RESULT_HASH_HASH, read exactly (`read_secret`); a node that
draws noise, or reads an upload whose bound draws from it, fails closed without a well-formed one.
Every draw, fold and training choice is derived from the secret bound to the publisher's data
(`bind_data`), so a refresh draws afresh; the hashes of members stay keyed by the task's secret
alone (`member_key`, `task_secret`). Each use hashes a domain of its own (the `_*_DOMAIN` bytes,
all here), so no two keys share a hash input.
"""
import hashlib
import os
from typing import Optional

from .error import MediaDcrError

SECRET_VARIABLE = "RESULT_HASH_HASH"
SECRET_MISSING = "Noise cannot be drawn: the computation's secret is missing or malformed"
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")
_NOISE_DOMAIN = b"kx-figure-noise/1\0"
_MEMBER_DOMAIN = b"kx-member-key/1\0"
_REQUEST_DOMAIN = b"kx-request-key/1\0"
_DEFINITION_DOMAIN = b"kx-definition/1\0"
_FOLD_DOMAIN = b"kx-fold-key/1\0"
_TRAINING_DOMAIN = b"kx-training-draw/1\0"
_DATA_DOMAIN = b"kx-publisher-data/1\0"
_BOUND_DOMAIN = b"kx-data-bound-secret/1\0"
_SCOPES_DOMAIN = b"kx-scopes-per-seed/1\0"
_TYPES_DOMAIN = b"kx-types-per-id/1\0"
# The member key when no noise is added: nothing is drawn from it, so it need not be secret.
_PLAIN_SECRET = b"\0" * 4


def read_secret(missing_text: str = SECRET_MISSING) -> bytes:
    """The task's secret: the bytes of the hexadecimal text in RESULT_HASH_HASH.

    The text is taken exactly as the worker sets it: an even number of hexadecimal digits, at
    least eight (four bytes), and nothing else, not even surrounding spaces. Anything else is
    malformed and fails with `missing_text`, the same way in every computation."""
    text = os.environ.get(SECRET_VARIABLE)
    if text is None or len(text) < 8 or len(text) % 2 or not _HEX_DIGITS.issuperset(text):
        raise MediaDcrError.from_safe(missing_text)
    return bytes.fromhex(text)


def legacy_seed(secret: bytes) -> int:
    """The first four bytes of the secret read little endian: the seed of the generators that
    draw no published noise (samples and splits that must differ between tasks)."""
    return int.from_bytes(secret[:4], "little")


def member_key(secret: bytes) -> str:
    """Sixteen characters that key the hash of members, derived from the task's secret (of a
    secret bound to the publisher's data, the task's secret it was bound from)."""
    return hashlib.sha256(_MEMBER_DOMAIN + task_secret(secret)).hexdigest()[:16]


class BoundSecret(bytes):
    """The task's secret bound to the publisher's data: the bytes every draw, fold and
    training choice is derived from, with the task's secret kept (`raw`) for the hashes of
    members."""

    raw: bytes

    def __new__(cls, secret: bytes, data: "PublisherData"):
        raw = task_secret(secret)
        material = hashlib.sha256(_BOUND_DOMAIN + len(raw).to_bytes(2, "little") + raw + data.key()).digest()
        bound = super().__new__(cls, material)
        bound.raw = raw
        return bound


def bind_data(secret: bytes, data: Optional["PublisherData"]) -> bytes:
    """The secret a computation over `data` (the publisher's datasets it reads) derives its
    draws from; the task's secret itself where no data are given."""
    return secret if data is None else BoundSecret(secret, data)


def task_secret(secret: bytes) -> bytes:
    """The task's secret behind a possibly bound one."""
    return getattr(secret, "raw", secret)


def upload_secret() -> bytes:
    """The secret of a node that reads an upload and draws no noise of its own: the task's
    secret, read and checked as every noisy computation reads it, so a node without a
    well-formed one fails closed before it keeps anything. Which types an id keeps is drawn
    from it, so a requester who knows its ids cannot tell which of them an id keeps."""
    return read_secret()

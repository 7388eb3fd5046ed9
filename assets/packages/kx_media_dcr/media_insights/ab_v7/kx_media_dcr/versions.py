"""Versions of the files that the package shares with clients."""

# The form of "audiences.json" that this package reads and writes.
AUDIENCES_JSON_SUPPORTED_VERSION = "v1"

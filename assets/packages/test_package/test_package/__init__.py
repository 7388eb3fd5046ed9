"""A tiny package that proves the archive pipeline: packed, embedded, unpacked."""
from .greeting import greet

__all__ = ["greet"]

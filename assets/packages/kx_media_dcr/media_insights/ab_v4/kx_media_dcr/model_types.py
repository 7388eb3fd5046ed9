"""The scoring models that the package offers the rooms' scripts."""
from .score_users import ModelType

__all__ = ["ModelType"]

"""Databases that cannot be created or opened, as on a disk with no inode left: inside the block,
every connection of this process to a database file under a node's folder opens the same name
in a folder that does not exist instead, so the engine fails with its own code
(SQLITE_CANTOPEN, "unable to open database file"), plain paths and URIs alike."""
import contextlib
import os
import sqlite3
from pathlib import Path
from typing import List
from unittest import mock

# What a node says when the engine cannot create or open its database.
CANNOT_OPEN = "The computation failed: a database file could not be created or opened"


@contextlib.contextmanager
def databases_cannot_open(folder: Path):
    """Yields the list of the databases under `folder` that the block tried to open."""
    folder = os.path.abspath(folder)
    missing = os.path.join(folder + "-gone", "nothing")
    real_connect = sqlite3.connect
    refused: List[str] = []

    def connect(database, *args, **kwargs):
        name = os.fsdecode(database) if isinstance(database, (str, bytes, os.PathLike)) else database
        if isinstance(name, str) and folder in name:
            refused.append(name)
            name = name.replace(folder, missing, 1)
        return real_connect(name, *args, **kwargs)

    with mock.patch.object(sqlite3, "connect", connect):
        yield refused

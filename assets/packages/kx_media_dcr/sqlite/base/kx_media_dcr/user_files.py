"""The files of users that the lookalike scoring writes and the nodes after it read.

The scoring writes each audience type's scored users (one id a line, best first) and
"scored_users.json", the list of those files with their sizes; the activated lists and the
audience sizes are read from that list, and the lists cut from the files. Every JSON output of
these nodes is written by `write_json`: compact, or indented where asked.
"""
import csv
import json
import os
from typing import Iterable, List

SCORED_USERS_FILE = "scored_users.json"
# The key of a scored users' entry, and of an activated list's, holding the digest of the ids
# uploaded for its audience (hexadecimal).
REQUEST_DIGEST = "request_digest"


def write_json(path: str, value, indent=None) -> None:
    with open(path, "w") as f:
        if indent is None:
            json.dump(value, f, separators=(",", ":"))
        else:
            json.dump(value, f, indent=indent)


def write_users(path: str, users: Iterable[str]) -> None:
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        for user in users:
            writer.writerow([user])


def read_users(path: str, limit: int) -> List[str]:
    """The first `limit` users of a users file, in its order."""
    users: List[str] = []
    if limit <= 0:
        return users
    with open(path, newline="") as f:
        for row in csv.reader(f):
            if row:
                users.append(row[0])
                if len(users) == limit:
                    break
    return users


def scored_entries(scored_users_dir: str) -> List[dict]:
    """The entries of "scored_users.json": one an audience type, naming its scored-users file."""
    with open(os.path.join(scored_users_dir, SCORED_USERS_FILE)) as f:
        return json.load(f)["scored_users"]

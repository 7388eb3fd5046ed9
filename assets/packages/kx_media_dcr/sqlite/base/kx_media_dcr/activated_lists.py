"""The activated audiences: the user lists cut from the scored users, and the one handed out.

An activated audience is an audience type's first users in the scored order, as many as its
reach selects of the publisher population (`list_size`); entries that select as many users of
a type are one list, written once. A list of fewer than AUDIENCE_MINIMUM users is refused, and
so is an entry the room does not offer (`offer.offered`), each before any list is written. The
publisher is handed only a list that the advertiser published and the activation wrote
(`published_users_file`). The advertiser's files are read strictly: a malformed one is refused
with a safe error.
"""
import json
import os
from typing import List, Tuple

from . import offer, strict_input
from .error import MediaDcrError
from .logger import logger
from .noisy_counts import AUDIENCE_MINIMUM, fail_closed
from .user_files import REQUEST_DIGEST, read_users, scored_entries, write_json, write_users

ACTIVATED_AUDIENCE_USERS_FILE = "activated_audience_users.json"
TOO_FEW_USERS = "The lookalike audience at the requested reach holds too few users to be handed out"


def list_size(entry: dict, reach: float) -> int:
    """The number of users of the activated audience at the reach: that share of the publisher
    population (`offer.reach_size`, the offer's size), never more than the scored users. Both
    are published, so this size tells nothing new."""
    available = entry["num_users"]
    count = offer.reach_size(entry, reach)
    if count > available:
        logger.warning(f"Trying to select {count} users while only {available} exist, will select all {available} users.")
    return min(count, available)


def create_activated_audiences(output_dir: str, scored_users_dir: str, activated_audiences_path: str) -> None:
    """Writes one user list per distinct list of the configuration and
    "activated_audience_users.json". A list is the audience type's first users in the scored
    order, as many as the reach selects (`list_size`): every entry that selects that many users
    of the type is the same list, whatever its reach's digits, and is handed out from one file.
    The file lists each distinct (audience type, reach) entry, a repeated one once, with its
    list's file and size. A list of fewer than AUDIENCE_MINIMUM users is refused: every
    requested list is checked before anything is written, so a refused configuration leaves
    nothing in the output. The file is read strictly (`activation_request`), and more than
    MAX_ACTIVATED_LISTS distinct lists are refused, before any list is written."""
    entries = activation_request(activated_audiences_path)
    scored = {entry["audience_type"]: entry for entry in scored_entries(scored_users_dir)}
    seen = set()
    planned = []
    for ix, request in enumerate(entries):
        # Only what the room offers: a lookalike audience of a type with a model, at a reach
        # the audience sizes list; anything else is refused before a list is written.
        audience, reach, entry = offer.offered(request, scored)
        if (audience, reach) in seen:
            continue
        seen.add((audience, reach))
        count = list_size(entry, reach)
        if count < AUDIENCE_MINIMUM:
            raise MediaDcrError.from_safe(TOO_FEW_USERS)
        planned.append((ix, audience, reach, entry, count))
    strict_input.check_limit(len({(audience, count) for _, audience, _, _, count in planned}),
                             strict_input.MAX_ACTIVATED_LISTS, "distinct user lists", ACTIVATION_REQUEST)
    activated, lists = [], {}
    with fail_closed([]) as written:
        for ix, audience, reach, entry, count in planned:
            if (audience, count) not in lists:
                lists[(audience, count)] = _write_list(output_dir, scored_users_dir, entry, count, f"users_{ix}.csv",
                                                       written)
            file_name, size = lists[(audience, count)]
            activated.append({"audience_type": audience, "reach": reach, "num_users": size, "users_file": file_name})
            if entry.get(REQUEST_DIGEST):
                activated[-1][REQUEST_DIGEST] = entry[REQUEST_DIGEST]
        written.append(os.path.join(output_dir, ACTIVATED_AUDIENCE_USERS_FILE))
        write_json(written[-1], {"activated_audiences": activated}, indent=2)


ACTIVATION_REQUEST = "The activated audiences file"


def activation_request(path: str) -> list:
    """The entries of the advertiser's activated-audiences file: a JSON object (at most
    `strict_input.MAX_REQUEST_BYTES`, UTF-8, nested at most `strict_input.MAX_REQUEST_DEPTH`
    deep) whose "activated_audiences" is a list of at most MAX_ACTIVATION_ENTRIES entries; each
    entry is judged by the offer. Anything else is refused with a safe error before any work (a
    list, null, a missing key or deep nesting crashed with a raw traceback)."""
    document = strict_input.object_of(strict_input.read_request(path, ACTIVATION_REQUEST), ACTIVATION_REQUEST)
    entries = strict_input.list_field(document, "activated_audiences", ACTIVATION_REQUEST)
    strict_input.check_limit(len(entries), strict_input.MAX_ACTIVATION_ENTRIES, "activated audiences",
                             ACTIVATION_REQUEST)
    return entries


REQUESTED_AUDIENCE = "The requested audience"
NOT_PUBLISHED = "The requested (audience, reach) is not in the list of published audiences"


def published_users_file(activated_audiences_path: str, requested_audience_path: str, created_dir: str) -> str:
    """The file of the user list the publisher asks for ("audienceType" and "reach" of the
    requested audience): one the advertiser published (an entry of its activated-audiences file
    marked "is_published") and the list creation wrote. Both files are read strictly: a
    malformed one is refused with a safe error, never a raw traceback."""
    entries = activation_request(activated_audiences_path)
    strict_input.require(all(isinstance(entry, dict) for entry in entries), ACTIVATION_REQUEST,
                         "hold in 'activated_audiences' only objects")
    request = strict_input.object_of(strict_input.read_request(requested_audience_path, REQUESTED_AUDIENCE),
                                     REQUESTED_AUDIENCE)
    requested = (strict_input.text_field(request, "audienceType", REQUESTED_AUDIENCE),
                 strict_input.number_field(request, "reach", REQUESTED_AUDIENCE))
    if not any(entry.get("is_published") and _named(entry) == requested for entry in entries):
        raise MediaDcrError.from_safe(NOT_PUBLISHED)
    with open(os.path.join(created_dir, ACTIVATED_AUDIENCE_USERS_FILE)) as f:
        created = json.load(f)["activated_audiences"]
    files = {(entry["audience_type"], entry["reach"]): entry["users_file"] for entry in created}
    if requested not in files:
        raise MediaDcrError.from_safe(NOT_PUBLISHED)
    users_path = os.path.join(created_dir, files[requested])
    if not os.path.exists(users_path):
        raise MediaDcrError.from_safe(f"No file '{users_path}' containing the requested audience users")
    return users_path


def _named(entry: dict):
    """An activated entry's (audience type, reach), or None where either is not of its kind."""
    audience, reach = entry.get("audience_type"), entry.get("reach")
    if not isinstance(audience, str) or isinstance(reach, bool) or not isinstance(reach, (int, float)):
        return None
    return audience, reach


def _write_list(output_dir: str, scored_users_dir: str, entry: dict, count: int, file_name: str,
                written: List[str]) -> Tuple[str, int]:
    """Writes the list of the first `count` scored users of the entry's type as `file_name`;
    returns the file's name and the list's size."""
    logger.debug("Selecting %d users for an activated audience", count)
    users = read_users(os.path.join(scored_users_dir, entry["path"]), count)
    # The scored users hold every user up to the size, unless they were altered.
    if len(users) < AUDIENCE_MINIMUM:
        raise MediaDcrError.from_safe(TOO_FEW_USERS)
    written.append(os.path.join(output_dir, file_name))
    write_users(written[-1], users)
    return file_name, len(users)

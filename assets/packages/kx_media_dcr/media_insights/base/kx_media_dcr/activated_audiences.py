"""The requester's activated-audiences file, read the same way by the SQLite and the Spark
rooms, and the removal of what a refused hand-out wrote."""
import os
from typing import Any, Dict, List, Optional

from .error import MediaDcrError
from .limits import MAX_ACTIVATION_ENTRIES, check_limit
from .request_reader import number_field, read_request, require, text_field


REQUEST = "The activated audiences file"


def read_activated_audiences(path: Optional[str]) -> Dict[str, Any]:
    """The uploaded activated-audiences file, read strictly: an object whose
    "activated_audiences" is a list of at most MAX_ACTIVATION_ENTRIES objects, each naming its
    "audience_type" and "activation_type" as texts, with a number as "reach" and true or false
    as "is_published" and "exclude_seed_audience" where given. A missing or empty file has no
    entries; anything else is refused with a safe error before any work."""
    empty = {"advertiser_manifest_hash": None, "activated_audiences": []}
    document = read_request(path, REQUEST, empty)
    if document is empty:
        return empty
    entries = document.get("activated_audiences", []) if isinstance(document, dict) else None
    if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
        raise MediaDcrError.from_safe("The activated audiences file must hold a list of audience objects")
    check_limit(len(entries), MAX_ACTIVATION_ENTRIES, "activated audiences", REQUEST)
    for entry in entries:
        text_field(entry, "audience_type", "Every activated audience")
        text_field(entry, "activation_type", "Every activated audience")
        number_field(entry, "reach", "Every activated audience", optional=True)
        for flag in ("is_published", "exclude_seed_audience"):
            require(entry.get(flag) is None or isinstance(entry[flag], bool), "Every activated audience",
                    f"give '{flag}' as true or false")
    manifest = document.get("advertiser_manifest_hash")
    require(manifest is None or isinstance(manifest, str), REQUEST, "give 'advertiser_manifest_hash' as a text")
    return {**document, "advertiser_manifest_hash": manifest, "activated_audiences": entries}


def requested_reach(entry: Dict[str, Any]) -> float:
    """The reach of an activated lookalike audience: a number from 0 to 100."""
    reach = entry.get("reach")
    if isinstance(reach, bool) or not isinstance(reach, (int, float)) or not 0 <= reach <= 100:
        raise MediaDcrError.from_safe("The reach of a lookalike audience must be a number between 0 and 100")
    return reach


def remove_written(paths: List[str]) -> None:
    """Removes the files a failed computation wrote, so that it leaves no users behind."""
    for path in paths:
        if os.path.exists(path):
            os.remove(path)

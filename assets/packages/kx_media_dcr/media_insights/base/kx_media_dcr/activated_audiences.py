"""The requester's activated-audiences file, read the same way by the SQLite and the Spark
rooms, and the removal of what a refused hand-out wrote."""
import json
import os
from typing import Any, Dict, List, Optional

from .error import MediaDcrError


def read_activated_audiences(path: Optional[str]) -> Dict[str, Any]:
    """The uploaded activated-audiences file; a missing or empty one has no entries."""
    if path is None or not os.path.exists(path) or os.path.getsize(path) == 0:
        return {"advertiser_manifest_hash": None, "activated_audiences": []}
    with open(path) as activated_file:
        try:
            document = json.load(activated_file)
        except ValueError:
            raise MediaDcrError.from_safe("The activated audiences file is not valid JSON") from None
    entries = document.get("activated_audiences", []) if isinstance(document, dict) else None
    if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
        raise MediaDcrError.from_safe("The activated audiences file must hold a list of audience objects")
    return document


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

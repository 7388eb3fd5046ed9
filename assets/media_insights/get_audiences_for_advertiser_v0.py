"""The advertiser's view of the activated audiences.

Every retargeting audience that can be activated is listed, unpublished by default,
next to what the advertiser uploaded. Input and output format:
{"advertiser_manifest_hash": "...",
 "activated_audiences": [{"audience_type": "shoes", "activation_type": "retarget", "is_published": true},
                         {"audience_type": "hats", "activation_type": "lookalike", "reach": 10, "is_published": false}]}

An uploaded entry must name an audience the offer lists (its type, kind and, for a lookalike
audience, reach). The offer lists only the kinds the room enables, so an entry of a kind the
room switched off is refused too, and the view writes nothing: the advertiser's lists are
handed out from it.
"""
import errno
import json
import math
import os
import re

from korvantix_util.error import SafeError, catch_safe_error

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
AVAILABLE_AUDIENCES_PATH = ROOT + "/input/compute_available_audiences/available_audiences.json"
ACTIVATED_AUDIENCES_PATH = ROOT + "/input/activated_audiences.json"
OUTPUT_PATH = ROOT + "/output/activated_audiences.json"
#@splice regular_files.py
#@splice request_shape.py
#@splice request_text_reader.py


#@splice safe_text.py


#@splice activation_entries_reader.py


def default_entry(audience_type):
    return {"audience_type": audience_type, "activation_type": "retarget", "is_published": False}


def _reach(value):
    """The reach of an entry as a number, or None where it is not a finite number. A whole number
    stays exact, as the reader gives it (it refuses one that no float holds), so that a reach is
    compared with the offer as it was written."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return value if isinstance(value, int) or math.isfinite(value) else None


def _key(entry):
    kind = entry.get("activation_type")
    return kind, entry.get("audience_type"), _reach(entry.get("reach")) if kind == "lookalike" else None


def check_offered(entries, available):
    offered = {_key(entry) for entry in available}
    for entry in entries:
        if not isinstance(entry, dict):
            raise SafeError("Every activated audience must be a JSON object")
        kind, audience_type, _ = key = _key(entry)
        if key not in offered:
            # Three names of a hundred characters, each escaped up to tenfold: the line is cut.
            raise SafeError(one_line(f"The activated audience of type '{shown(audience_type)}' and kind '{shown(kind)}'"
                                     + (f" at reach '{shown(entry.get('reach'))}'" if kind == "lookalike" else "")
                                     + " is not on offer in this data room"))


#@splice run_locks.py
#@splice io_causes.py
#@splice view_output.py


def main():
    with open(AVAILABLE_AUDIENCES_PATH) as available_file:
        available = json.load(available_file)["available_audiences"]
    retarget_types = {entry["audience_type"] for entry in available if entry["activation_type"] == "retarget"}
    manifest_hash, entries = read_activated(ACTIVATED_AUDIENCES_PATH)
    check_offered(entries, available)
    for entry in entries:
        if entry.get("activation_type") == "retarget":
            # An uploaded entry replaces the default of its type; a type that is not
            # available (or named twice) has no default to replace.
            retarget_types.discard(entry.get("audience_type"))
    entries += [default_entry(audience_type) for audience_type in sorted(retarget_types)]
    write_output(OUTPUT_PATH, {"advertiser_manifest_hash": manifest_hash, "activated_audiences": entries})


if __name__ == "__main__":
    with catch_safe_error():
        main()

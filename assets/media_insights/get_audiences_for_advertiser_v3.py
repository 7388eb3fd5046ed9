"""The advertiser's view of the activated audiences.

Every retargeting and exclusion-targeting audience that can be activated is listed,
unpublished by default, next to what the advertiser uploaded. Input and output format:
{"advertiser_manifest_hash": "...",
 "activated_audiences": [{"audience_type": "shoes", "activation_type": "retarget", "is_published": true},
                         {"audience_type": "shoes", "activation_type": "exclusion_targeting", "is_published": false},
                         {"audience_type": "hats", "activation_type": "lookalike", "reach": 10,
                          "exclude_seed_audience": true, "is_published": false}]}

An uploaded entry must name an audience the offer lists: a retargeting or exclusion-targeting
audience of an offered type, or a lookalike audience of an offered type at an offered reach.
The offer lists only the kinds the room enables, so an entry of a kind the room switched off
is refused too, and the view writes nothing: the advertiser's lists are handed out from it.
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
DEFAULT_KINDS = ("retarget", "exclusion_targeting")
LOOKALIKE = "lookalike"


def _reach(value):
    """The reach of an entry as a number, or None where it is not a finite number. A whole number
    stays exact, as the reader gives it (it refuses one that no float holds), so that a reach is
    compared with the offer as it was written."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return value if isinstance(value, int) or math.isfinite(value) else None


def offered_keys(available):
    """(kind, audience type, reach) of every audience on offer; the reach only for lookalikes."""
    keys = {(kind, entry["audience_type"], None) for kind in DEFAULT_KINDS for entry in available.get(kind, [])}
    keys |= {(LOOKALIKE, entry["audience_type"], _reach(filtered.get("reach")))
             for entry in available.get(LOOKALIKE, []) for filtered in entry.get("filtered_audiences", [])}
    return keys


def check_offered(entries, offered):
    for entry in entries:
        if not isinstance(entry, dict):
            raise SafeError("Every activated audience must be a JSON object")
        kind = entry.get("activation_type")
        reach = _reach(entry.get("reach")) if kind == LOOKALIKE else None
        if (kind, entry.get("audience_type"), reach) not in offered:
            # Three names of a hundred characters, each escaped up to tenfold: the line is cut.
            raise SafeError(one_line(f"The activated audience of type '{shown(entry.get('audience_type'))}' "
                                     f"and kind '{shown(kind)}'"
                                     + (f" at reach '{shown(entry.get('reach'))}'" if kind == LOOKALIKE else "")
                                     + " is not on offer in this data room"))


#@splice run_locks.py
#@splice io_causes.py
#@splice view_output.py


def main():
    with open(AVAILABLE_AUDIENCES_PATH) as available_file:
        available = json.load(available_file)["available_audiences"]
    remaining = {kind: {entry["audience_type"] for entry in available.get(kind, [])} for kind in DEFAULT_KINDS}
    manifest_hash, entries = read_activated(ACTIVATED_AUDIENCES_PATH)
    check_offered(entries, offered_keys(available))
    for entry in entries:
        kind = entry.get("activation_type")
        if kind in remaining:
            # An uploaded entry replaces the default of its type; a type that is not
            # available (or named twice) has no default to replace.
            remaining[kind].discard(entry.get("audience_type"))
    for kind in DEFAULT_KINDS:
        entries += [
            {"audience_type": audience_type, "activation_type": kind, "is_published": False}
            for audience_type in sorted(remaining[kind])
        ]
    write_output(OUTPUT_PATH, {"advertiser_manifest_hash": manifest_hash, "activated_audiences": entries})


if __name__ == "__main__":
    with catch_safe_error():
        main()

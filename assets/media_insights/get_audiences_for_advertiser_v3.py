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
import json
import math
import os

from korvantix_util.error import SafeError, catch_safe_error

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
AVAILABLE_AUDIENCES_PATH = ROOT + "/input/compute_available_audiences/available_audiences.json"
ACTIVATED_AUDIENCES_PATH = ROOT + "/input/activated_audiences.json"
OUTPUT_PATH = ROOT + "/output/activated_audiences.json"
DEFAULT_KINDS = ("retarget", "exclusion_targeting")
LOOKALIKE = "lookalike"

# The advertiser's upload is read as the package's reader reads it: this node holds no package.
REQUEST = "The activated audiences file"
MAX_BYTES, MAX_DEPTH = 16 * 1024 * 1024, 32


def nesting(value) -> int:
    """The nesting of arrays and objects in a parsed document, found without recursion."""
    deepest, pending = 0, [(value, 1)]
    while pending:
        value, depth = pending.pop()
        if isinstance(value, (dict, list)):
            deepest = max(deepest, depth)
            pending.extend((child, depth + 1) for child in (value.values() if isinstance(value, dict) else value))
    return deepest


def read_activated(path):
    """The uploaded activated-audiences file: UTF-8 JSON of at most MAX_BYTES and MAX_DEPTH levels,
    an object whose "activated_audiences" is a list of objects giving their type and kind as
    texts; a safe error otherwise, and None where the file is missing or empty."""
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        return None
    if os.path.getsize(path) > MAX_BYTES:
        raise SafeError(f"{REQUEST} is larger than {MAX_BYTES} bytes")
    with open(path, "rb") as source:
        data = source.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise SafeError(f"{REQUEST} is not UTF-8 text") from None
    try:
        document = json.loads(text)
    except (ValueError, RecursionError):
        raise SafeError(f"{REQUEST} is not valid JSON of at most {MAX_DEPTH} levels") from None
    if nesting(document) > MAX_DEPTH:
        raise SafeError(f"{REQUEST} is nested deeper than {MAX_DEPTH} levels")
    entries = document.get("activated_audiences", []) if isinstance(document, dict) else None
    if not isinstance(entries, list) or not all(isinstance(entry, dict) for entry in entries):
        raise SafeError(f"{REQUEST} must hold a list of audience objects")
    if not all(isinstance(entry.get(key), str) for entry in entries for key in ("audience_type", "activation_type")):
        raise SafeError("Every activated audience must give 'audience_type' and 'activation_type' as texts")
    return document


def _reach(value):
    """The reach of an entry as a number, or None where it is not a finite number."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        return None
    return float(value)


def offered_keys(available):
    """(kind, audience type, reach) of every audience on offer; the reach only for lookalikes."""
    keys = {(kind, entry["audience_type"], None) for kind in DEFAULT_KINDS for entry in available.get(kind, [])}
    keys |= {(LOOKALIKE, entry["audience_type"], _reach(filtered.get("reach")))
             for entry in available.get(LOOKALIKE, []) for filtered in entry.get("filtered_audiences", [])}
    return keys


def check_offered(entries, offered):
    for entry in entries:
        kind = entry.get("activation_type")
        reach = _reach(entry.get("reach")) if kind == LOOKALIKE else None
        if (kind, entry.get("audience_type"), reach) not in offered:
            raise SafeError(f"The activated audience of type '{entry.get('audience_type')}' and kind '{kind}'"
                            + (f" at reach '{entry.get('reach')}'" if kind == LOOKALIKE else "")
                            + " is not on offer in this data room")


def main():
    with open(AVAILABLE_AUDIENCES_PATH) as available_file:
        available = json.load(available_file)["available_audiences"]
    remaining = {kind: {entry["audience_type"] for entry in available.get(kind, [])} for kind in DEFAULT_KINDS}
    manifest_hash = None
    entries = []
    activated = read_activated(ACTIVATED_AUDIENCES_PATH)
    if activated is not None:
        manifest_hash = activated.get("advertiser_manifest_hash")
        entries = list(activated.get("activated_audiences", []))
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
    with open(OUTPUT_PATH, "w") as output_file:
        json.dump({"advertiser_manifest_hash": manifest_hash, "activated_audiences": entries}, output_file)


if __name__ == "__main__":
    with catch_safe_error():
        main()

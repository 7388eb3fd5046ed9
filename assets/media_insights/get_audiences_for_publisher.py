"""The publisher's view of the activated audiences: only the published ones.

Writes /output/activated_audiences.json:
{"advertiser_manifest_hash": ..., "activated_audiences": [{"audience_type": ..., "activation_type": ...,
 "reach": ... (lookalike only), "is_published": true}]}
"""
import json
import os

from korvantix_util.error import SafeError, catch_safe_error

ROOT = os.environ.get("PVL_SANDBOX_ROOT", "")
ACTIVATED_AUDIENCES_PATH = ROOT + "/input/activated_audiences.json"
OUTPUT_PATH = ROOT + "/output/activated_audiences.json"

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


def main():
    manifest_hash = None
    published = []
    activated = read_activated(ACTIVATED_AUDIENCES_PATH)
    if activated is not None:
        manifest_hash = activated.get("advertiser_manifest_hash")
        published = [entry for entry in activated.get("activated_audiences", []) if entry.get("is_published", False) is True]
    with open(OUTPUT_PATH, "w") as output_file:
        json.dump({"advertiser_manifest_hash": manifest_hash, "activated_audiences": published}, output_file)


if __name__ == "__main__":
    with catch_safe_error():
        main()

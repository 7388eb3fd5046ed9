# The advertiser's file is read as the package's create node reads it (these views run without
# the package): its text by `read_request_file` (the request text reader, spliced before this), then its
# shape, and a file that fails is refused with a safe error before any output is opened.
ENTRY = "Every activated audience"
MAX_ENTRIES = 1000


def read_activated(path, list_required=False):
    """(manifest hash, entries) of the activated-audiences file; an absent or empty file has
    none. An object whose "activated_audiences" (missing: none, unless `list_required`) lists
    at most MAX_ENTRIES objects, each naming its "audience_type" as a text and its "reach" as a
    whole number."""
    document = read_request_file(path)
    if document is None:
        return None, []
    if not isinstance(document, dict):
        raise SafeError(f"{REQUEST} must be a JSON object")
    entries = document.get("activated_audiences", None if list_required else [])
    if not isinstance(entries, list):
        raise SafeError(f"{REQUEST} must hold 'activated_audiences' as a list")
    if len(entries) > MAX_ENTRIES:
        raise SafeError(f"{REQUEST} holds {len(entries)} activated audiences; at most {MAX_ENTRIES} are allowed")
    if not all(isinstance(entry, dict) for entry in entries):
        raise SafeError(f"{REQUEST} must hold in 'activated_audiences' only objects")
    for entry in entries:
        if not isinstance(entry.get("audience_type"), str):
            raise SafeError(f"{ENTRY} must give 'audience_type' as a text")
        reach = entry.get("reach")
        # A whole number of any size is compared as it is, never turned into a float; one that is
        # whole only once read as a float (9.9999999999999999, 1e-400) is no whole number.
        if not written_whole(reach):
            raise SafeError(f"{ENTRY} must give 'reach' as a whole number")
        if not 0 <= reach <= 100:
            raise SafeError(f"{ENTRY} must give 'reach' within [0, 100]")
    manifest = document.get("advertiser_manifest_hash")
    if manifest is not None and not isinstance(manifest, str):
        raise SafeError(f"{REQUEST} must give 'advertiser_manifest_hash' as a text")
    # A number out of range is read as an infinity, which no JSON output may hold (under any key).
    try:
        json.dumps(document, allow_nan=False)
    except ValueError:
        raise SafeError(f"{REQUEST} holds a number out of range") from None
    return manifest, entries

# The uploaded file is read as the package reads it: its text by `read_request_file`, then its
# shape, and a file that fails is refused with the package's safe messages before anything
# is written.
MAX_ENTRIES = 1000


def read_activated(path):
    """The uploaded activated audiences: an object whose "activated_audiences" (missing: none)
    lists objects naming their "audience_type" and "activation_type" as texts; none where no
    file is published (`read_request_file`)."""
    document = read_request_file(path)
    if document is None:
        return None, []
    entries = document.get("activated_audiences", []) if isinstance(document, dict) else None
    if not isinstance(entries, list) or not all(isinstance(entry, dict) for entry in entries):
        raise SafeError(f"{REQUEST} must hold a list of audience objects")
    if len(entries) > MAX_ENTRIES:
        raise SafeError(f"{REQUEST} holds {len(entries)} activated audiences; at most {MAX_ENTRIES} are allowed")
    for key in ("audience_type", "activation_type"):
        if not all(isinstance(entry.get(key), str) for entry in entries):
            raise SafeError(f"Every activated audience must give '{key}' as a text")
    manifest = document.get("advertiser_manifest_hash")
    if manifest is not None and not isinstance(manifest, str):
        raise SafeError(f"{REQUEST} must give 'advertiser_manifest_hash' as a text")
    return manifest, entries

def published_upload(path, where):
    """Whether the participant's optional upload at `path` (`where` names it in errors) is
    published: a regular file of at least one byte (`published_file`, of regular_files.py
    spliced before this). Nothing there, or an empty file, is an upload not published; anything
    but a regular file (a link, a folder, a named pipe, a device, a socket) is refused with a safe
    error before it is read."""
    try:
        return published_file(path, where)
    except IrregularFile as fault:
        raise SafeError(str(fault)) from None

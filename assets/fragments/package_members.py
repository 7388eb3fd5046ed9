def _package_members(archive):
    """The archive's members; links, devices, absolute paths and ".." are refused."""
    members = archive.getmembers()
    for member in members:
        parts = member.name.replace("\\", "/").split("/")
        if member.name.startswith("/") or ".." in parts or not (member.isfile() or member.isdir()):
            raise SafeError("Refusing an unsafe member of the package archive")
    return members

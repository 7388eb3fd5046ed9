def unpack_package():
    """Unpacks the package archive, refusing absolute paths, '..' and links; each entry is placed
    whole (`_unpack_whole`), so runs beside this one never meet it."""
    with tarfile.open(ROOT + "/input/kx_media_dcr.tar.gz") as archive:
        members = archive.getmembers()
        for member in members:
            path = pathlib.PurePosixPath(member.name)
            if path.is_absolute() or ".." in path.parts or not (member.isfile() or member.isdir()):
                sys.exit("The package archive holds a member that cannot be unpacked safely")
        safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
        _unpack_whole(archive, PACKAGE_DIR, members, **safe)
    sys.path.append(str(PACKAGE_DIR))

def unpack(archive: str, target: Path) -> None:
    """Extracts the archive into `target`, refusing members that would land outside it; each
    entry is placed whole (`_unpack_whole`), so runs beside this one never meet it."""
    target.mkdir(parents=True, exist_ok=True)
    root = target.resolve()
    with tarfile.open(archive) as tar:
        for member in tar.getmembers():
            destination = (root / member.name).resolve()
            if root not in destination.parents and destination != root:
                raise SafeError("Refusing to extract an archive member outside the package directory")
            if not (member.isfile() or member.isdir()):
                raise SafeError("Refusing to extract an archive member that is not a file or directory")
        _unpack_whole(tar, target, None)
    sys.path.append(str(target))

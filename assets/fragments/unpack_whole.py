def _same_tree(first, second):
    """Whether the folders (or files) `first` and `second` hold the same names, kinds and bytes."""
    if os.path.isdir(first) != os.path.isdir(second) or os.path.islink(first) or os.path.islink(second):
        return False
    if not os.path.isdir(first):
        with open(first, "rb") as one, open(second, "rb") as other:
            while True:
                piece = one.read(1 << 16)
                if piece != other.read(1 << 16):
                    return False
                if not piece:
                    return True
    names = sorted(os.listdir(first))
    return names == sorted(os.listdir(second)) and all(
        _same_tree(os.path.join(first, name), os.path.join(second, name)) for name in names)


def _unpack_whole(archive, folder, members, **options):
    """Extracts `members` of the open tar `archive` into `folder`, each of its entries whole or not
    at all: into a folder of this run's own first (its process id and a random token), whose
    entries are then renamed into place. An entry another run put there first with the same
    content is taken as it is; one that differs is replaced, by a rename too. So two runs that
    unpack into one root at once never meet, and a run killed part-way leaves no half package
    under the package's name."""
    import secrets
    import shutil

    os.makedirs(folder, exist_ok=True)
    unpacked = os.path.join(folder, f".unpack-{os.getpid()}-{secrets.token_hex(8)}")
    os.mkdir(unpacked)
    try:
        archive.extractall(unpacked, members=members, **options)
        for name in sorted(os.listdir(unpacked)):
            entry, target = os.path.join(unpacked, name), os.path.join(folder, name)
            while True:
                try:
                    os.rename(entry, target)
                    break
                except OSError as error:
                    if error.errno not in (errno.EEXIST, errno.ENOTEMPTY, errno.ENOTDIR, errno.EISDIR):
                        raise
                try:
                    if _same_tree(entry, target):
                        break
                except FileNotFoundError:  # another run replaces it meanwhile
                    continue
                replaced = f"{unpacked}.replaced"
                try:
                    os.rename(target, replaced)
                except FileNotFoundError:
                    continue
                if os.path.isdir(replaced):
                    shutil.rmtree(replaced)
                else:
                    os.remove(replaced)
    finally:
        shutil.rmtree(unpacked, ignore_errors=True)

"""Package archives made from texts, for the tests that run room scripts against a
recording stand-in of a package."""
import io
import tarfile


def package_tarball(files, extra=()):
    """The bytes of a gzip tar archive of UTF-8 texts: each name and text of the mapping
    `files`, then each (name, text) pair of `extra`, which may name a path that a safe
    extractor refuses."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, text in list(files.items()) + list(extra):
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()

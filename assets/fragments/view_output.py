# What failed, in the safe error of an output that could not be written.
_IO_FAILURES = {errno.ENOSPC: "no space left on the device", errno.EDQUOT: "the disk quota was exceeded",
                errno.EFBIG: "a file size limit was reached"}


def write_output(path, value):
    """Writes `value` as JSON under a temporary name, renamed into place once complete; a write
    that fails leaves nothing and is refused with a safe error that says what failed."""
    temporary = os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.partial-{os.getpid()}")
    try:
        with open(temporary, "w") as output:
            json.dump(value, output)
        os.replace(temporary, path)
    except OSError as error:
        if os.path.exists(temporary):
            os.remove(temporary)
        what = _IO_FAILURES.get(error.errno, "a read or write of the disk failed")
        raise SafeError(f"The computation failed: {what}") from None

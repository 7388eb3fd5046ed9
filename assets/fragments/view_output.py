# What failed, in the safe error of an output that could not be written.
_IO_FAILURES = {errno.ENOSPC: "no space left on the device", errno.EDQUOT: "the disk quota was exceeded",
                errno.EFBIG: "a file size limit was reached"}


def _running(pid):
    """Whether a process of that id runs (one of another user's included)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (OSError, OverflowError):
        pass
    return True


def write_output(path, value):
    """Writes `value` as JSON under a temporary name, renamed into place once complete; a write
    that fails leaves nothing and is refused with a safe error that says what failed. The
    temporaries that runs killed part-way left beside it (those of a process that no longer
    runs) are removed first, so a rerun leaves nothing but the output."""
    folder, name = os.path.split(path)
    prefix = f".{name}.partial-"
    temporary = os.path.join(folder, f"{prefix}{os.getpid()}")
    try:
        for entry in os.listdir(folder):
            pid = entry[len(prefix):]
            if entry.startswith(prefix) and pid.isdigit() and not _running(int(pid)):
                os.remove(os.path.join(folder, entry))
        with open(temporary, "w") as output:
            json.dump(value, output)
        os.replace(temporary, path)
    except OSError as error:
        if os.path.exists(temporary):
            os.remove(temporary)
        what = _IO_FAILURES.get(error.errno, "a read or write of the disk failed")
        raise SafeError(f"The computation failed: {what}") from None

# What failed, in the safe error of an output that could not be written, comes from the one
# table of causes the nodes read too (`IO_CAUSES`, io_causes.py spliced before this).


def _removed(path):
    """Removes the file `path`; one already gone is no failure."""
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def write_output(path, value):
    """Writes `value` as JSON under a temporary name of this run's own (`locked_temporary`),
    renamed into place once complete; a write that fails leaves nothing and is refused with a
    safe error that says what failed. The temporaries that runs killed part-way left beside it
    (those whose lock no run holds, `remove_dead_runs`) are removed first, so a rerun leaves
    nothing but the output, and a run beside it keeps its own."""
    folder, name = os.path.split(path)
    prefix = f".{name}.partial-"
    temporary, lock = None, None
    try:
        remove_dead_runs(folder, prefix, _removed)
        temporary, lock = locked_temporary(folder, prefix)
        with open(temporary, "w") as output:
            json.dump(value, output)
        os.replace(temporary, path)
    except OSError as error:
        if temporary is not None and os.path.lexists(temporary):
            os.remove(temporary)
        what = IO_CAUSES.get(error.errno, "a read or write of the disk failed")
        raise SafeError(f"The computation failed: {what}") from None
    finally:
        if lock is not None:
            lock.release()

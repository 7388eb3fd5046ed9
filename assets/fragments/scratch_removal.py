def remove_scratch(path):
    """Removes the node's scratch file under its final name where a run left one. A run of the
    node beside this one may remove it first, between any look and the removal: that leaves the
    same, so a file already gone is no failure (two runs must not end in a traceback)."""
    try:
        os.remove(path)
    except FileNotFoundError:
        pass

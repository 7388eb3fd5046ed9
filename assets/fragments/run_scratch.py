# A folder of the run's own inside a folder that the runs in one container root share (the
# scratch folder, the temporary folder), by the rule the package's nodes keep: a hidden name of
# the run's own, locked by the run while it lives (`locked_temporary`, spliced before this, as
# is the rule that publishes a run's outputs, `publish_set`), so that no run writes, overwrites
# or removes another's working files; what runs now over left there is removed first
# (`remove_dead_runs`), and the run's own folder goes, with all it holds, when its block ends,
# done or failed. A run killed inside it leaves it to the next run's cleanup.
import contextlib  # noqa: E402

# How a run's own scratch folder is named, as the package's nodes name theirs.
RUN_SCRATCH_PREFIX = ".scratch.partial-"


@contextlib.contextmanager
def run_scratch(folder, prefix=RUN_SCRATCH_PREFIX):
    """Yields this run's own folder inside `folder` (made where it is missing), its name begun
    by `prefix`."""
    _os.makedirs(folder, exist_ok=True)
    remove_dead_runs(folder, prefix, remove_left)
    path, lock = locked_temporary(folder, prefix)
    try:
        _os.mkdir(path)
        yield path
    finally:
        remove_left(path)
        lock.release()


# How the staging folder of a run's outputs is named inside their folder, as the package's nodes
# name theirs.
OUTPUT_STAGING_PREFIX = ".output.partial-"


@contextlib.contextmanager
def staged_files(paths):
    """Yields, for each output path of `paths`, the name the run writes it under: in a staging
    folder of the run's own inside its folder (`run_scratch`), so that runs in one root given one
    output never write into each other's files. When the block succeeds, the outputs are
    published as one set (`publish_set`): the earlier run's files under every name of `paths`
    go, and those the run wrote are renamed in, its report first. When it fails, for any reason,
    the earlier run's files under those names go too and nothing of the run is published: a
    failed run leaves no output of its own and none that a reader could take for its outcome."""
    with contextlib.ExitStack() as staging:
        folders, staged = {}, []
        for path in paths:
            parent = _os.path.dirname(_os.path.abspath(path))
            if parent not in folders:
                folders[parent] = staging.enter_context(run_scratch(parent, OUTPUT_STAGING_PREFIX))
            staged.append(_os.path.join(folders[parent], _os.path.basename(path)))
        aside = [_os.path.join(folders[_os.path.dirname(_os.path.abspath(path))], f".earlier-{index}")
                 for index, path in enumerate(paths)]
        try:
            yield staged
        except BaseException:
            publish_set(zip([None] * len(paths), paths, aside))
            raise
        publish_set(zip(staged, paths, aside))

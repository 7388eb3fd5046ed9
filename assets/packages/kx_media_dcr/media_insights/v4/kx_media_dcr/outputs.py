"""A node's outputs are written under a temporary name in its output folder and renamed into
place once the node has finished, so that nothing of a node that fails (or is killed) stands
under a final name: a later node or a participant never reads half an output.

`staged_output` wraps a node's entry function: the function writes into a fresh folder with a
hidden temporary name inside its `output_dir` (and so does every `output_..._path` argument
that lies in the output folder); when it returns, each entry it wrote is renamed into the
output folder. When it fails, for any reason, the folder and all it holds are removed, and an
I/O error (a full disk, a file size limit) ends in a safe error that names what failed, never
a bare traceback.
"""
import errno as errno_codes
import functools
import inspect
import os
import shutil
import tempfile
from typing import Any, Callable, Dict, Sequence

from .error import MediaDcrError

STAGING_PREFIX = ".staging-"
# The entry functions the room scripts call as nodes, in the media insights and the AB packages.
MEDIA_NODES = ("ingest_audiences", "ingest_demographics", "ingest_embeddings", "ingest_matching", "ingest_segments",
               "overlap_basic", "compute_relevant_users", "compute_data_insights", "prepare_training_data",
               "score_users", "retrieve_model_quality_report", "compute_available_audiences",
               "create_activated_audiences", "get_activated_audience")
AB_NODES = ("ingest_audiences", "ingest_demographics", "ingest_embeddings", "ingest_matching", "ingest_segments",
            "overlap_basic", "overlap_statistics", "compute_relevant_users", "compute_data_insights",
            "get_data_attributes", "prepare_training_data", "score_users", "score_users_for_model_evaluation",
            "retrieve_model_quality_report", "get_lookalike_audience_statistics", "estimate_audience_size",
            "create_audience_user_list", "get_activated_audience")
WRITE_FAILED = "The computation failed on a file operation"


def io_failure(error: OSError) -> MediaDcrError:
    """The safe error of an I/O error: its kind ("No space left on device", "File too large"),
    never a path or a value."""
    code = error.errno if isinstance(error.errno, int) and error.errno in errno_codes.errorcode else None
    return MediaDcrError.from_safe(WRITE_FAILED if code is None else f"{WRITE_FAILED}: {os.strerror(code)}")


def _remove(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def publish(staging: str, output_dir: str) -> None:
    """Renames every entry of `staging` into `output_dir` (replacing an entry of the same name),
    then removes `staging`. A rename within one folder's file system is atomic, so each output
    stands under its final name whole or not at all; when a rename fails, the entries already
    renamed are removed again."""
    moved = []
    try:
        for name in sorted(os.listdir(staging)):
            target = os.path.join(output_dir, name)
            _remove(target)
            os.replace(os.path.join(staging, name), target)
            moved.append(target)
        os.rmdir(staging)
    except BaseException:
        for target in moved:
            try:
                _remove(target)
            except OSError:
                pass
        raise


def copy_dataset(source: str, target: str) -> None:
    """Copies the folder of a dataset Spark wrote, leaving out its working files (checksums and
    the empty success marker, which no reader needs). Unlike `shutil.copytree`, which gathers
    the errors of its copies into one without their codes, a failing copy fails with its own
    error, so a full disk is told as such."""
    for root, _, files in os.walk(source):
        folder = os.path.join(target, os.path.relpath(root, source))
        os.makedirs(folder, exist_ok=True)
        for name in sorted(files):
            if name != "_SUCCESS" and not (name.startswith(".") and name.endswith(".crc")):
                shutil.copyfile(os.path.join(root, name), os.path.join(folder, name))


def _inside(path: Any, folder: str) -> bool:
    if not isinstance(path, str):
        return False
    return os.path.commonpath([os.path.abspath(path), os.path.abspath(folder)]) == os.path.abspath(folder)


def staged_output(function: Callable) -> Callable:
    """`function` (a node's entry, taking `output_dir`) writing into a temporary folder of its
    output folder, renamed into place when it returns and removed when it fails."""
    signature = inspect.signature(function)

    @functools.wraps(function)
    def run(*args, **kwargs):
        bound = signature.bind(*args, **kwargs)
        output_dir = bound.arguments.get("output_dir")
        if not isinstance(output_dir, str):
            return function(*args, **kwargs)
        try:
            staging = tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=output_dir)
        except OSError as error:
            raise io_failure(error) from None
        try:
            # Passed by name, as the room scripts pass them (the timing wrapper finds
            # `output_dir` among the names).
            arguments = dict(bound.arguments)
            for name, value in bound.arguments.items():
                if name.startswith("output_") and name.endswith("_path") and _inside(value, output_dir):
                    arguments[name] = os.path.join(staging, os.path.relpath(value, output_dir))
            arguments["output_dir"] = staging
            result = function(**arguments)
            publish(staging, output_dir)
            return result
        except BaseException as error:
            shutil.rmtree(staging, ignore_errors=True)
            if isinstance(error, OSError):
                raise io_failure(error) from None
            raise

    return run


def stage_entries(namespace: Dict[str, Any], names: Sequence[str]) -> None:
    """Replaces each named node entry of a package's namespace by its staged form."""
    for name in names:
        namespace[name] = staged_output(namespace[name])

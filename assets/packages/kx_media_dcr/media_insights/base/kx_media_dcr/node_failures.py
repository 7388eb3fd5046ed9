"""How a node fails: closed, leaving nothing under an output's name. A node's outputs are staged
under temporary names and published only when it succeeds (`Outputs`, `fail_closed`,
`staged_node`); an I/O failure of the operating system or the database, and a fault of the
computation's engine (out of memory, stopped, its working folders full), are told in one safe
line that says what failed, never a traceback."""
import atexit
import errno
import functools
import inspect
import os
import secrets
import shutil
import sqlite3
import sys
import threading
import types
from contextlib import ExitStack, contextmanager
from typing import Any, Callable, Dict, Iterable, List, Optional

from .error import MediaDcrError
from .io_causes import IO_CAUSES
from .published_sets import is_report, publish_set, remove_left as _remove, replace_into as _replace
from .run_locks import RunLock, locked_temporary, remove_dead_runs


# I/O failures a computation may meet, by what its safe error says failed. The engine reports
# its own (the database's write failed) in words; the operating system by error number, in the
# one table of causes the views read too (`io_causes`).
IO_FAILED = "The computation failed: {}"
# The database engine cannot create or open a file when the disk has no inode left, the folder is
# gone or cannot be written; it does not say which.
CANNOT_OPEN = "a database file could not be created or opened"
_ENGINE_IO = (
    ("database or disk is full", "no space left on the device"),
    ("disk i/o error", "a read or write of the disk failed"),
    ("file is larger than", "a file size limit was reached"),
    ("out of memory", "out of memory"),
    ("unable to open database", CANNOT_OPEN),
)
# The same by the engine's own result code (its primary code, the low byte of an extended one).
_ENGINE_CODES = {
    13: "no space left on the device",  # SQLITE_FULL
    10: "a read or write of the disk failed",  # SQLITE_IOERR
    7: "out of memory",  # SQLITE_NOMEM
    14: CANNOT_OPEN,  # SQLITE_CANTOPEN
}


# What failed where the operating system refused a file operation for another reason.
FILE_OPERATION_FAILED = "a file operation failed"


# What failed where a computation's engine (the JVM of Spark) ran out of memory, stopped or could
# not start: read from its error's class and its Java text, which is never shown itself.
OUT_OF_MEMORY = "out of memory"
ENGINE_STOPPED = "the computation's engine stopped"
DRIVER_MEMORY_TOO_LOW = "the driver memory (spark.driver.memory) is below the engine's minimum"
_ENGINE_TEXTS = (
    ("java.lang.OutOfMemoryError", OUT_OF_MEMORY),
    ("INVALID_DRIVER_MEMORY", DRIVER_MEMORY_TOO_LOW),
    ("Please increase heap size using the --driver-memory option", DRIVER_MEMORY_TOO_LOW),
    ("No space left on device", "no space left on the device"),
    ("Disk quota exceeded", "the disk quota was exceeded"),
    ("File too large", "a file size limit was reached"),
    ("JAVA_GATEWAY_EXITED", ENGINE_STOPPED),
    ("Java gateway process exited", ENGINE_STOPPED),
    ("Answer from Java side is empty", ENGINE_STOPPED),
    ("Error while sending or receiving", ENGINE_STOPPED),
    ("Error while receiving", ENGINE_STOPPED),
    ("SparkContext was shut down", ENGINE_STOPPED),
    ("Cannot call methods on a stopped SparkContext", ENGINE_STOPPED),
    ("SparkContext has been shutdown", ENGINE_STOPPED),
)
# The engine's connection refused, reset or broken: the JVM is gone (the nodes talk to no other
# process).
_ENGINE_ERRNOS = {errno.ECONNREFUSED, errno.ECONNRESET, errno.EPIPE}
# The engine's errors that say a file or folder could not be made, without saying why: the
# folders a computation works in are tried, so that a full disk or one out of inodes is told
# as what it is, never as an unreadable upload.
_ENGINE_FILE_FAULTS = ("java.io.", "java.nio.file.", "org.apache.hadoop.fs.", "Mkdirs failed", "Failed to create",
                       "Unable to create", "ot a directory")
# The folders a computation works in (test sandboxes map them below PVL_SANDBOX_ROOT).
WORKING_FOLDERS = ("/scratch", "/tmp")


def _engine_error(error: BaseException) -> bool:
    """Whether `error` is one of the engine's own (raised through its gateway, or by Spark)."""
    module = type(error).__module__ or ""
    return module.startswith(("py4j", "pyspark"))


def _engine_text(error: BaseException) -> str:
    """The engine's text of `error` (its message and, for one raised from Java, its Java trace);
    empty where it cannot be had (the engine being gone)."""
    parts = []
    for read in (lambda: str(error), lambda: str(getattr(error, "_stackTrace", "") or ""),
                 lambda: str(getattr(error, "java_exception", "") or "")):
        try:
            parts.append(read())
        except Exception:  # the gateway is gone: what the error holds in Python is all there is
            continue
    return "\n".join(parts)


def engine_failure(error: BaseException) -> Optional[str]:
    """What failed, where `error` (or an error it was raised from or while handling) is a fault
    of the computation's engine: it ran out of memory, stopped or could not start, was given
    less driver memory than it needs, or could not write its working files (its folders are
    then tried, `working_space_failure`); None otherwise."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, OSError) and error.errno in _ENGINE_ERRNOS:
            return ENGINE_STOPPED
        if _engine_error(error):
            text = _engine_text(error)
            for phrase, what in _ENGINE_TEXTS:
                if phrase in text:
                    return what
            if type(error).__name__ == "Py4JNetworkError":
                return ENGINE_STOPPED
            if any(phrase in text for phrase in _ENGINE_FILE_FAULTS):
                failed = working_space_failure()
                if failed is not None:
                    return failed
        error = error.__cause__ or error.__context__
    return None


def working_space_failure(folders: Optional[Iterable[str]] = None) -> Optional[str]:
    """What failed where a folder the computation works in (`WORKING_FOLDERS`) can take no new
    folder or file (a full disk, no inode left, a quota); None where each can."""
    root = os.environ.get("PVL_SANDBOX_ROOT", "")
    for folder in folders if folders is not None else [root + name for name in WORKING_FOLDERS]:
        probe = os.path.join(folder, f".space-{os.getpid()}-{secrets.token_hex(8)}")
        try:
            os.mkdir(probe)
            try:
                with open(os.path.join(probe, "probe"), "wb") as written:
                    written.write(b"\0")
            finally:
                shutil.rmtree(probe, ignore_errors=True)
        except OSError as error:
            if error.errno in IO_CAUSES:
                return IO_CAUSES[error.errno]
    return None


def engine_refusal(error: BaseException, refusal: str, unsafe: Optional[str] = None) -> MediaDcrError:
    """The safe error of the engine failing to read an upload the checks admitted: the fault of
    the engine, or of a folder it works in, where that is what failed (a valid upload is never
    told it cannot be read because the disk is full); `refusal` (`unsafe` in the logs) otherwise."""
    failed = engine_failure(error) or working_space_failure()
    if failed is not None:
        return MediaDcrError.from_safe(IO_FAILED.format(failed))
    return MediaDcrError(refusal, refusal if unsafe is None else unsafe)


@contextmanager
def engine_faults():
    """Inside the block, a fault of the computation's engine (`engine_failure`: out of memory,
    stopped, unable to start, its working folders full) is refused with the safe error that
    says what failed, never a traceback of the engine's."""
    try:
        yield
    except MediaDcrError:
        raise
    except Exception as error:
        failed = engine_failure(error)
        if failed is None:
            raise
        raise MediaDcrError.from_safe(IO_FAILED.format(failed)) from None


def io_failure(error: BaseException) -> Optional[str]:
    """What failed, where `error` (or an error it was raised from or while handling) is an I/O
    failure of the operating system or of the database engine, or a fault of the computation's
    engine (`engine_failure`), or `error` itself is another refusal of the operating system
    (never its text, which may name a path); None otherwise."""
    engine = engine_failure(error)
    if engine is not None:
        return engine
    failed = FILE_OPERATION_FAILED if isinstance(error, OSError) else None
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, MemoryError):
            return "out of memory"
        if isinstance(error, OSError) and error.errno in IO_CAUSES:
            return IO_CAUSES[error.errno]
        code = getattr(error, "sqlite_errorcode", None) if isinstance(error, sqlite3.Error) else None
        if isinstance(code, int) and code & 0xFF in _ENGINE_CODES:
            return _ENGINE_CODES[code & 0xFF]
        # The engine's own errors, and the package's errors that carry an engine's text (beside
        # their safe one); a refusal the package words itself keeps its own message.
        text = str(error).lower() if isinstance(error, sqlite3.Error) or (
            isinstance(error, MediaDcrError) and str(error) != error.safe_str()) else ""
        for phrase, what in _ENGINE_IO:
            if phrase in text:
                return what
        error = error.__cause__ or error.__context__
    return failed


def temporary_prefix(path: str) -> str:
    """How the names an output is written under until it is complete begin: hidden, in the same
    folder (so that the rename into place is atomic); each run's name goes on with a part of its
    own, and the run holds a lock on it (`locked_temporary`)."""
    return f".{os.path.basename(os.fspath(path))}.partial-"


def locked_temporary_name(path: str):
    """(the name this run writes `path` under until it is complete, the `RunLock` it holds on it),
    after the temporaries of `path` that runs now over left (`remove_dead_runs`) are removed."""
    folder = os.path.dirname(os.fspath(path))
    remove_dead_runs(folder, temporary_prefix(path), _remove)
    return locked_temporary(folder, temporary_prefix(path))


# The name a run's own scratch folder is drawn under (`run_scratch`), hidden, in the scratch folder
# the node is given.
RUN_SCRATCH = "scratch"


@contextmanager
def run_scratch(folder: str):
    """Yields this run's own scratch folder inside `folder` (made where it is missing): a hidden
    name of its own, locked by the run (`locked_temporary_name`), so that any number of runs
    given one scratch folder (runs in one container root) never meet: none writes, overwrites or
    removes another's working files, and a run's cleanup removes only those of runs that are
    over. The folder goes, with all it holds, when the block ends, done or failed; a run killed
    inside it leaves it to the next run's cleanup. A fault of the computation's engine inside the
    block (`engine_failure`) is refused with the safe error that says what failed, told before
    the folder goes. A folder that cannot be made is refused with the safe error that says what
    failed (where the error does not say, the folder is tried:
    `working_space_failure`)."""
    lock, engine = None, _active_engine()
    try:
        os.makedirs(folder, exist_ok=True)
        path, lock = locked_temporary_name(os.path.join(folder, RUN_SCRATCH))
        os.mkdir(path)
    except OSError as error:
        if lock is not None:
            lock.release()
        failed = io_failure(error)
        if failed == FILE_OPERATION_FAILED:
            failed = working_space_failure([folder]) or failed
        raise MediaDcrError.from_safe(IO_FAILED.format(failed)) from None
    try:
        # A fault of the engine (its session start over a scratch that holds no more, in
        # particular) is told while the run's folder still takes its room: once it is removed,
        # the scratch has room again and the fault could no longer be named.
        with engine_faults():
            yield path
    finally:
        if _engine_works_in(path, engine):
            _KEPT.append(lock)
        else:
            _remove(path)
            lock.release()


# The locks on the scratch folders of engines that outlived their block, held while the process
# lives (the kernel drops them when it ends, and a later run's cleanup removes the folders).
_KEPT: List[RunLock] = []


def _active_engine():
    """The Spark engine this process has running, if any, read without a call to the engine."""
    spark = sys.modules.get("pyspark")
    return spark.SparkContext._active_spark_context if spark is not None else None


def _engine_works_in(path: str, before) -> bool:
    """Whether the Spark engine of this process lives on with its working files in `path` (a
    session that the scripts of one process share, started inside a run's scratch block): its
    folder must then stay, locked, for as long as the engine may write there. An engine that was
    already running when the block began (`before`) chose its working folder before `path` was
    made, so it is not asked: a process forked from one that runs the engine shares that
    engine's connection, and a question sent over it from two processes can wait for ever."""
    context = _active_engine()
    if context is None or context is before:
        return False
    try:
        folders = context.getConf().get("spark.local.dir", "")
    except Exception:  # an engine that is gone or cannot be asked works nowhere
        return False
    return any(os.path.abspath(folder) == os.path.abspath(path) for folder in folders.split(",") if folder)


class Outputs(list):
    """The paths a computation writes, each removed when it fails (a folder with what it holds).
    `stage(path)` gives the temporary name (`locked_temporary_name`) the computation writes
    `path` under; each staged output is renamed into place only when the whole computation
    succeeds, so that a computation killed part-way leaves nothing under an output's name. The
    run's locks on its temporaries are dropped once they are published or removed."""

    def __init__(self, paths: Iterable[str] = ()):
        super().__init__(paths)
        self.staged: Dict[str, str] = {}
        self.locks: List[RunLock] = []

    def stage(self, path: str) -> str:
        temporary = self.staged.get(path)
        if temporary is None:
            temporary, lock = locked_temporary_name(path)
            self.staged[path] = temporary
            self.locks.append(lock)
            self.append(path)
        return temporary

    def release(self) -> None:
        for lock in self.locks:
            lock.release()

    def publish(self) -> None:
        """Publishes the staged outputs as one set (`publish_set`): the earlier run's files under
        every staged name go (one this run did not write included), then what it wrote is
        renamed into place, its reports first."""
        try:
            publish_set((temporary, path, f"{temporary}.earlier") for path, temporary in self.staged.items())
        finally:
            self.release()

    def remove_all(self, also: Iterable[str] = ()) -> None:
        """Removes every output, staged or written under its own name, and the paths `also`."""
        for path in [*self, *also, *self.staged.values()]:
            _remove(path)
        self.release()


@contextmanager
def fail_closed(written: Iterable[str]):
    """Runs a computation that writes the outputs `written` (an `Outputs`, which the block may
    extend and whose `stage` gives the names to write under); yields the `Outputs`. When the
    block fails, for any reason, every output is removed, so that a computation that fails
    leaves nothing half written, no user-level data in particular; an I/O failure (a full disk,
    a file size limit, a failed write) is then refused with a safe error that says what failed,
    never a raw traceback. When it succeeds, the staged outputs are renamed into place."""
    outputs = written if isinstance(written, Outputs) else Outputs(written)
    # A plain list the caller extends while the block runs names outputs too.
    also = written if isinstance(written, list) and written is not outputs else []
    try:
        yield outputs
        outputs.publish()
    except BaseException as error:
        outputs.remove_all(also)
        failed = io_failure(error)
        if failed is not None and not isinstance(error, KeyboardInterrupt):
            raise MediaDcrError.from_safe(IO_FAILED.format(failed)) from None
        raise


_STAGING = threading.local()


def staged_node(function: Callable, prepares: bool = False) -> Callable:
    """A node's entry function (one that takes its `output_dir`), run so that it fails closed
    and never leaves a partial output under an output's name: it writes into a hidden staging
    folder inside `output_dir` (as does every output it is given a path of there, and its scratch
    database `db_path`), and what it wrote is renamed into `output_dir` only when it succeeds.
    When it fails, for any reason, the staging folder goes with all it holds, and an I/O failure
    is refused with a safe error that says what failed (`fail_closed`). A node killed part-way
    leaves its partial files in the staging folder alone, which the node's next run removes. Its
    scratch folder `temp_dir`, where it takes one, is a folder of the run's own inside the one
    given (`run_scratch`), gone when the node ends. A node called by another runs inside the
    caller's staging (and its scratch folder).

    A node of several steps is one staging scope: a step that `prepares` (the first steps of such
    a node) publishes nothing and leaves what it wrote in the staging folder, where the node's
    next step on the same `output_dir` finds it (its scratch database included); the step that
    does not prepare publishes what the steps wrote, leaving out the scratch database the steps
    passed on (no output of the node). So a node killed at any instant leaves nothing under a
    final name that a later run could take in; one that ends before its last step leaves
    nothing at all."""
    signature, run_staged = inspect.signature(function), _run_staged

    def run(*args, **kwargs):
        return run_staged(function, signature, args, kwargs, prepares)

    # The wrapper keeps the globals of the function it runs, as code that looks into a node's
    # module through it expects.
    run = types.FunctionType(run.__code__, function.__globals__, function.__name__, None, run.__closure__)
    return functools.update_wrapper(run, function)


class _Scope:
    """The staging of the node that runs in this process: its output folder, its staging folder
    inside it (and the lock the run holds on it), and the scratch databases (their staged paths)
    that its steps passed on."""

    def __init__(self, output_dir: str):
        self.output_dir = output_dir
        self.staging, self.lock = locked_temporary_name(os.path.join(output_dir, "output"))
        self.scratch: set = set()

    def close(self) -> None:
        """Removes the staging folder (where it is still there) and drops the run's lock on it."""
        _remove(self.staging)
        self.lock.release()


# The node whose preparing steps ran and whose last step is still to come, if any.
_OPEN = threading.local()


def _run_staged(function: Callable, signature: inspect.Signature, args: tuple, kwargs: dict,
                prepares: bool = False) -> Any:
    try:
        bound = signature.bind(*args, **kwargs)
    except TypeError:
        return function(*args, **kwargs)
    output_dir = bound.arguments.get("output_dir", _default(signature, "output_dir"))
    if getattr(_STAGING, "active", False) or not isinstance(output_dir, str) or not os.path.isdir(output_dir):
        return function(*args, **kwargs)
    scope = _joined_scope(os.path.abspath(output_dir))
    try:
        with fail_closed([scope.staging]), ExitStack() as scratch_folders:
            try:
                bound.arguments["output_dir"] = scope.staging
                # The node's working files go in a scratch folder of this run's own, never in the
                # one it is given, which the runs in one root share.
                temp_dir = bound.arguments.get("temp_dir")
                if isinstance(temp_dir, str) and temp_dir:
                    bound.arguments["temp_dir"] = scratch_folders.enter_context(run_scratch(temp_dir))
                for name, value in bound.arguments.items():
                    if name != "output_dir" and isinstance(value, str) and value:
                        bound.arguments[name] = _staged_path(value, scope, name == "db_path",
                                                             name.startswith("output_") and name.endswith("_path"))
                _STAGING.active = True
                try:
                    positional, keywords = _by_keyword(signature, bound.arguments)
                    result = function(*positional, **keywords)
                finally:
                    _STAGING.active = False
            except BaseException:
                _OPEN.scope = None
                raise
            if prepares:
                scratch = bound.arguments.get("db_path")
                if isinstance(scratch, str) and scratch.startswith(scope.staging + os.sep):
                    scope.scratch.add(scratch)
                _OPEN.scope = scope
                return result
            _OPEN.scope = None
            for scratch in scope.scratch:
                _remove(scratch)
            _publish(scope.staging, scope.output_dir)
    except BaseException:
        scope.lock.release()  # the staging is gone (`fail_closed` removed it)
        raise
    scope.lock.release()
    return result


def _joined_scope(output_dir: str) -> "_Scope":
    """The open scope of the node's earlier steps on `output_dir`, or a new one: its staging
    folder made afresh under a name of this run's own, after the abandoned ones of runs that are
    over (`remove_dead_runs`: killed runs', never a running one's) and a scope this process left
    open on another folder are removed."""
    scope = getattr(_OPEN, "scope", None)
    if scope is not None and scope.output_dir == output_dir and os.path.isdir(scope.staging):
        return scope
    if scope is not None:
        scope.close()
    _OPEN.scope = scope = None
    try:
        with fail_closed([]) as written:
            scope = _Scope(output_dir)
            written.append(scope.staging)
            os.mkdir(scope.staging)
    except BaseException:
        if scope is not None:
            scope.lock.release()
        raise
    return scope


@atexit.register
def _close_open_scope() -> None:
    """A node that ends before its last step leaves nothing: the staging of its preparing steps
    goes when the process ends."""
    scope = getattr(_OPEN, "scope", None)
    if scope is not None:
        scope.close()


def publishing_order(names: Iterable[str]) -> List[str]:
    """The order in which a node's outputs are renamed into place (`publish_set`): its reports
    first, then what they report on (its datasets, lists and documents), each part by name. The
    last rename publishes the set: a node killed between its renames leaves reports of outputs
    that are not there, which no later node takes in, never a dataset without its report, and
    never a file of the run before beside them (those went before the first rename)."""
    return sorted(names, key=lambda name: (not is_report(name), name))


def _publish(staging: str, output_dir: str) -> None:
    """Publishes every entry of `staging` into `output_dir` as one set (`publish_set`: the
    earlier run's entries of those names go first, the reports last; then this run's are renamed
    in, its reports first; a failed rename takes back what was renamed in), then removes
    `staging`. Other entries of the output folder are left: a node's output folder may hold its
    inputs, and a node publishes the same names whatever its outcome (one that publishes an
    output or not by its outcome names it to `Outputs`, which clears it where it is not written)."""
    names = publishing_order(os.listdir(staging))
    publish_set((os.path.join(staging, name), os.path.join(output_dir, name),
                 os.path.join(staging, f".earlier-{index}.{secrets.token_hex(4)}"))
                for index, name in enumerate(names))
    os.rmdir(staging)


def _by_keyword(signature: inspect.Signature, arguments: Dict[str, Any]):
    """The arguments as (positional, keywords), each passed by its name where it has one (the
    timing wrapper finds `output_dir` among the keywords)."""
    positional, keywords = [], {}
    for name, value in arguments.items():
        kind = signature.parameters[name].kind
        if kind is inspect.Parameter.POSITIONAL_ONLY:
            positional.append(value)
        elif kind is inspect.Parameter.VAR_POSITIONAL:
            positional.extend(value)
        elif kind is inspect.Parameter.VAR_KEYWORD:
            keywords.update(value)
        else:
            keywords[name] = value
    return positional, keywords


def _default(signature: inspect.Signature, name: str) -> Any:
    parameter = signature.parameters.get(name)
    return None if parameter is None or parameter.default is inspect.Parameter.empty else parameter.default


def _staged_path(path: str, scope: _Scope, scratch: bool, output: bool) -> str:
    """Where the path argument `path` is in the staging folder: a file inside the output folder
    that does not exist there yet (one an earlier step of the node wrote, in the staging folder,
    included) or is an `output` by its argument's name (`output_..._path`, written anew and
    renamed over the one a run before left), or the node's `scratch` database `db_path`; `path`
    otherwise (an input). A scratch database found under its final name is what a killed run
    left (the steps of a node pass theirs on in the staging folder): it is removed, never taken
    in, and the node writes its own."""
    full = os.path.abspath(path)
    if not full.startswith(scope.output_dir + os.sep) or (os.path.lexists(full) and not (scratch or output)):
        return path
    staged = os.path.join(scope.staging, os.path.relpath(full, scope.output_dir))
    os.makedirs(os.path.dirname(staged), exist_ok=True)
    if scratch and os.path.lexists(full):
        _remove(full)
    return staged


def staged_nodes(namespace: Dict[str, Any], names: Iterable[str], preparing: Iterable[str] = ()) -> None:
    """Runs each named entry function of `namespace` (a package's or a module's) as a
    `staged_node`; those named in `preparing` as the first steps of a node of several steps
    (`staged_node(..., prepares=True)`)."""
    preparing = set(preparing)
    for name in names:
        namespace[name] = staged_node(namespace[name], prepares=name in preparing)
